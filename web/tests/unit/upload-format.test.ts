import { describe, expect, it } from "vitest";
import {
  formatUploadDuration,
  isUploadActive,
  uploadDayLabel,
  uploadRowStateText,
  uploadRowTone,
  uploadTimeRange,
} from "../../src/components/uploads/uploadFormat";

describe("upload row formatters", () => {
  it.each([
    ["ready", 0, "Ready to upload", "ready", false],
    ["pending", 0, "Queued…", "processing", true],
    ["creating", 0, "Preparing…", "processing", true],
    ["uploading", 0, "Uploading…", "uploading", true],
    ["uploading", 42, "Uploading 42%", "uploading", true],
    ["finalizing", 99, "Saving…", "uploading", true],
    ["completed", 100, "Saved to Drive", "done", false],
    ["failed", 30, "Failed", "error", false],
    ["something-new", 0, "Queued…", "processing", false],
  ])("%s at %i%% reads %s with tone %s", (status, percent, text, tone, active) => {
    expect(uploadRowStateText({ status: status as never, percent })).toBe(text);
    expect(uploadRowTone(status)).toBe(tone);
    expect(isUploadActive(status)).toBe(active);
  });

  it.each([
    [0, "0s"],
    [45, "45s"],
    [59, "59s"],
    [60, "1 min"],
    [61, "1m 1s"],
    [125, "2m 5s"],
    [3599, "59m 59s"],
    [3600, "1h"],
    [3661, "1h 1m"],
    [3725, "1h 2m"],
    [7200, "2h"],
  ])("duration %i reads %s", (seconds, text) => {
    expect(formatUploadDuration(seconds)).toBe(text);
  });

  it("takes the clock part of both time texts, or what exists of it", () => {
    expect(uploadTimeRange({ startedAt: "2025-03-07T09:00:00", endedAt: "2025-03-07T10:00:00" })).toBe(
      "09:00–10:00",
    );
    expect(uploadTimeRange({ startedAt: "", endedAt: "2025-03-07T10:0" })).toBe("–10:0");
  });

  it("names the day in the locale, falling back to the raw date or the label", () => {
    const expected = new Date(2025, 2, 7, 12).toLocaleDateString(undefined, {
      weekday: "short",
      month: "short",
      day: "numeric",
    });
    expect(uploadDayLabel({ startedAt: "2025-03-07T23:30:00", label: "x" })).toBe(expected);
    expect(uploadDayLabel({ startedAt: "2025-13-45T09:00:00", label: "x" })).toBe("2025-13-45");
    expect(uploadDayLabel({ startedAt: "", label: "Recording · --:--–--:-- · 0s" })).toBe("Recording");
    expect(uploadDayLabel({ startedAt: "", label: "  Plain label  " })).toBe("Plain label");
  });
});
