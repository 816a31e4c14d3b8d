// Whether recording is allowed now, and why not: plain functions over the account
// model and the device's local clock. No storage, no network.
import type { AccountModel, Quota, Schedule, ServerPreset, ShiftItem, ShiftItemState, ShiftState } from "../api/types";

export const BOUNDARY_MIN_DELAY_MS = 500;

const KEPT_REASONS = new Set(["drive_not_connected", "storage_full"]);

export type ShiftCardClass = "blocked" | "active" | "inactive" | "none";

export interface ShiftBoundary {
  delayMs: number;
  kind: "midnight" | "boundary";
}

export interface AccountBase {
  profileId: string;
  email: string;
  firstName: string | null;
  lastName: string | null;
  driveConnected: boolean;
  driveEmail: string | null;
  recordingQuality: string;
  recordingPreset: ServerPreset;
  blockedReason: string | null;
  blockedMessage: string | null;
}

// ---- minutes and quota texts -------------------------------------------------------

export function minutesFromSeconds(seconds: number): number {
  return seconds <= 0 ? 0 : Math.ceil(seconds / 60);
}

export function formatMinutes(minutes: number): string {
  if (minutes <= 0) return "0 min";
  if (minutes < 60) return `${minutes} min`;
  const h = Math.floor(minutes / 60);
  const m = minutes % 60;
  if (m === 0) return `${h}h`;
  return `${h}h ${m}m`;
}

export function formatQuotaText(quota: Quota | null | undefined, overtime = false): string {
  if (!quota) return "";
  if (quota.remainingSeconds <= 0) {
    return overtime ? "Flexible shift — overtime allowed" : "No recording time left today";
  }
  const text = `${formatMinutes(minutesFromSeconds(quota.remainingSeconds))} left for today`;
  return overtime ? `${text} · overtime allowed` : text;
}

export function formatRemaining(seconds: number, overtime = false): string {
  if (overtime && seconds <= 0) return "Recording overtime";
  if (seconds <= 0) return "Limit reached";
  return `${formatMinutes(minutesFromSeconds(seconds))} left`;
}

// ---- clock and time texts ----------------------------------------------------------

function pad2(n: number): string {
  return n < 10 ? `0${n}` : String(n);
}

export function localDateString(date: Date = new Date()): string {
  return `${String(date.getFullYear()).padStart(4, "0")}-${pad2(date.getMonth() + 1)}-${pad2(date.getDate())}`;
}

export function minutesSinceMidnight(date: Date = new Date()): number {
  return date.getHours() * 60 + date.getMinutes();
}

const DECIMAL = /^[+-]?(\d+(\.\d*)?|\.\d+)$/;

function readPart(part: string): number | null {
  const trimmed = part.trim();
  if (trimmed === "") return 0;
  return DECIMAL.test(trimmed) ? Number(trimmed) : null;
}

function parseHourMinute(time: string | null | undefined): { hour: number; minute: number } | null {
  if (!time) return null;
  const parts = time.split(":");
  if (parts.length < 2) return null;
  const hour = readPart(parts[0]);
  const minute = readPart(parts[1]);
  if (hour === null || minute === null) return null;
  return { hour, minute };
}

/** Minutes since midnight of "HH:MM" (a seconds part is ignored), or null when not a time. */
export function parseShiftTime(time: string | null | undefined): number | null {
  const hm = parseHourMinute(time);
  return hm ? hm.hour * 60 + hm.minute : null;
}

/** That hour and minute on today's local date; values past 23:59 roll into the next day. */
function timeToday(time: string | null | undefined, now: Date): Date | null {
  const hm = parseHourMinute(time);
  if (!hm) return null;
  const d = new Date(now.getTime());
  d.setHours(hm.hour, hm.minute, 0, 0);
  return d;
}

export function formatShiftTime(time: string | null | undefined): string {
  const d = timeToday(time, new Date());
  if (!d || Number.isNaN(d.getTime())) return "";
  return d.toLocaleTimeString(undefined, { hour: "numeric", minute: "2-digit" });
}

export function formatShiftHours(hours: number | undefined): string {
  return hours === 1 ? "1 hour" : `${hours} hours`;
}

export function formatShiftWindow(
  start: string | null | undefined,
  end: string | null | undefined,
  anytime: boolean | undefined,
): string {
  if (anytime) return "Any time";
  const from = formatShiftTime(start);
  const to = formatShiftTime(end);
  if (from && to) return `${from} – ${to}`;
  return from || to || "Scheduled";
}

// ---- shift state -------------------------------------------------------------------

export function isShiftActiveNow(item: ShiftItem, now: Date = new Date()): boolean {
  if (item.isAnytime) return true;
  const start = parseShiftTime(item.startTime);
  const end = parseShiftTime(item.endTime);
  if (start === null || end === null) return false;
  const minute = minutesSinceMidnight(now);
  return start <= minute && minute < end;
}

export function computeShiftState(
  items: ShiftItem[],
  today: string = localDateString(),
  unscheduledAllowed = false,
): ShiftState {
  const now = new Date();
  const shifts: ShiftItemState[] = items.map((item) => ({ ...item, isActiveNow: isShiftActiveNow(item, now) }));
  const running = shifts.find((s) => s.isActiveNow) ?? null;

  if (shifts.length === 0) {
    return unscheduledAllowed
      ? {
          hasShiftToday: false,
          canRecordNow: true,
          blockedReason: null,
          message: "No shift scheduled · unscheduled recording allowed (8h regular, then OT)",
          today,
          shifts,
          activeShift: null,
          unscheduledAllowed: true,
        }
      : {
          hasShiftToday: false,
          canRecordNow: false,
          blockedReason: "no_shift",
          message: "No shift scheduled for today. Contact your manager to get a shift assigned.",
          today,
          shifts,
          activeShift: null,
          unscheduledAllowed: false,
        };
  }

  const anytime = shifts.find((s) => s.isAnytime);
  if (anytime) {
    return {
      hasShiftToday: true,
      canRecordNow: true,
      blockedReason: null,
      message: `Any time · ${formatShiftHours(anytime.hours)} scheduled`,
      today,
      shifts,
      activeShift: anytime,
    };
  }

  if (!running) {
    const minute = minutesSinceMidnight(now);
    const later = shifts.find((s) => {
      const start = parseShiftTime(s.startTime);
      return start !== null && minute < start;
    });
    const message = later
      ? `Your shift starts at ${formatShiftTime(later.startTime)}. Contact your manager if this looks wrong.`
      : `Your shift ended at ${formatShiftTime(shifts[shifts.length - 1].endTime) || "end of day"}.`;
    return {
      hasShiftToday: true,
      canRecordNow: false,
      blockedReason: "outside_window",
      message,
      today,
      shifts,
      activeShift: null,
    };
  }

  return {
    hasShiftToday: true,
    canRecordNow: true,
    blockedReason: null,
    message: `${formatShiftWindow(running.startTime, running.endTime, false)} · ${formatShiftHours(running.hours)} scheduled`,
    today,
    shifts,
    activeShift: running,
  };
}

// ---- boundaries --------------------------------------------------------------------

export function msUntilTimeToday(time: string | null | undefined, now: Date = new Date()): number {
  const d = timeToday(time, now);
  return d ? d.getTime() - now.getTime() : Number.NaN;
}

export function msUntilMidnight(now: Date = new Date()): number {
  const midnight = new Date(now.getFullYear(), now.getMonth(), now.getDate(), 24, 0, 0, 0);
  return midnight.getTime() - now.getTime();
}

export function nextShiftBoundary(items: ShiftItem[], now: Date = new Date()): ShiftBoundary {
  const midnight = msUntilMidnight(now);
  const candidates = [midnight];
  for (const item of items) {
    if (item.isAnytime) continue;
    for (const time of [item.startTime, item.endTime]) {
      if (time) candidates.push(msUntilTimeToday(time, now));
    }
  }
  const eligible = candidates.filter((ms) => ms > BOUNDARY_MIN_DELAY_MS);
  const delayMs = eligible.length ? Math.min(...eligible) : midnight;
  return { delayMs, kind: delayMs === midnight ? "midnight" : "boundary" };
}

// ---- recompute ---------------------------------------------------------------------

export function toAccountBase(model: AccountModel): AccountBase {
  const kept = model.recordingBlockedReason != null && KEPT_REASONS.has(model.recordingBlockedReason);
  return {
    profileId: model.profileId,
    email: model.email,
    firstName: model.firstName,
    lastName: model.lastName,
    driveConnected: model.driveConnected,
    driveEmail: model.driveEmail,
    recordingQuality: model.recordingQuality,
    recordingPreset: model.recordingPreset,
    blockedReason: kept ? model.recordingBlockedReason : null,
    blockedMessage: kept ? model.recordingMessage : null,
  };
}

export function deriveAccountModel(
  base: AccountBase,
  shift: ShiftState,
  quota: Quota | null | undefined,
  schedule: Schedule,
): AccountModel {
  const exhausted =
    quota != null &&
    quota.remainingSeconds <= 0 &&
    !quota.allowsOvertime &&
    !shift.activeShift?.isAnytime &&
    shift.unscheduledAllowed !== true;
  const recordingAllowed = base.blockedReason == null && shift.canRecordNow && !exhausted;
  let recordingBlockedReason: string | null;
  let recordingMessage: string | null;
  if (base.blockedReason != null) {
    recordingBlockedReason = base.blockedReason;
    recordingMessage = base.blockedMessage;
  } else if (exhausted) {
    recordingBlockedReason = "quota_exceeded";
    recordingMessage = "Shift recording limit reached. No remaining recordable time.";
  } else {
    recordingBlockedReason = shift.blockedReason ?? null;
    recordingMessage = shift.message ?? null;
  }
  return {
    profileId: base.profileId,
    email: base.email,
    firstName: base.firstName,
    lastName: base.lastName,
    driveConnected: base.driveConnected,
    driveEmail: base.driveEmail,
    recordingAllowed,
    recordingBlockedReason,
    recordingMessage,
    recordingQuality: base.recordingQuality,
    recordingPreset: base.recordingPreset,
    schedule,
    shift,
    quota: quota ?? null,
  };
}

// ---- the shift card ----------------------------------------------------------------

/** Recording without a hard limit: the first defined of the three values decides. */
export function isFlexible(shift: ShiftState | null | undefined, quota: Quota | null | undefined): boolean {
  const anytime = shift?.activeShift?.isAnytime;
  if (shift?.activeShift && anytime != null) return anytime;
  if (quota && quota.allowsOvertime != null) return quota.allowsOvertime;
  return shift?.unscheduledAllowed === true;
}

export function shiftCardState(
  allowed: boolean,
  quota: Quota | null | undefined,
  canRecordNow: boolean,
  hasShiftToday: boolean,
  flexible = false,
): ShiftCardClass {
  if ((!flexible && quota != null && quota.remainingSeconds <= 0) || (!allowed && canRecordNow)) return "blocked";
  if (allowed && canRecordNow) return "active";
  if (hasShiftToday) return "inactive";
  return "none";
}

export function shiftCardSummary(model: AccountModel | null | undefined, loading: boolean, flexible = false): string {
  if (loading) return "Checking shift…";
  const shift = model?.shift;
  if (model && shift?.unscheduledAllowed === true && !shift.hasShiftToday) {
    if (model.quota) return formatQuotaText(model.quota, true);
    return model.recordingMessage ?? "Unscheduled recording allowed (8h then OT)";
  }
  const cardShift = shift?.activeShift ?? shift?.shifts?.[0];
  if (!model || !shift || !cardShift || (!shift.hasShiftToday && !shift.activeShift)) {
    return model?.recordingMessage ?? "No shift today";
  }
  if (model.quota) return formatQuotaText(model.quota, flexible);
  if (shift.canRecordNow) {
    return flexible ? `Flexible ${cardShift.hours}h shift` : `Today ${cardShift.hours}h shift scheduled`;
  }
  return model.recordingMessage ?? "Shift not active";
}

export function shiftCardText(
  model: AccountModel | null | undefined,
  loading: boolean,
  recording: boolean,
  flexible: boolean,
  remainingSeconds: number | null | undefined,
): string {
  if (recording && flexible) {
    return remainingSeconds != null && remainingSeconds > 0
      ? formatRemaining(remainingSeconds, true)
      : "Recording overtime";
  }
  if (recording && remainingSeconds != null) return formatRemaining(remainingSeconds, false);
  return shiftCardSummary(model, loading, flexible);
}

export function cardRemainingSeconds(
  recording: boolean,
  limitSeconds: number | null | undefined,
  elapsedSeconds: number,
  flexible: boolean,
  model: AccountModel | null | undefined,
): number | null {
  if (recording && limitSeconds != null) return Math.max(0, limitSeconds - Math.floor(elapsedSeconds));
  if (flexible) return null;
  return model?.quota?.remainingSeconds ?? null;
}

export function shiftTransitionNote(
  previous: boolean | null | undefined,
  current: boolean,
  recording: boolean,
): string | null {
  if (previous === false && current === true) return "Your shift has started — you can record now.";
  if (previous === true && current === false && !recording) return "Your shift has ended.";
  return null;
}
