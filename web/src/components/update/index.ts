export { UpdateBanner, type UpdateBannerProps } from "./UpdateBanner";
export { UpdateRequiredModal, type UpdateRequiredModalProps } from "./UpdateRequiredModal";
export * from "./updateCheck";
