export { CoolingReminderModal, type CoolingReminderModalProps } from "./CoolingReminderModal";
export * from "./coolingReminder";
export { screenPermissionHint } from "./screenPermissionHint";
