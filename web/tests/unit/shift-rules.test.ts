import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import type { AccountModel, Quota, ShiftItem, ShiftState } from "../../src/api/types";
import {
  cardRemainingSeconds,
  computeShiftState,
  deriveAccountModel,
  formatMinutes,
  formatQuotaText,
  formatRemaining,
  formatShiftHours,
  formatShiftTime,
  formatShiftWindow,
  isFlexible,
  localDateString,
  minutesFromSeconds,
  msUntilMidnight,
  nextShiftBoundary,
  parseShiftTime,
  shiftCardState,
  shiftCardSummary,
  shiftCardText,
  shiftTransitionNote,
  toAccountBase,
} from "../../src/rules/shiftRules";

const savedTz = process.env.TZ;
beforeAll(() => {
  process.env.TZ = "Europe/Berlin";
});
afterAll(() => {
  process.env.TZ = savedTz;
});
afterEach(() => {
  vi.useRealTimers();
});

function at(local: string): Date {
  // A local wall-clock time in the test's zone.
  const date = new Date(local);
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(date);
  return date;
}

/** The locale's rendering of a wall-clock time, as the page shows it. */
function clock(hhmm: string): string {
  const [h, m] = hhmm.split(":").map(Number);
  const d = new Date();
  d.setHours(h, m, 0, 0);
  return d.toLocaleTimeString(undefined, { hour: "numeric", minute: "2-digit" });
}

const timed = (id: string, startTime: string | null, endTime: string | null, hours = 8): ShiftItem => ({
  id,
  startTime,
  endTime,
  isAnytime: false,
  hours,
  breakMinutes: 30,
});
const anytime = (id: string, hours = 6): ShiftItem => ({ id, startTime: null, endTime: null, isAnytime: true, hours, breakMinutes: 0 });

function model(shift: ShiftState, quota: Quota | null, extra: Partial<AccountModel> = {}): AccountModel {
  return {
    profileId: "p1",
    email: "w@example.com",
    firstName: "W",
    lastName: null,
    driveConnected: true,
    driveEmail: null,
    recordingAllowed: true,
    recordingBlockedReason: null,
    recordingMessage: "from server",
    recordingQuality: "balanced",
    recordingPreset: { width: 1280, height: 720, fps: 5, crf: 28, label: "Recommended" },
    schedule: { useAgencyTimezone: false, timezone: "UTC", timezoneLabel: "Local device time" },
    shift,
    quota,
    ...extra,
  };
}

describe("minutes and quota texts", () => {
  it.each([
    [0, "0 min"],
    [-3, "0 min"],
    [1, "1 min"],
    [59, "59 min"],
    [60, "1h"],
    [61, "1h 1m"],
    [120, "2h"],
    [125, "2h 5m"],
  ])("formatMinutes(%s) = %s", (m, text) => expect(formatMinutes(m)).toBe(text));

  it.each([
    [1, 1],
    [60, 1],
    [61, 2],
    [0, 0],
    [-5, 0],
  ])("minutesFromSeconds(%s) = %s", (s, m) => expect(minutesFromSeconds(s)).toBe(m));

  it("quota and remaining texts with their typographic characters", () => {
    expect(formatQuotaText(null)).toBe("");
    expect(formatQuotaText({ remainingSeconds: 3600, allowsOvertime: true }, true)).toBe(
      "1h left for today · overtime allowed",
    );
    expect(formatQuotaText({ remainingSeconds: 61 })).toBe("2 min left for today");
    expect(formatQuotaText({ remainingSeconds: 0 })).toBe("No recording time left today");
    expect(formatQuotaText({ remainingSeconds: -1 }, true)).toBe("Flexible shift — overtime allowed");
    expect(formatRemaining(61)).toBe("2 min left");
    expect(formatRemaining(0)).toBe("Limit reached");
    expect(formatRemaining(0, true)).toBe("Recording overtime");
    expect(formatRemaining(3600, true)).toBe("1h left");
  });
});

describe("time texts", () => {
  it.each([
    ["09:00", 540],
    ["09:00:00", 540],
    ["24:00", 1440],
    [" 9 : 5 ", 545],
    [":30", 30],
    ["9", null],
    ["ab:00", null],
    ["", null],
    [null, null],
  ])("parseShiftTime(%j) = %j", (text, minutes) => expect(parseShiftTime(text)).toBe(minutes));

  it("formats hours, windows and local times", () => {
    expect(formatShiftHours(1)).toBe("1 hour");
    expect(formatShiftHours(8)).toBe("8 hours");
    expect(formatShiftHours(7.5)).toBe("7.5 hours");
    expect(formatShiftTime("")).toBe("");
    expect(formatShiftTime("09:00:00")).toBe(clock("09:00"));
    expect(formatShiftWindow("09:00", "17:00", false)).toBe(`${clock("09:00")} – ${clock("17:00")}`);
    expect(formatShiftWindow("09:00", null, false)).toBe(clock("09:00"));
    expect(formatShiftWindow(null, null, false)).toBe("Scheduled");
    expect(formatShiftWindow("09:00", "17:00", true)).toBe("Any time");
    expect(localDateString(new Date(2025, 0, 5, 23, 59))).toBe("2025-01-05");
  });
});

describe("computeShiftState", () => {
  const day = [timed("a", "09:00", "17:00")];

  it.each([
    ["2025-06-02T09:00:00", true],
    ["2025-06-02T16:59:59", true],
    ["2025-06-02T17:00:00", false],
    ["2025-06-02T08:59:59", false],
  ])("a 09:00–17:00 shift at %s runs: %s", (when, runs) => {
    at(when);
    const state = computeShiftState(day, "2025-06-02");
    expect(state.canRecordNow).toBe(runs);
    expect(state.shifts[0].isActiveNow).toBe(runs);
  });

  it("names the window when a timed shift runs, with fields in order", () => {
    at("2025-06-02T10:00:00");
    const state = computeShiftState(day, "2025-06-02");
    expect(Object.keys(state)).toEqual([
      "hasShiftToday",
      "canRecordNow",
      "blockedReason",
      "message",
      "today",
      "shifts",
      "activeShift",
    ]);
    expect(state.message).toBe(`${clock("09:00")} – ${clock("17:00")} · 8 hours scheduled`);
    expect(state.activeShift?.id).toBe("a");
  });

  it("names the end after the shift and the start before it", () => {
    at("2025-06-02T17:00:00");
    expect(computeShiftState(day).message).toBe(`Your shift ended at ${clock("17:00")}.`);
    at("2025-06-02T07:00:00");
    const before = computeShiftState(day);
    expect(before.blockedReason).toBe("outside_window");
    expect(before.message).toBe(`Your shift starts at ${clock("09:00")}. Contact your manager if this looks wrong.`);
    expect(before.today).toBe("2025-06-02");
  });

  it("never runs a shift across midnight and names its end", () => {
    at("2025-06-02T23:00:00");
    const state = computeShiftState([timed("n", "22:00", "06:00")]);
    expect(state.canRecordNow).toBe(false);
    expect(state.blockedReason).toBe("outside_window");
    expect(state.message).toBe(`Your shift ended at ${clock("06:00")}.`);
  });

  it("takes list order: the first running, the first later start, the last end", () => {
    at("2025-06-02T11:00:00");
    const overlapping = computeShiftState([timed("x", "10:00", "12:00", 2), timed("y", "09:00", "18:00")]);
    expect(overlapping.activeShift?.id).toBe("x");
    expect(overlapping.message).toBe(`${clock("10:00")} – ${clock("12:00")} · 2 hours scheduled`);

    at("2025-06-02T07:00:00");
    const reversed = computeShiftState([timed("late", "14:00", "18:00"), timed("early", "09:00", "12:00")]);
    expect(reversed.message).toBe(`Your shift starts at ${clock("14:00")}. Contact your manager if this looks wrong.`);

    at("2025-06-02T20:00:00");
    const ended = computeShiftState([timed("late", "14:00", "18:00"), timed("early", "09:00", null)]);
    expect(ended.message).toBe("Your shift ended at end of day.");
  });

  it("prefers an anytime shift even over a running timed one", () => {
    at("2025-06-02T10:00:00");
    const state = computeShiftState([timed("t", "09:00", "17:00"), anytime("any", 1)]);
    expect(state.activeShift?.id).toBe("any");
    expect(state.message).toBe("Any time · 1 hour scheduled");
  });

  it("days without shifts, with and without unscheduled recording", () => {
    expect(computeShiftState([], "2025-06-02", true)).toEqual({
      hasShiftToday: false,
      canRecordNow: true,
      blockedReason: null,
      message: "No shift scheduled · unscheduled recording allowed (8h regular, then OT)",
      today: "2025-06-02",
      shifts: [],
      activeShift: null,
      unscheduledAllowed: true,
    });
    const none = computeShiftState([], "2025-06-02");
    expect(none.blockedReason).toBe("no_shift");
    expect(none.message).toBe("No shift scheduled for today. Contact your manager to get a shift assigned.");
    expect(none.unscheduledAllowed).toBe(false);
  });
});

describe("recompute and precedence", () => {
  function recompute(back: AccountModel, shifts: ShiftItem[], quota: Quota | null): AccountModel {
    return deriveAccountModel(toAccountBase(back), computeShiftState(shifts), quota, back.schedule);
  }

  it.each([
    // [case, server reason, quota, allowed, reason, message]
    ["kept storage_full", "storage_full", null, false, "storage_full", "server says full"],
    ["kept reason beats quota", "drive_not_connected", { remainingSeconds: 0 }, false, "drive_not_connected", "server says full"],
    ["quota used up", null, { remainingSeconds: 0, allowsOvertime: false }, false, "quota_exceeded", "Shift recording limit reached. No remaining recordable time."],
    ["overtime keeps it open", null, { remainingSeconds: 0, allowsOvertime: true }, true, null, "SHIFT"],
    ["other server reason dropped", "policy_hold", null, true, null, "SHIFT"],
  ] as const)("%s", (_name, reason, quota, allowed, outReason, message) => {
    at("2025-06-02T10:00:00");
    const back = model(computeShiftState([]), null, {
      recordingAllowed: false,
      recordingBlockedReason: reason,
      recordingMessage: "server says full",
    });
    const result = recompute(back, [timed("a", "09:00", "17:00")], quota as Quota | null);
    expect(result.recordingAllowed).toBe(allowed);
    expect(result.recordingBlockedReason).toBe(outReason);
    expect(result.recordingMessage).toBe(
      message === "SHIFT" ? `${clock("09:00")} – ${clock("17:00")} · 8 hours scheduled` : message,
    );
    expect(Object.keys(result)).toEqual([
      "profileId", "email", "firstName", "lastName", "driveConnected", "driveEmail", "recordingAllowed",
      "recordingBlockedReason", "recordingMessage", "recordingQuality", "recordingPreset", "schedule", "shift", "quota",
    ]);
  });

  it("an anytime shift is never exhausted by the quota; the shift reason comes last", () => {
    at("2025-06-02T10:00:00");
    const back = model(computeShiftState([]), null);
    expect(recompute(back, [anytime("any")], { remainingSeconds: 0 }).recordingAllowed).toBe(true);
    const outside = recompute(back, [timed("a", "12:00", "17:00")], { remainingSeconds: 100 });
    expect(outside.recordingBlockedReason).toBe("outside_window");
  });
});

describe("the shift card", () => {
  it("flexible is a fall-through, not an or", () => {
    at("2025-06-02T10:00:00");
    const running = computeShiftState([timed("a", "09:00", "17:00")]);
    expect(isFlexible(running, { remainingSeconds: 10, allowsOvertime: true })).toBe(false);
    expect(isFlexible(computeShiftState([anytime("x")]), { remainingSeconds: 10, allowsOvertime: false })).toBe(true);
    const off = computeShiftState([timed("a", "12:00", "17:00")]);
    expect(isFlexible(off, { remainingSeconds: 10, allowsOvertime: true })).toBe(true);
    expect(isFlexible(computeShiftState([], undefined, true), { remainingSeconds: 10 })).toBe(true);
    expect(isFlexible(null, null)).toBe(false);
  });

  it.each([
    ["nothing left, not flexible", [true, { remainingSeconds: 0 }, true, true, false], "blocked"],
    ["not allowed while the shift could record", [false, null, true, true, false], "blocked"],
    ["nothing left but flexible", [true, { remainingSeconds: 0 }, true, true, true], "active"],
    ["allowed and running", [true, null, true, true, false], "active"],
    ["shift later today", [false, null, false, true, false], "inactive"],
    ["no shift", [false, null, false, false, false], "none"],
  ] as const)("card class: %s", (_n, args, expected) => {
    expect(shiftCardState(...(args as unknown as Parameters<typeof shiftCardState>))).toBe(expected);
  });

  it("running timed shift with overtime and no time left: allowed, blocked card, quota text", () => {
    at("2025-06-02T10:00:00");
    const quota = { remainingSeconds: 0, allowsOvertime: true };
    const m = deriveAccountModel(toAccountBase(model(computeShiftState([]), null)), computeShiftState([timed("a", "09:00", "17:00")]), quota, model(computeShiftState([]), null).schedule);
    const flexible = isFlexible(m.shift, m.quota);
    expect(m.recordingAllowed).toBe(true);
    expect(shiftCardState(m.recordingAllowed, m.quota, m.shift.canRecordNow, m.shift.hasShiftToday, flexible)).toBe("blocked");
    expect(shiftCardText(m, false, false, flexible, cardRemainingSeconds(false, null, 0, flexible, m))).toBe(
      "No recording time left today",
    );
  });

  it("summary precedence", () => {
    at("2025-06-02T10:00:00");
    const running = computeShiftState([timed("a", "09:00", "17:00", 8)]);
    const later = computeShiftState([timed("a", "12:00", "17:00", 5)]);
    const unscheduled = computeShiftState([], undefined, true);
    expect(shiftCardSummary(null, true)).toBe("Checking shift…");
    expect(shiftCardSummary(model(unscheduled, { remainingSeconds: 3600 }), false)).toBe("1h left for today · overtime allowed");
    expect(shiftCardSummary(model(unscheduled, null, { recordingMessage: null }), false)).toBe("Unscheduled recording allowed (8h then OT)");
    expect(shiftCardSummary(null, false)).toBe("No shift today");
    expect(shiftCardSummary(model(computeShiftState([]), null, { recordingMessage: null }), false)).toBe("No shift today");
    expect(shiftCardSummary(model(running, { remainingSeconds: 120 }), false)).toBe("2 min left for today");
    expect(shiftCardSummary(model(running, null), false)).toBe("Today 8h shift scheduled");
    expect(shiftCardSummary(model(running, null), false, true)).toBe("Flexible 8h shift");
    expect(shiftCardSummary(model(later, null, { recordingMessage: null }), false)).toBe("Shift not active");
    expect(shiftCardSummary(model(later, null, { recordingMessage: "" }), false)).toBe("");
  });

  it("card text while recording and the remaining seconds", () => {
    expect(shiftCardText(null, false, true, true, 0)).toBe("Recording overtime");
    expect(shiftCardText(null, false, true, true, 90)).toBe("2 min left");
    expect(shiftCardText(null, false, true, false, 0)).toBe("Limit reached");
    expect(cardRemainingSeconds(true, 600, 100.9, false, null)).toBe(500);
    expect(cardRemainingSeconds(true, 60, 100, true, null)).toBe(0);
    expect(cardRemainingSeconds(false, null, 0, true, null)).toBeNull();
    expect(cardRemainingSeconds(false, null, 0, false, model(computeShiftState([]), { remainingSeconds: 42 }))).toBe(42);
  });

  it("transition notes", () => {
    expect(shiftTransitionNote(false, true, false)).toBe("Your shift has started — you can record now.");
    expect(shiftTransitionNote(false, true, true)).toBe("Your shift has started — you can record now.");
    expect(shiftTransitionNote(true, false, false)).toBe("Your shift has ended.");
    expect(shiftTransitionNote(true, false, true)).toBeNull();
    expect(shiftTransitionNote(null, true, false)).toBeNull();
    expect(shiftTransitionNote(true, true, false)).toBeNull();
  });
});

describe("nextShiftBoundary", () => {
  it("ignores times within 500 ms and takes the nearest later one", () => {
    const now = at("2025-06-02T08:59:59.500");
    expect(nextShiftBoundary([timed("a", "09:00", "17:00")], now)).toEqual({
      delayMs: 8 * 3600_000 + 500,
      kind: "boundary",
    });
    const earlier = at("2025-06-02T08:59:59.499");
    expect(nextShiftBoundary([timed("a", "09:00", "17:00")], earlier)).toEqual({ delayMs: 501, kind: "boundary" });
  });

  it("falls back to midnight, also when midnight is within 500 ms", () => {
    const late = at("2025-06-02T23:59:59.800");
    expect(nextShiftBoundary([timed("a", "09:00", "17:00")], late)).toEqual({ delayMs: 200, kind: "midnight" });
    const evening = at("2025-06-02T23:00:00");
    expect(nextShiftBoundary([timed("a", "09:00", "17:00"), anytime("x")], evening)).toEqual({
      delayMs: 3600_000,
      kind: "midnight",
    });
  });

  it("a shift ending 24:00 is a midnight boundary", () => {
    const now = at("2025-06-02T20:00:00");
    expect(nextShiftBoundary([timed("a", "18:00", "24:00")], now)).toEqual({ delayMs: 4 * 3600_000, kind: "midnight" });
  });

  it("counts real time across a daylight-saving change", () => {
    // 30 March 2025 in Berlin: 02:00 CET jumps to 03:00 CEST, the day has 23 hours.
    const now = at("2025-03-30T01:30:00");
    expect(msUntilMidnight(now)).toBe(21.5 * 3600_000);
    expect(nextShiftBoundary([timed("a", "09:00", "17:00")], now)).toEqual({ delayMs: 6.5 * 3600_000, kind: "boundary" });
    // 26 October 2025: 03:00 CEST falls back to 02:00 CET, the day has 25 hours.
    const autumn = at("2025-10-26T01:00:00");
    expect(msUntilMidnight(autumn)).toBe(24 * 3600_000);
  });
});
