import { afterEach, describe, expect, it, vi } from "vitest";
import { screenPermissionHint } from "../../src/components/reminders/screenPermissionHint";

afterEach(() => {
  vi.restoreAllMocks();
});

describe("screenPermissionHint", () => {
  it.each([
    [
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64)",
      "Screen capture is required. Check that Quorvel is allowed to record your screen, then restart the app and try again.",
    ],
    [
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)",
      "Screen Recording permission is required. Enable Quorvel in System Settings → Privacy & Security → Screen Recording, then fully quit and reopen the app.",
    ],
  ])("for %s", async (agent, hint) => {
    vi.spyOn(navigator, "userAgent", "get").mockReturnValue(agent);
    expect(await screenPermissionHint()).toBe(hint);
  });
});
