// The records into which the back end's answers are turned.
import type { StoredSession } from "../session/types";

export interface ServerPreset {
  width: number;
  height: number;
  fps: number;
  crf: number;
  label?: string;
  [other: string]: unknown;
}

export interface Schedule {
  useAgencyTimezone: boolean;
  timezone: string;
  timezoneLabel: string;
  [other: string]: unknown;
}

export interface ShiftItem {
  id: string;
  startTime?: string | null;
  endTime?: string | null;
  isAnytime?: boolean;
  hours?: number;
  breakMinutes?: number;
  [other: string]: unknown;
}

export interface ShiftItemState extends ShiftItem {
  isActiveNow: boolean;
}

export interface ShiftState {
  hasShiftToday: boolean;
  canRecordNow: boolean;
  blockedReason?: string | null;
  message?: string | null;
  today?: string;
  shifts: ShiftItem[];
  activeShift: ShiftItem | null;
  unscheduledAllowed?: boolean;
  [other: string]: unknown;
}

export interface Quota {
  remainingSeconds: number;
  allowsOvertime?: boolean;
  [other: string]: unknown;
}

export interface AccountModel {
  profileId: string;
  email: string;
  firstName: string | null;
  lastName: string | null;
  driveConnected: boolean;
  driveEmail: string | null;
  recordingAllowed: boolean;
  recordingBlockedReason: string | null;
  recordingMessage: string | null;
  recordingQuality: string;
  recordingPreset: ServerPreset;
  schedule: Schedule;
  shift: ShiftState;
  quota: Quota | null;
}

export interface RecordingSettings {
  quality: unknown;
  preset: ServerPreset;
  allowIdleRecording: boolean;
  version: unknown;
}

export interface ServerRecordingSession {
  recordingId: string;
  shiftId: string | null;
  maxRecordSeconds: number | null;
  quota: Quota | null;
  session: StoredSession;
}

export interface UpdateInfo {
  version: string;
  downloadUrl: string;
  forceUpdate: boolean;
  releaseNotes?: string;
  [other: string]: unknown;
}
