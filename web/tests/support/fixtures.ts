// Answers of the back end as the page receives them.

export function meBody(extra: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    profile: { id: "p1", email: "profile@example.com", firstName: "Wen", lastName: "Li" },
    user: { id: "u1", email: "w@example.com" },
    drive: { connected: true, googleAccountEmail: "d@example.com" },
    recording: { allowed: true, blockedReason: null, message: "ok", quality: "high", preset: { width: 1920, height: 1080, fps: 10, crf: 23, label: "HD" } },
    schedule: { useAgencyTimezone: false, timezone: "Europe/Berlin", timezoneLabel: "Berlin" },
    shift: { hasShiftToday: true, canRecordNow: true, activeShift: null, shifts: [] },
    quota: { remainingSeconds: 3600, allowsOvertime: false },
    ...extra,
  };
}
