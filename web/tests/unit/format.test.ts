import { describe, expect, it } from "vitest";
import { formatElapsed } from "../../src/lib/formatElapsed";
import { toLocalTimestamp } from "../../src/lib/formatLocalTimestamp";

describe("formatElapsed", () => {
  it.each([
    [0, "00:00:00"],
    [59, "00:00:59"],
    [60, "00:01:00"],
    [3661, "01:01:01"],
    [86400, "24:00:00"],
    [360000, "100:00:00"],
  ])("%i seconds read %s", (seconds, text) => {
    expect(formatElapsed(seconds)).toBe(text);
  });
});

describe("toLocalTimestamp", () => {
  it.each([
    [new Date(2025, 2, 7, 9, 5, 3, 999), "2025-03-07T09:05:03"],
    [new Date(2025, 11, 31, 23, 59, 59), "2025-12-31T23:59:59"],
    [new Date(2026, 0, 1, 0, 0, 0), "2026-01-01T00:00:00"],
  ])("%s reads %s in local time", (date, text) => {
    expect(toLocalTimestamp(date)).toBe(text);
  });
});
