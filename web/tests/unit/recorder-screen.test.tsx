import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent } from "@testing-library/react";
import { json } from "../support/fetch-stub";
import {
  ME,
  advance,
  anytimeMe,
  mount,
  note,
  press,
  recordButton,
  settle,
  setUp,
  statusLabel,
  timer,
  type Setup,
} from "../support/recorder-screen";

vi.mock("../../src/supabase", async (importOriginal) => {
  const real = await importOriginal<typeof import("../../src/supabase")>();
  return { ...real, supabaseClient: null, supabaseConfigured: false };
});

let setup: Setup | null = null;
afterEach(() => {
  cleanup();
  setup?.stub.restore();
  setup?.bridge.uninstall();
  setup = null;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const hint = () => document.querySelector("p.record-hint:not(.quota-countdown)")!.textContent;
const classesOf = (selector: string) => document.querySelector(selector)?.className ?? null;

describe("view", () => {
  it("idle markup, in order", async () => {
    setup = setUp();
    await mount(setup);
    const root = document.querySelector(".recorder-screen")!;
    expect(root.className).toBe("screen recorder-screen");
    expect([...root.children].map((c) => `${c.tagName.toLowerCase()}.${c.className}`)).toEqual([
      "div.recorder-atmosphere",
      "header.recorder-top",
      "main.recorder-stage",
      "footer.recorder-foot",
    ]);
    expect(root.firstElementChild!.getAttribute("aria-hidden")).toBe("true");
    const uploads = document.querySelector(".uploads-anchor > button")!;
    expect(uploads.className).toBe("uploads-nav-btn");
    expect(uploads.getAttribute("type")).toBe("button");
    expect(uploads.getAttribute("aria-expanded")).toBe("false");
    expect(uploads.getAttribute("aria-haspopup")).toBe("dialog");
    expect(uploads.textContent).toBe("Uploads");
    expect(document.querySelector(".recorder-top-actions > .signout-btn")!.textContent).toBe("Sign out");
    const stage = document.querySelector(".recorder-stage")!;
    expect([...stage.children].map((c) => c.className)).toEqual([
      "shift-card active",
      "status-label",
      "timer",
      "record-btn start",
      "record-hint",
    ]);
    expect(statusLabel()).toBe("Ready");
    expect(timer()).toBe("00:00:00");
    expect(document.querySelector(".timer")!.getAttribute("aria-live")).toBe("polite");
    const button = recordButton();
    expect(button.getAttribute("aria-label")).toBe("Start recording");
    expect([...button.children].map((c) => `${c.className}:${c.getAttribute("aria-hidden")}`)).toEqual([
      "record-btn-ring:true",
      "record-btn-core:true",
      "record-btn-label:null",
    ]);
    expect(button.disabled).toBe(false);
    expect(hint()).toBe("Tap to start screen recording");
    expect(document.querySelector(".user-chip")!.getAttribute("title")).toBe("w@example.com");
    expect(document.querySelector(".recorder-laptop-tip")!.textContent).toBe("Cooling fan is recommended for laptop users.");
  });

  it("recording markup", async () => {
    setup = setUp();
    await mount(setup);
    await press();
    expect(classesOf(".recorder-screen")).toBe("screen recorder-screen is-recording");
    const label = document.querySelector(".status-label")!;
    expect(label.className).toBe("status-label live");
    expect(label.querySelector("span.pulse-dot")!.getAttribute("aria-hidden")).toBe("true");
    expect(classesOf(".record-btn")).toBe("record-btn stop");
    expect(recordButton().getAttribute("aria-label")).toBe("Stop recording");
    expect(document.querySelector(".record-btn-label")!.textContent).toBe("Stop");
    expect(hint()).toBe("Tap to stop");
    expect(classesOf(".quota-countdown")).toBe("record-hint quota-countdown");
  });

  it("while the account loads: Checking, its hint, the button disabled", async () => {
    setup = setUp();
    setup.stub.answer(ME, () => new Promise(() => {}));
    await mount(setup);
    expect(statusLabel()).toBe("Checking");
    expect(hint()).toBe("Checking Google Drive and shift…");
    expect(recordButton().disabled).toBe(true);
  });

  it.each([
    ["blocked account", anytimeMe({ recording: { allowed: false, message: "Connect Google Drive first." } }), "Blocked", "Connect Google Drive first."],
    ["blocked without a message", anytimeMe({ recording: { allowed: false, message: null } }), "Blocked", "Recording is disabled"],
    [
      "agency time zone",
      anytimeMe({ schedule: { useAgencyTimezone: true, timezone: "America/Denver", timezoneLabel: "Mountain Time" } }),
      "Ready",
      "Tap to start · shift times use Mountain Time",
    ],
  ])("%s", async (_case, me, status, text) => {
    setup = setUp(me);
    await mount(setup);
    expect(statusLabel()).toBe(status);
    expect(hint()).toBe(text);
  });

  it("without screen capture the button is disabled while idle and usable while recording", async () => {
    setup = setUp();
    setup.bridge.state.screenPermission = false;
    await mount(setup);
    expect(recordButton().disabled).toBe(true);
    expect(hint()).toMatch(/permission is required/);
    setup.bridge.state.recordingActive = true;
    await act(async () => {
      window.dispatchEvent(new Event("focus"));
    });
    await settle();
    expect(statusLabel()).toBe("Recording");
    expect(recordButton().disabled).toBe(false);
  });

  it("a required update shows the dialog, not the banner, and blocks the start", async () => {
    setup = setUp();
    setup.stub.answer("/api/desktop/update", json(200, { version: "9.9.9", downloadUrl: "https://example.com/q.exe", forceUpdate: true }));
    await mount(setup);
    expect(document.querySelector(".update-banner")).toBeNull();
    expect(document.querySelector('[role="dialog"]')).not.toBeNull();
    expect(recordButton().disabled).toBe(true);
  });

  it("the account's load failure reaches the note", async () => {
    setup = setUp();
    setup.stub.answer(ME, json(500, { error: "Back end down" }));
    await mount(setup);
    expect(note()).toBe("Back end down");
  });
});

describe("events", () => {
  it("upload events set the note only while idle; each asks the count anew", async () => {
    setup = setUp();
    await mount(setup);
    const { bridge } = setup;
    const counts = () => bridge.callsOf("pending_upload_count").length;
    let before = counts();
    bridge.state.jobs = [{ id: "j1", status: "uploading" }];
    await act(async () => bridge.emit("upload://progress", { id: "j1", percent: 41.6 }));
    await settle();
    expect(note()).toBe("Uploading… 42%");
    expect(counts()).toBe(before + 1);
    expect(document.querySelector(".uploads-badge")!.textContent).toBe("1");
    await act(async () => bridge.emit("upload://failed", { jobId: "j1", error: "Drive said no" }));
    await settle();
    expect(note()).toBe("Upload failed: Drive said no");
    // A completed job has left the queue by the time its event arrives.
    bridge.state.jobs = [];
    await act(async () => bridge.emit("upload://completed", "j1"));
    await settle();
    expect(note()).toBe("Upload completed.");

    await press();
    before = counts();
    await act(async () => bridge.emit("upload://progress", { id: "j1", percent: 90 }));
    await act(async () => bridge.emit("recording://segment-queued", { segmentIndex: 0, jobId: "j2", durationSeconds: 3600 }));
    await settle();
    expect(note()).toBeNull();
    expect(counts()).toBe(before + 2);
  });

  it("releases every subscription when the screen goes", async () => {
    setup = setUp();
    const { view } = await mount(setup);
    const events = ["upload://progress", "upload://completed", "upload://failed", "recording://segment-queued", "recording://stopped", "recording://idle-stop"];
    expect(events.map((e) => setup!.bridge.listenerCount(e))).toEqual([1, 1, 1, 1, 1, 1]);
    view.unmount();
    await settle();
    expect(events.map((e) => setup!.bridge.listenerCount(e))).toEqual([0, 0, 0, 0, 0, 0]);
  });

  it("a recording that runs on is not touched when the screen goes", async () => {
    setup = setUp();
    const { view } = await mount(setup);
    await press();
    view.unmount();
    await settle();
    expect(setup.bridge.callsOf("stop_native_recording")).toEqual([]);
    expect(setup.bridge.state.recordingActive).toBe(true);
  });
});

describe("sign-out", () => {
  it.each([
    ["declined", false, 0],
    ["accepted", true, 1],
  ])("with uploads pending, %s", async (_case, accept, logouts) => {
    setup = setUp();
    setup.bridge.state.jobs = [{ id: "j1", status: "ready" }, { id: "j2", status: "pending" }];
    const { onLogout } = await mount(setup);
    await press();
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(accept);
    fireEvent.click(document.querySelector(".signout-btn")!);
    await settle();
    expect(confirm).toHaveBeenCalledWith("Uploads are still in progress. Sign out anyway?");
    expect(onLogout).toHaveBeenCalledTimes(logouts);
    const names = setup.bridge.names(true);
    expect(names.includes("clear_desktop_session")).toBe(accept);
    expect(names.includes("clear_upload_session")).toBe(accept);
    expect(names).not.toContain("stop_native_recording");
    expect(sessionStorage.getItem("quorvel.recording.sessionId")).toBe("rec-1");
  });

  it("without pending uploads, no question", async () => {
    setup = setUp();
    const { onLogout } = await mount(setup);
    const confirm = vi.spyOn(window, "confirm");
    fireEvent.click(document.querySelector(".signout-btn")!);
    await settle();
    expect(confirm).not.toHaveBeenCalled();
    expect(onLogout).toHaveBeenCalledTimes(1);
  });
});

describe("cooling reminder", () => {
  it("OK does nothing before the countdown ends; ticked, it stores the dismissal", async () => {
    setup = setUp();
    localStorage.removeItem("quorvel:cooling-fan-dismissed");
    await mount(setup);
    const ok = () => document.querySelector<HTMLButtonElement>(".cooling-fan-ok");
    expect(ok()).not.toBeNull();
    fireEvent.click(document.querySelector("#cooling-fan-dismiss-input")!);
    fireEvent.click(ok()!);
    await settle();
    expect(ok()).not.toBeNull();
    await advance(5_000);
    fireEvent.click(ok()!);
    await settle();
    expect(ok()).toBeNull();
    expect(localStorage.getItem("quorvel:cooling-fan-dismissed")).toBe("1");
  });
});

/** Tab as the browser does it: unless a handler stops it, on to the next control in document order. */
function pressTab(shift = false) {
  const active = (document.activeElement as HTMLElement | null) ?? document.body;
  if (!fireEvent.keyDown(active, { key: "Tab", shiftKey: shift })) return;
  const tabbable = Array.from(
    document.querySelectorAll<HTMLElement>('button:not([disabled]), input:not([disabled]), a[href], [tabindex]:not([tabindex="-1"])'),
  );
  const after = tabbable.filter((el) => (active.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0);
  const before = tabbable.filter((el) => (active.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_PRECEDING) !== 0);
  const next = shift ? (before.at(-1) ?? tabbable.at(-1)) : (after[0] ?? tabbable[0]);
  act(() => next?.focus());
}

describe("dialogs hold the keyboard", () => {
  const UPDATE = "/api/desktop/update";
  const FORCED = { version: "9.9.9", downloadUrl: "https://example.com/q.exe", forceUpdate: true };

  it.each([
    ["the cooling reminder", true, false, ".cooling-fan-overlay"],
    ["Update required", false, true, ".update-modal-overlay"],
    ["Update required above the cooling reminder", true, true, ".update-modal-overlay"],
  ])("%s takes focus when it opens and Tab never leaves it", async (_case, cooling, forced, dialog) => {
    setup = setUp();
    if (cooling) localStorage.removeItem("quorvel:cooling-fan-dismissed");
    if (forced) setup.stub.answer(UPDATE, json(200, FORCED));
    await mount(setup);
    const inside = () => document.querySelector(dialog)!.contains(document.activeElement);
    expect(inside()).toBe(true);
    for (const shift of [false, false, false, false, true, true, true, true, true]) {
      pressTab(shift);
      expect(inside()).toBe(true);
    }
    // A click behind cannot hand focus out either.
    act(() => document.querySelector<HTMLButtonElement>(".signout-btn")!.focus());
    expect(inside()).toBe(true);
  });

  it("lets go of the keyboard once the reminder closes", async () => {
    setup = setUp();
    localStorage.removeItem("quorvel:cooling-fan-dismissed");
    await mount(setup);
    await advance(5_000);
    fireEvent.click(document.querySelector(".cooling-fan-ok")!);
    await settle();
    const signOut = document.querySelector<HTMLButtonElement>(".signout-btn")!;
    act(() => signOut.focus());
    expect(document.activeElement).toBe(signOut);
  });
});

describe("desktop notifications", () => {
  it("asks for the permission when the shell says it is not granted", async () => {
    const request = vi.fn(async () => "granted");
    vi.stubGlobal("Notification", { permission: "default", requestPermission: request });
    try {
      setup = setUp();
      await mount(setup);
      expect(setup.bridge.names()).toContain("shell:notification|is_permission_granted");
      expect(request).toHaveBeenCalledTimes(1);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
