export { UploadsPanel, type UploadsPanelProps } from "./UploadsPanel";
export * from "./uploadFormat";
