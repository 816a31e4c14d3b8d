import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent } from "@testing-library/react";
import { json } from "../support/fetch-stub";
import { RecorderScreen } from "../../src/components/recorder/RecorderScreen";
import { installMediaFakes, FakeMediaRecorder } from "../support/media-fakes";
import {
  ME,
  PRESET,
  PRESET_BODY,
  REFRESH,
  SESSION_END,
  SESSION,
  SESSION_START,
  advance,
  anytimeMe,
  mount,
  note,
  press,
  recordButton,
  sessionEnds,
  sessionStartBody,
  settle,
  setUp,
  statusLabel,
  storedKeys,
  timedMe,
  timer,
  type Setup,
} from "../support/recorder-screen";

vi.mock("../../src/supabase", async (importOriginal) => {
  const real = await importOriginal<typeof import("../../src/supabase")>();
  return { ...real, supabaseClient: null, supabaseConfigured: false };
});

let setup: Setup | null = null;

/** Notes the worker whose session opened the server id in the keys, as a start does. */
const ownedBy = (userId: string) => localStorage.setItem("quorvel.recording.openSessionOwner", JSON.stringify(userId));
afterEach(() => {
  cleanup();
  setup?.stub.restore();
  setup?.bridge.uninstall();
  setup = null;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const T0 = new Date("2025-06-02T10:00:00").getTime();
const paths = () => setup!.stub.paths();

async function started(me: unknown = anytimeMe()) {
  setup = setUp(me);
  const mounted = await mount(setup);
  await press();
  expect(statusLabel()).toBe("Recording");
  return mounted;
}

describe("start", () => {
  it("opens the server session, starts the native side with the preset and writes the keys", async () => {
    const { bridge, stub } = await started(timedMe());
    expect(statusLabel()).toBe("Recording");
    const body = stub.requests.find((r) => r.path === SESSION_START)!.body;
    expect(body).toEqual({ shiftId: "shift-1", startedAt: "2025-06-02T10:00:00" });
    expect(bridge.callsOf("start_native_recording")).toEqual([
      {
        shiftId: "shift-1",
        serverRecordingId: "rec-1",
        startedAtMs: T0,
        preset: { width: 1600, height: 900, fps: 8, crf: 26 },
        allowIdleRecording: true,
      },
    ]);
    expect(storedKeys()).toEqual([String(T0), "rec-1", "3600"]);
    expect(JSON.parse(sessionStorage.getItem("quorvel.recording.preset")!)).toMatchObject({
      profileId: "p1",
      quality: "high",
      allowIdleRecording: true,
      version: 4,
    });
    expect(recordButton().getAttribute("aria-label")).toBe("Stop recording");
    expect(note()).toBeNull();
  });

  it("a flexible recording stores no limit and counts down the quota", async () => {
    await started(anytimeMe());
    expect(storedKeys()).toEqual([String(T0), "rec-1", null]);
    await advance(60_000);
    expect(document.querySelector(".quota-countdown")).not.toBeNull();
    expect(timer()).toBe("00:01:00");
  });

  it("the native start times out while the native side holds a recording: counted as started", async () => {
    setup = setUp();
    setup.bridge.on("start_native_recording", () => {
      setup!.bridge.state.recordingActive = true;
      return new Promise(() => {});
    });
    await mount(setup);
    await press();
    expect(statusLabel()).toBe("Starting");
    expect(recordButton().disabled).toBe(true);
    await advance(90_000);
    expect(statusLabel()).toBe("Recording");
    expect(sessionEnds(setup.stub)).toEqual([]);
    expect(storedKeys()).toEqual([String(T0), "rec-1", null]);
  });

  it("a start that finished natively is taken up on focus before its answer", async () => {
    setup = setUp();
    setup.bridge.on("start_native_recording", () => {
      setup!.bridge.state.recordingActive = true;
      return new Promise(() => {});
    });
    await mount(setup);
    await press();
    await act(async () => {
      window.dispatchEvent(new Event("focus"));
    });
    await settle();
    expect(statusLabel()).toBe("Recording");
    expect(storedKeys()[1]).toBe("rec-1");
  });

  it("a start taken up and stopped before its answer arrives stays stopped", async () => {
    setup = setUp();
    let answer!: (path: string) => void;
    setup.bridge.on("start_native_recording", () => {
      setup!.bridge.state.recordingActive = true;
      return new Promise((resolve) => (answer = resolve));
    });
    await mount(setup);
    await press();
    await act(async () => {
      window.dispatchEvent(new Event("focus"));
    });
    await settle();
    setup.bridge.state.stopSegments = 1;
    await press();
    expect(sessionEnds(setup.stub)).toEqual(["rec-1 release"]);
    answer("/tmp/quorvel-late.mkv");
    await settle();
    expect(statusLabel()).toBe("Ready");
    expect(storedKeys()).toEqual([null, null, null]);
  });

  // The first native start comes up on the native side but its answer is late; a focus
  // check takes it up and the worker stops it. Its late end must leave the screen alone.
  const MISSING = "Screen recording could not start because a required component is missing. Reinstall Quorvel or contact your administrator.";
  it.each([
    ["fails", "after", (fail: (why: string) => void) => fail(MISSING)],
    ["times out", "after", () => advance(90_000)],
    ["fails", "before", (fail: (why: string) => void) => fail(MISSING)],
    ["times out", "before", () => advance(90_000)],
  ])("a start taken up and stopped that then %s changes nothing; a Start %s it starts", async (_end, when, lateEnd) => {
    setup = setUp();
    setup.stub.answer(SESSION_START, json(200, sessionStartBody()), json(200, sessionStartBody({ recording: { id: "rec-2", shiftId: "shift-1" } })));
    let fail!: (why: string) => void;
    setup.bridge.on("start_native_recording", () => {
      setup!.bridge.state.recordingActive = true;
      if (setup!.bridge.callsOf("start_native_recording").length > 1) return "/tmp/quorvel-1-000.mkv";
      return new Promise((_resolve, reject) => (fail = reject));
    });
    await mount(setup);
    await press();
    await act(async () => {
      window.dispatchEvent(new Event("focus"));
    });
    await settle();
    setup.bridge.state.stopSegments = 1;
    await press(); // stop
    const saved = "Recording saved — uploading in the background.";
    expect(note()).toBe(saved);

    if (when === "before") {
      await press();
      expect(statusLabel()).toBe("Recording");
    }
    await lateEnd(fail);
    await settle();

    expect(sessionEnds(setup.stub)).toEqual(["rec-1 release"]);
    if (when === "before") {
      expect(statusLabel()).toBe("Recording");
      expect(storedKeys()).toEqual([String(T0), "rec-2", null]);
      expect(note()).toBeNull();
    } else {
      expect(note()).toBe(saved);
      expect(storedKeys()).toEqual([null, null, null]);
      expect(recordButton().disabled).toBe(false);
      await press();
      expect(statusLabel()).toBe("Recording");
      expect(storedKeys()[1]).toBe("rec-2");
    }
    expect(setup.bridge.callsOf("start_native_recording")).toHaveLength(2);
  });

  it.each([
    ["does not answer within 90 s", () => new Promise(() => {}), "Screen recording did not start in time. Try again.", true],
    [
      "finds no capture program",
      () => Promise.reject("Screen recording could not start because a required component is missing. Reinstall Quorvel or contact your administrator."),
      "Screen recording could not start because a required component is missing. Reinstall Quorvel or contact your administrator.",
      true,
    ],
    [
      "cannot capture",
      () => Promise.reject("Screen capture failed. Ensure no other app is blocking desktop capture. Try closing exclusive fullscreen apps and record again."),
      "Screen capture failed. Ensure no other app is blocking desktop capture. Try closing exclusive fullscreen apps and record again.",
      false,
    ],
  ])("the native start %s: cancel, keys removed, the message", async (_case, handler, message, blocksButton) => {
    setup = setUp();
    setup.bridge.on("start_native_recording", handler);
    await mount(setup);
    await press();
    await advance(90_000);
    expect(sessionEnds(setup.stub)).toEqual(["rec-1 cancel"]);
    expect(storedKeys()).toEqual([null, null, null]);
    expect(note()).toBe(message);
    expect(statusLabel()).toBe("Ready");
    expect(recordButton().disabled).toBe(blocksButton);
    const hint = document.querySelector("p.record-hint:not(.quota-countdown)")!.textContent;
    if (blocksButton) expect(hint).toMatch(/^Screen Recording permission is required\./);
    else expect(hint).toBe("Tap to start screen recording");
  });

  it.each([
    [
      "session-start answers without a shift",
      anytimeMe({ shift: { hasShiftToday: false, canRecordNow: true, activeShift: null, shifts: [], unscheduledAllowed: true } }),
      sessionStartBody({ recording: { id: "rec-1", shiftId: null } }),
      ["rec-1 cancel"],
      "No active shift for recording.",
      [null, null, null],
    ],
    [
      "a timed shift has no limit left",
      timedMe(),
      sessionStartBody({ maxRecordSeconds: 0 }),
      ["rec-1 cancel"],
      "Shift recording limit reached.",
      [null, null, null],
    ],
    [
      "a timed shift gets a null limit",
      timedMe(),
      sessionStartBody({ maxRecordSeconds: null }),
      ["rec-1 cancel"],
      "Shift recording limit reached.",
      [null, null, null],
    ],
  ])("refused: %s", async (_case, me, answer, ends, message, keys) => {
    setup = setUp(me);
    setup.stub.answer(SESSION_START, json(200, answer));
    await mount(setup);
    await press();
    expect(sessionEnds(setup.stub)).toEqual(ends);
    expect(note()).toBe(message);
    expect(storedKeys()).toEqual(keys);
    expect(setup.bridge.callsOf("start_native_recording")).toEqual([]);
    expect(statusLabel()).toBe("Ready");
  });

  it.each([
    ["the fresh account forbids recording", anytimeMe({ recording: { allowed: false, message: "Drive is not connected." } }), "Drive is not connected."],
    [
      "no active shift and no unscheduled recording",
      anytimeMe({ shift: { hasShiftToday: false, canRecordNow: true, activeShift: null, shifts: [], unscheduledAllowed: false } }),
      "No active shift for recording.",
    ],
  ])("no server session when %s", async (_case, fresh, message) => {
    setup = setUp();
    await mount(setup);
    setup.stub.answer(ME, json(200, fresh));
    await press();
    expect(note()).toBe(message);
    expect(paths()).not.toContain(SESSION_START);
  });

  it("an anytime shift without a server limit uses the quota's remaining seconds and never stops by it", async () => {
    setup = setUp(anytimeMe());
    setup.stub.answer(SESSION_START, json(200, sessionStartBody({ maxRecordSeconds: null })));
    await mount(setup);
    await press();
    expect(statusLabel()).toBe("Recording");
    expect(storedKeys()).toEqual([String(T0), "rec-1", null]);
    await advance(1_801_000);
    expect(statusLabel()).toBe("Recording");
    expect(document.querySelector(".quota-countdown")!.textContent).toBe("Recording overtime — flexible shift");
  });

  // The screen shows the HD preset; the start's own account load brings the SD one and,
  // as every load does, caches it for its profile. The cache step gives what the cache
  // holds for the screen's profile, the account step the screen's preset.
  const SD = { width: 1024, height: 576, fps: 4, crf: 30, label: "SD" };
  it.each([
    ["the cached preset of the screen's profile", "p1", { width: 1024, height: 576, fps: 4, crf: 30 }],
    ["the screen's preset when the cache holds another profile's", "p2", { width: 1920, height: 1080, fps: 10, crf: 23 }],
  ])("a failing preset call falls back to %s, without idle recording", async (_case, freshProfile, preset) => {
    setup = setUp();
    setup.stub.answer(PRESET, json(500, { error: "boom" }));
    await mount(setup);
    const fresh = anytimeMe({ profile: { id: freshProfile, email: "x" } }) as { recording: Record<string, unknown> };
    setup.stub.answer(ME, json(200, { ...fresh, recording: { ...fresh.recording, preset: SD } }));
    await press();
    expect(setup.bridge.callsOf("start_native_recording")[0]).toMatchObject({ preset, allowIdleRecording: false });
  });

  it("after the account refresh renewed the session, the start's later calls use the renewed one", async () => {
    setup = setUp();
    await mount(setup);
    const { stub } = setup;
    // A back end that rotates refresh tokens: the second use of ref-1 is refused.
    stub.answer(ME, json(401, {}), json(200, anytimeMe()));
    stub.answer(REFRESH, json(200, { accessToken: "acc-2", refreshToken: "ref-2" }), json(401, { error: "Invalid refresh token" }));
    const onlyAcc2 = (body: unknown) => (request: { headers: Record<string, string> }) =>
      new Response(JSON.stringify(request.headers.authorization === "Bearer acc-2" ? body : {}), {
        status: request.headers.authorization === "Bearer acc-2" ? 200 : 401,
      });
    stub.answer(SESSION_START, onlyAcc2(sessionStartBody()));
    stub.answer(PRESET, onlyAcc2(PRESET_BODY));
    await press();
    expect(statusLabel()).toBe("Recording");
    expect(stub.requests.filter((r) => r.path === REFRESH)).toHaveLength(1);
  });

  it("after the cancel of a left-over id renewed the session, the start's account load uses the renewed one", async () => {
    setup = setUp();
    await mount(setup);
    const { stub } = setup;
    sessionStorage.setItem("quorvel.recording.sessionId", "rec-old");
    ownedBy("u1");
    stub.answer(SESSION_END, json(401, {}), json(200, { ok: true }));
    stub.answer(REFRESH, json(200, { accessToken: "acc-2", refreshToken: "ref-2" }), json(401, { error: "Invalid refresh token" }));
    const before = stub.requests.length;
    await press();
    expect(statusLabel()).toBe("Recording");
    const later = stub.requests.slice(before).filter((r) => r.path === ME || r.path === SESSION_START || r.path === PRESET);
    expect(later.map((r) => r.headers.authorization)).toEqual(["Bearer acc-2", "Bearer acc-2", "Bearer acc-2"]);
    expect(stub.requests.filter((r) => r.path === REFRESH)).toHaveLength(1);
  });

  it("a preset refused after its renewal cancels the session", async () => {
    setup = setUp();
    setup.stub.answer(PRESET, json(401, {}));
    setup.stub.answer("/api/desktop/auth/refresh", json(401, { error: "Session expired" }));
    await mount(setup);
    await press();
    // A refused renewal waits briefly for the native side's renewal of the same token.
    await advance(1_000);
    expect(sessionEnds(setup.stub)).toEqual(["rec-1 cancel"]);
    expect(storedKeys()).toEqual([null, null, null]);
    expect(setup.bridge.callsOf("start_native_recording")).toEqual([]);
  });

  it("the native side already records: taken up, no server session", async () => {
    setup = setUp();
    await mount(setup);
    setup.bridge.state.recordingActive = true;
    await press();
    expect(statusLabel()).toBe("Recording");
    expect(paths()).not.toContain(SESSION_START);
  });

  it("a server id left in the keys is cancelled before the new session opens", async () => {
    setup = setUp();
    await mount(setup);
    sessionStorage.setItem("quorvel.recording.sessionId", "rec-old");
    ownedBy("u1");
    await press();
    expect(sessionEnds(setup.stub)).toEqual(["rec-old cancel"]);
    const order = paths().filter((p) => p === SESSION_END || p === SESSION_START);
    expect(order).toEqual([SESSION_END, SESSION_START]);
    expect(storedKeys()[1]).toBe("rec-1");
  });

  it("a second press while the start waits does not start twice", async () => {
    setup = setUp();
    await mount(setup);
    const waiting: ((active: boolean) => void)[] = [];
    setup.bridge.on("is_native_recording_active", () => new Promise((resolve) => waiting.push(resolve)));
    fireEvent.click(recordButton());
    fireEvent.click(recordButton());
    await settle();
    expect(waiting).toHaveLength(1);
    setup.bridge.off("is_native_recording_active");
    waiting[0](false);
    await settle();
    expect(setup.stub.requests.filter((r) => r.path === SESSION_START)).toHaveLength(1);
    expect(setup.bridge.callsOf("start_native_recording")).toHaveLength(1);
  });

  it("while a stop runs the record button cannot start, however long the stop takes", async () => {
    const { bridge, stub } = await started();
    bridge.on("stop_native_recording", () => new Promise(() => {}));
    await press(); // stop, hangs
    const before = stub.requests.length;
    await press();
    await advance(9_000);
    expect(recordButton().disabled).toBe(true);
    expect(note()).toBe("Stopping recording…");
    expect(stub.requests.length).toBe(before);
    expect(bridge.callsOf("start_native_recording")).toHaveLength(1);
  });
});

describe("a stop under way", () => {
  const label = () => document.querySelector(".record-btn-label")!.textContent;
  const shownStopping = () => {
    expect(statusLabel()).toBe("Stopping");
    expect(label()).toBe("Stopping…");
    expect(recordButton().disabled).toBe(true);
    expect(recordButton().getAttribute("aria-label")).toBe("Stopping recording");
    expect(recordButton().className).toBe("record-btn stop stopping");
  };

  it.each([
    ["answers with a segment", null, "Recording saved — uploading in the background."],
    ["fails", "FFmpeg did not exit. Close the app and end any stuck ffmpeg.exe process in Task Manager.", "FFmpeg did not exit. Close the app and end any stuck ffmpeg.exe process in Task Manager."],
  ])("shows from the press until the native side answers, through redraws and upload events, and ends when it %s", async (_case, failure, finalNote) => {
    const { bridge } = await started();
    let answer!: () => void;
    bridge.on("stop_native_recording", () =>
      new Promise((resolve, reject) => {
        answer = () => {
          bridge.state.recordingActive = false;
          bridge.state.jobs.push({ id: "segment-0", status: "pending", createdAt: String(Date.now()) });
          if (failure) reject(failure);
          else resolve({ fileSizeBytes: 0, mimeType: "video/mp4", segmentsAutoQueued: true, segmentsQueued: 1 });
        };
      }),
    );
    await press();
    shownStopping();
    expect(note()).toBe("Stopping recording…");

    // Twenty seconds of a slow finish: the clock, account loads and an earlier job's upload.
    await advance(20_000);
    await act(async () => bridge.emit("upload://progress", { id: "older", status: "uploading", percent: 40 }));
    await act(async () => bridge.emit("recording://segment-queued", { jobId: "segment-0" }));
    await settle();
    shownStopping();
    expect(note()).toBe("Stopping recording…");

    answer();
    await settle();
    expect(statusLabel()).toBe("Ready");
    expect(label()).toBe("Start");
    expect(recordButton().disabled).toBe(false);
    expect(recordButton().className).toBe("record-btn start");
    expect(note()).toBe(finalNote);
  });

  it("an automatic stop keeps its own note while it shows the stop under way", async () => {
    const { bridge } = await started();
    let finish!: (v: unknown) => void;
    bridge.on("stop_native_recording", () => new Promise((resolve) => (finish = resolve)));
    await act(async () => bridge.emit("recording://stopped", null));
    await settle();
    shownStopping();
    expect(note()).toBe("Recording stopped unexpectedly — saving what we captured.");
    finish({ segmentsAutoQueued: true, segmentsQueued: 0 });
    await settle();
    expect(statusLabel()).toBe("Ready");
  });
});

describe("stop", () => {
  it("two queued segments: release, count asked anew, saved note", async () => {
    const { bridge, stub } = await started();
    bridge.state.stopSegments = 2;
    const counts = bridge.callsOf("pending_upload_count").length;
    await press();
    expect(sessionEnds(stub)).toEqual(["rec-1 release"]);
    expect(bridge.callsOf("pending_upload_count").length).toBe(counts + 1);
    expect(document.querySelector(".uploads-badge")!.textContent).toBe("2");
    expect(note()).toBe("Recording saved — uploading in the background.");
    expect(statusLabel()).toBe("Ready");
    expect(storedKeys()).toEqual([null, null, null]);
  });

  it("no queued segment: cancel and nothing saved", async () => {
    const { stub } = await started();
    await press();
    expect(sessionEnds(stub)).toEqual(["rec-1 cancel"]);
    expect(note()).toBe("Nothing was saved — the recording was too short or capture failed.");
  });

  it.each([
    "No recording is in progress.",
    "FFmpeg did not exit. Close the app and end any stuck ffmpeg.exe process in Task Manager.",
  ])("a failed stop (%s): release, the message, idle", async (message) => {
    const { bridge, stub } = await started();
    bridge.on("stop_native_recording", () => Promise.reject(message));
    await press();
    expect(sessionEnds(stub)).toEqual(["rec-1 release"]);
    expect(note()).toBe(message);
    expect(statusLabel()).toBe("Ready");
    expect(storedKeys()).toEqual([null, null, null]);
  });

  it.each([
    [1, null, "rec-1 release", "Recording stopped unexpectedly. Recording saved — uploading in the background."],
    [0, null, "rec-1 cancel", "Recording stopped unexpectedly. Nothing was saved — the recording was too short or capture failed."],
    [1, "Segment 0 remux produced an empty file.", "rec-1 release", "Recording stopped unexpectedly. Segment 0 remux produced an empty file."],
  ])("an unexpected end of the capture (%i segments, stop failure %s) stops, closes the session and still says so", async (segments, failure, end, finalNote) => {
    const { bridge, stub } = await started();
    bridge.state.stopSegments = segments;
    if (failure) bridge.on("stop_native_recording", () => Promise.reject(failure));
    await act(async () => bridge.emit("recording://stopped", null));
    await settle();
    expect(bridge.callsOf("stop_native_recording")).toHaveLength(1);
    expect(sessionEnds(stub)).toEqual([end]);
    expect(note()).toBe(finalNote);
  });

  it.each([
    ["a button stop", false, "Upload completed."],
    ["an unexpected end", true, "Recording stopped unexpectedly. Upload completed."],
  ])("%s whose segment finished uploading before the stop's note says the upload completed", async (_case, unexpected, finalNote) => {
    const { bridge } = await started();
    bridge.state.stopSegments = 1;
    // A short last segment: the worker has uploaded it before the stop's answer arrives.
    bridge.on("stop_native_recording", () => {
      bridge.state.recordingActive = false;
      bridge.emit("upload://progress", { id: "j1", status: "uploading", percent: 100 });
      bridge.emit("upload://completed", "j1");
      return { fileSizeBytes: 0, mimeType: "video/mp4", segmentsAutoQueued: true, segmentsQueued: 1 };
    });
    if (unexpected) await act(async () => bridge.emit("recording://stopped", null));
    else fireEvent.click(recordButton());
    await settle();
    expect(bridge.callsOf("stop_native_recording")).toHaveLength(1);
    expect(note()).toBe(finalNote);
    expect(document.querySelector(".uploads-badge")).toBeNull();
  });

  it.each([
    ["no server id: only the keys go", false, []],
    ["the server id of a start under way: cancel", true, ["rec-1 cancel"]],
  ])("a stop without a handle, %s", async (_case, starting, ends) => {
    setup = setUp();
    setup.bridge.on("start_native_recording", () => new Promise(() => {}));
    await mount(setup);
    if (starting) await press();
    else {
      sessionStorage.setItem("quorvel.recording.startedAt", String(T0));
      sessionStorage.setItem("quorvel.recording.maxSeconds", "3600");
    }
    const before = setup.stub.requests.length;
    await act(async () => setup!.bridge.emit("recording://stopped", null));
    await settle();
    expect(sessionEnds(setup.stub)).toEqual(ends);
    expect(setup.stub.requests.length - before).toBe(ends.length);
    expect(storedKeys()).toEqual([null, null, null]);
    expect(setup.bridge.callsOf("stop_native_recording")).toEqual([]);
    // The screen's own note for the event stays: the stop adds none.
    expect(note()).toBe("Recording stopped unexpectedly — saving what we captured.");
  });

  it("a session end renewed after a 401 hands the new session up", async () => {
    const { bridge, stub, onSessionUpdate } = await started();
    stub.answer(SESSION_END, json(401, {}), json(200, { ok: true }));
    stub.answer(REFRESH, json(200, { accessToken: "acc-2", refreshToken: "ref-2" }));
    bridge.state.stopSegments = 1;
    await press();
    expect(sessionEnds(stub)).toEqual(["rec-1 release", "rec-1 release"]);
    expect(onSessionUpdate).toHaveBeenCalledWith(expect.objectContaining({ accessToken: "acc-2", refreshToken: "ref-2" }));
  });

  it("a failing session end is only logged", async () => {
    const { bridge, stub } = await started();
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    stub.answer(SESSION_END, json(500, { error: "down" }));
    bridge.state.stopSegments = 1;
    await press();
    expect(logged).toHaveBeenCalledWith("[recorder] releaseServerSession(release) failed for rec-1:", expect.any(Error));
    expect(note()).toBe("Recording saved — uploading in the background.");
  });
});

describe("a stop and its server session's end", () => {
  it("the note tells what happened to the recording while the session end is still unanswered", async () => {
    const { bridge, stub } = await started();
    bridge.state.stopSegments = 1;
    stub.answer(SESSION_END, () => new Promise<Response>(() => {}));
    await press();
    expect(sessionEnds(stub)).toEqual(["rec-1 release"]);
    expect(statusLabel()).toBe("Ready");
    expect(note()).toBe("Recording saved — uploading in the background.");
  });

  it.each([
    ["a button stop", () => press()],
    [
      "an idle stop",
      async () => {
        await act(async () => setup!.bridge.emit("recording://idle-stop", { reason: "screen_locked", segmentsQueued: 1 }));
        await settle();
      },
    ],
  ])("%s's end that failed for want of the back end is tried again at the next start of the program", async (_case, stop) => {
    const { view, bridge, stub } = await started();
    bridge.state.stopSegments = 1;
    vi.spyOn(console, "error").mockImplementation(() => {});
    stub.answer(SESSION_END, () => Promise.reject(new TypeError("Failed to fetch")));
    await stop();
    expect(sessionEnds(stub)).toEqual(["rec-1 release"]);

    view.unmount();
    sessionStorage.clear();
    stub.answer(SESSION_END, json(200, { ok: true }));
    await mount(setup!);
    await advance(1_000);
    expect(sessionEnds(stub)).toEqual(["rec-1 release", "rec-1 release"]);
    // Ended now: a further start of the program sends nothing.
    cleanup();
    await mount(setup!);
    await advance(1_000);
    expect(sessionEnds(stub)).toHaveLength(2);
  });
});

describe("idle stop", () => {
  it.each([
    ["screen_locked", 2, undefined, "rec-1 release", "Recording stopped — screen was locked (idle). Saved and queued for upload."],
    ["display_off", 0, undefined, "rec-1 cancel", "Recording stopped — display turned off (idle). Nothing was captured."],
    // A final scan that failed: what was queued uploads, the rest follows at the next start.
    [
      "screen_locked",
      2,
      "Recording stopped. 2 parts were saved and queued for upload; the rest is kept on this computer and will be queued the next time Quorvel starts.",
      "rec-1 release",
      "Recording stopped — screen was locked (idle). 2 parts were saved and queued for upload; the rest is kept on this computer and will be queued the next time Quorvel starts.",
    ],
    [
      "display_off",
      0,
      "Recording stopped. It is kept on this computer and will be queued for upload the next time Quorvel starts.",
      "rec-1 release",
      "Recording stopped — display turned off (idle). It is kept on this computer and will be queued for upload the next time Quorvel starts.",
    ],
  ])("%s with %i segments, error %s", async (reason, segmentsQueued, error, end, message) => {
    const { bridge, stub } = await started();
    bridge.state.recordingActive = false;
    // As the native side, the idle stop has queued its segments before it tells.
    for (let i = 0; i < segmentsQueued; i++) bridge.state.jobs.push({ id: `segment-${i}`, status: "pending", createdAt: String(Date.now()) });
    await act(async () => bridge.emit("recording://idle-stop", { reason, segmentsQueued, error }));
    await settle();
    expect(sessionEnds(stub)).toEqual([end]);
    expect(note()).toBe(message);
    expect(statusLabel()).toBe("Ready");
    expect(storedKeys()).toEqual([null, null, null]);
    expect(bridge.callsOf("stop_native_recording")).toEqual([]);
  });

  it("is dropped while a stop runs", async () => {
    const { bridge, stub } = await started();
    let finish!: (v: unknown) => void;
    bridge.on("stop_native_recording", () => new Promise((resolve) => (finish = resolve)));
    await press();
    await act(async () => bridge.emit("recording://idle-stop", { reason: "screen_locked", segmentsQueued: 1 }));
    await settle();
    bridge.state.jobs.push({ id: "segment-0", status: "pending" });
    finish({ segmentsAutoQueued: true, segmentsQueued: 1 });
    await settle();
    expect(sessionEnds(stub)).toEqual(["rec-1 release"]);
    expect(note()).toBe("Recording saved — uploading in the background.");
  });
});

describe("which note stands after a stop", () => {
  type Bridge = Setup["bridge"];
  const emit = async (bridge: Bridge, event: string, payload: unknown) => {
    await act(async () => bridge.emit(event, payload));
    await settle();
  };
  const idleStop = async (bridge: Bridge) => {
    bridge.state.recordingActive = false;
    bridge.state.jobs.push({ id: "segment-0", status: "pending" });
    await emit(bridge, "recording://idle-stop", { reason: "screen_locked", segmentsQueued: 1 });
  };
  const shiftEnd = async () => {
    setup!.stub.answer(ME, json(200, timedMe({}, { canRecordNow: false })));
    await act(async () => {
      window.dispatchEvent(new Event("focus"));
    });
    await settle();
  };

  // A stop the worker did not ask for names its reason in front of every later note about
  // that recording and its uploads; a Stop of the worker's own needs none.
  it.each([
    ["a button stop", async () => press(), "", "Recording saved — uploading in the background."],
    ["an idle stop", idleStop, "Recording stopped — screen was locked (idle). ", "Saved and queued for upload."],
    [
      "an unexpected end",
      async (bridge: Bridge) => emit(bridge, "recording://stopped", null),
      "Recording stopped unexpectedly. ",
      "Recording saved — uploading in the background.",
    ],
    ["the limit", async () => advance(3_600_000), "Recording limit reached for this shift. ", "Recording saved — uploading in the background."],
    ["the shift's end", shiftEnd, "Shift ended. ", "Recording saved — uploading in the background."],
  ])("%s: its own note, then the upload's notes", async (_case, stop, reason, ownNote) => {
    const { bridge } = await started(timedMe());
    bridge.state.stopSegments = 1;
    await stop(bridge);
    expect(statusLabel()).toBe("Ready");
    expect(note()).toBe(reason + ownNote);
    await emit(bridge, "upload://progress", { id: "segment-0", status: "uploading", percent: 50 });
    expect(note()).toBe(`${reason}Uploading… 50%`);
    bridge.state.jobs = [];
    await emit(bridge, "upload://completed", "segment-0");
    expect(note()).toBe(`${reason}Upload completed.`);
  });

  it("an idle stop whose segment finished uploading while it closed the session says the upload completed", async () => {
    const { bridge } = await started();
    bridge.state.recordingActive = false;
    await act(async () => {
      bridge.emit("recording://idle-stop", { reason: "display_off", segmentsQueued: 1 });
      bridge.emit("upload://completed", "segment-0");
    });
    await settle();
    expect(note()).toBe("Recording stopped — display turned off (idle). Upload completed.");
  });

  it("the reason goes with its recording: the next recording's notes are its own", async () => {
    const { bridge } = await started();
    await idleStop(bridge);
    await press();
    expect(statusLabel()).toBe("Recording");
    expect(note()).toBeNull();
    bridge.state.stopSegments = 1;
    await press();
    expect(note()).toBe("Recording saved — uploading in the background.");
    bridge.state.jobs = [];
    await emit(bridge, "upload://completed", "segment-0");
    expect(note()).toBe("Upload completed.");
  });

  // With auto-upload off the segments wait in "Ready" until the worker starts them.
  it.each([
    ["a stop", async () => press(), "Recording saved — ready to upload."],
    [
      "an idle stop",
      async (bridge: Bridge) => {
        bridge.state.recordingActive = false;
        bridge.state.jobs.push({ id: "segment-0", status: "ready" });
        await emit(bridge, "recording://idle-stop", { reason: "screen_locked", segmentsQueued: 1 });
      },
      "Recording stopped — screen was locked (idle). Saved — ready to upload.",
    ],
  ])("%s with auto-upload off says the recording is ready to upload", async (_case, stop, finalNote) => {
    const { bridge } = await started();
    bridge.state.uploadPreferences = { autoUpload: false };
    bridge.state.stopSegments = 1;
    await stop(bridge);
    expect(note()).toBe(finalNote);
    expect(document.querySelector(".uploads-badge")!.textContent).toBe("1");
  });
});

describe("taking up a running recording", () => {
  it("after a reload: from the keys, with the stored start, limit and id", async () => {
    setup = setUp(timedMe());
    sessionStorage.setItem("quorvel.recording.startedAt", String(T0 - 65_000));
    sessionStorage.setItem("quorvel.recording.sessionId", "rec-9");
    sessionStorage.setItem("quorvel.recording.maxSeconds", "3600");
    setup.bridge.state.recordingActive = true;
    await mount(setup);
    expect(statusLabel()).toBe("Recording");
    expect(timer()).toBe("00:01:05");
    expect(sessionEnds(setup.stub)).toEqual([]);
    expect(setup.stub.paths()).not.toContain(SESSION_START);
    expect(document.querySelector(".quota-countdown")!.textContent).toBe(
      document.querySelector(".shift-card-summary")!.textContent,
    );
    setup.bridge.state.stopSegments = 1;
    await press();
    expect(sessionEnds(setup.stub)).toEqual(["rec-9 release"]);
  });

  it("without a stored start the clock starts at zero", async () => {
    setup = setUp();
    setup.bridge.state.recordingActive = true;
    await mount(setup);
    expect(timer()).toBe("00:00:00");
    await advance(3_000);
    expect(timer()).toBe("00:00:03");
  });

  it("a stale server id without a native recording is released at mount", async () => {
    setup = setUp();
    sessionStorage.setItem("quorvel.recording.startedAt", String(T0 - 1000));
    sessionStorage.setItem("quorvel.recording.sessionId", "rec-stale");
    ownedBy("u1");
    await mount(setup);
    expect(sessionEnds(setup.stub)).toEqual(["rec-stale release"]);
    expect(storedKeys()).toEqual([null, null, null]);
    expect(statusLabel()).toBe("Ready");
  });

  it("a new access token releases a stale id with the new session", async () => {
    setup = setUp();
    const { view, onLogout, onSessionUpdate } = await mount(setup);
    sessionStorage.setItem("quorvel.recording.sessionId", "rec-stale");
    ownedBy("u1");
    view.rerender(
      <RecorderScreen
        session={{ ...SESSION, accessToken: "acc-2" }}
        initialMe={null}
        onLogout={onLogout}
        onSessionUpdate={onSessionUpdate}
      />,
    );
    await settle();
    expect(sessionEnds(setup.stub)).toEqual(["rec-stale release"]);
    const end = setup.stub.requests.find((r) => r.path === SESSION_END)!;
    expect(end.headers.authorization).toBe("Bearer acc-2");
    expect(storedKeys()).toEqual([null, null, null]);
  });

  it("a new access token does not release the session of a recording being started", async () => {
    setup = setUp();
    setup.bridge.on("start_native_recording", () => new Promise(() => {}));
    const { view, onLogout, onSessionUpdate } = await mount(setup);
    await press();
    view.rerender(
      <RecorderScreen
        session={{ ...SESSION, accessToken: "acc-2" }}
        initialMe={null}
        onLogout={onLogout}
        onSessionUpdate={onSessionUpdate}
      />,
    );
    await settle();
    expect(sessionEnds(setup.stub)).toEqual([]);
    expect(storedKeys()[1]).toBe("rec-1");
  });
});

describe("an upload's note lasts as long as its uploads", () => {
  type Bridge = Setup["bridge"];
  const emit = async (bridge: Bridge, event: string, payload: unknown) => {
    await act(async () => bridge.emit(event, payload));
    await settle();
  };
  const badge = () => document.querySelector(".uploads-badge")?.textContent ?? null;
  const HOUR_BEFORE = String(T0 - 3_600_000);
  /** Jobs queued before this recording, waiting for "Upload now". */
  const olderReady = () => ["old-1", "old-2", "old-3"].map((id) => ({ id, status: "ready", createdAt: HOUR_BEFORE }));
  const finish = (bridge: Bridge, id: string) => {
    bridge.state.jobs = bridge.state.jobs.filter((job) => job.id !== id);
  };

  it.each([
    ["after its note", false],
    ["while the capture was being finished", true],
  ])("a stop's note goes once its own segment is uploaded %s, while older ready jobs remain", async (_case, duringStop) => {
    const { bridge } = await started();
    bridge.state.jobs = olderReady();
    bridge.state.stopSegments = 1;
    if (duringStop) {
      bridge.on("stop_native_recording", () => {
        bridge.state.recordingActive = false;
        bridge.emit("upload://progress", { id: "segment-0", status: "uploading", percent: 100 });
        bridge.emit("upload://completed", "segment-0");
        return { fileSizeBytes: 0, mimeType: "video/mp4", segmentsAutoQueued: true, segmentsQueued: 1 };
      });
    }
    await press();
    if (!duringStop) {
      expect(note()).toBe("Recording saved — uploading in the background.");
      expect(badge()).toBe("4");
      finish(bridge, "segment-0");
      await emit(bridge, "upload://completed", "segment-0");
    }
    expect(note()).toBe("Saved to Drive.");
    expect(badge()).toBe("3");
  });

  it("says the upload completed only once nothing is left, and a note about another job outlives no upload", async () => {
    setup = setUp();
    const { bridge } = await mount(setup);
    bridge.state.jobs = [
      { id: "a", status: "pending", createdAt: HOUR_BEFORE },
      { id: "b", status: "pending", createdAt: HOUR_BEFORE },
      { id: "f", status: "failed", attempts: 1, createdAt: HOUR_BEFORE },
    ];
    await emit(bridge, "upload://failed", { jobId: "f", error: "Drive refused the chunk." });
    expect(note()).toBe("Upload failed: Drive refused the chunk.");
    finish(bridge, "a");
    await emit(bridge, "upload://completed", "a");
    // The failed job is still there: its note stands.
    expect(note()).toBe("Upload failed: Drive refused the chunk.");
    expect(badge()).toBe("2");

    await emit(bridge, "upload://progress", { id: "f", status: "uploading", percent: 30 });
    expect(note()).toBe("Uploading… 30%");
    finish(bridge, "f");
    await emit(bridge, "upload://completed", "f");
    expect(note()).toBe("Saved to Drive.");
    expect(badge()).toBe("1");

    finish(bridge, "b");
    await emit(bridge, "upload://completed", "b");
    expect(note()).toBe("Upload completed.");
    expect(badge()).toBeNull();
  });

  it.each([
    ["at mount", "pending", "Earlier recording recovered — uploading in the background.", true],
    ["when the hand-over announces it", "pending", "Earlier recording recovered — uploading in the background.", false],
    ["with auto-upload off", "ready", "Earlier recording recovered — ready to upload.", true],
  ])("a recording the start-up hand-over queued is told once, %s, and its note goes with its uploads", async (_case, status, told, beforeMount) => {
    setup = setUp();
    const recovered = () => {
      setup!.bridge.state.recoveredJobs = ["kept-0", "kept-1"];
      setup!.bridge.state.jobs.push(
        { id: "kept-0", status, createdAt: String(T0) },
        { id: "kept-1", status, createdAt: String(T0) },
      );
    };
    if (beforeMount) recovered();
    const { bridge } = await mount(setup);
    if (!beforeMount) {
      expect(note()).toBeNull();
      recovered();
      await emit(bridge, "recording://segment-queued", { jobId: "kept-0", segmentIndex: 0 });
      await emit(bridge, "recording://segment-queued", { jobId: "kept-1", segmentIndex: 1 });
    }
    expect(note()).toBe(told);
    expect(badge()).toBe("2");

    // Told: a reload of the page says nothing of it again.
    cleanup();
    await mount(setup);
    expect(note()).toBeNull();
    await emit(bridge, "upload://progress", { id: "kept-0", status: "uploading", percent: 100 });
    finish(bridge, "kept-0");
    finish(bridge, "kept-1");
    await emit(bridge, "upload://completed", "kept-1");
    expect(note()).toBe("Upload completed.");
  });
});

describe("a recording killed with the program", () => {
  const OPEN_KEY = "quorvel.recording.openSessionId";

  /** Starts a recording, then ends the program under it: session storage and the capture go. */
  async function killedAndRestarted(recovering: { running: boolean; failing?: boolean }, session = SESSION) {
    const first = await started();
    first.view.unmount();
    sessionStorage.clear();
    first.bridge.state.recordingActive = false;
    first.bridge.on("is_leftover_recovery_running", () =>
      recovering.failing ? Promise.reject("The hand-over state is unknown.") : recovering.running,
    );
    first.stub.answer(SESSION_START, json(200, sessionStartBody({ recording: { id: "rec-2", shiftId: "shift-1" } })));
    await mount(setup!, session);
  }

  it("after the restart its session is released once the hand-over has queued its segments", async () => {
    const recovering = { running: true };
    await killedAndRestarted(recovering);
    await advance(2_000);
    expect(sessionEnds(setup!.stub)).toEqual([]);

    recovering.running = false;
    await advance(500);
    expect(sessionEnds(setup!.stub)).toEqual(["rec-1 release"]);
    expect(localStorage.getItem(OPEN_KEY)).toBeNull();
  });

  it("a failing recovery query does not count as done", async () => {
    const recovering = { running: false, failing: true };
    await killedAndRestarted(recovering);
    await advance(3_000);
    expect(sessionEnds(setup!.stub)).toEqual([]);
    recovering.failing = false;
    await advance(1_000);
    expect(sessionEnds(setup!.stub)).toEqual(["rec-1 release"]);
  });

  it("a screen that goes during the hand-over sends nothing; the next one releases once, with its session", async () => {
    const recovering = { running: true };
    await killedAndRestarted(recovering);
    cleanup();
    await mount(setup!, { ...SESSION, accessToken: "acc-2", refreshToken: "ref-2" });
    recovering.running = false;
    await advance(2_000);
    expect(sessionEnds(setup!.stub)).toEqual(["rec-1 release"]);
    const end = setup!.stub.requests.find((r) => r.path === SESSION_END)!;
    expect(end.headers.authorization).toBe("Bearer acc-2");
  });

  it("another worker's recording is left for that worker's next sign-in", async () => {
    await killedAndRestarted({ running: false }, { ...SESSION, accessToken: "acc-b", refreshToken: "ref-b", userId: "u2" });
    await advance(1_000);
    expect(sessionEnds(setup!.stub)).toEqual([]);
    cleanup();
    await mount(setup!);
    await advance(1_000);
    expect(sessionEnds(setup!.stub)).toEqual(["rec-1 release"]);
    expect(setup!.stub.requests.find((r) => r.path === SESSION_END)!.headers.authorization).toBe("Bearer acc-1");
  });

  it("outside the desktop shell another tab's open recording is never released", async () => {
    setup = setUp();
    setup.bridge.uninstall();
    localStorage.setItem(OPEN_KEY, JSON.stringify("rec-other-tab"));
    await mount(setup);
    await advance(2_000);
    expect(sessionEnds(setup.stub)).toEqual([]);
    expect(JSON.parse(localStorage.getItem(OPEN_KEY)!)).toBe("rec-other-tab");
  });

  it("a recording started during the hand-over neither cancels the earlier session nor loses its own id", async () => {
    const recovering = { running: true };
    await killedAndRestarted(recovering);
    await press();
    expect(statusLabel()).toBe("Recording");

    recovering.running = false;
    await advance(500);
    expect(sessionEnds(setup!.stub)).toEqual(["rec-1 release"]);
    expect(JSON.parse(localStorage.getItem(OPEN_KEY)!)).toBe("rec-2");
    expect(sessionStorage.getItem("quorvel.recording.sessionId")).toBe("rec-2");
  });
});

describe("server sessions belong to the worker whose session opened them", () => {
  const OPEN_KEY = "quorvel.recording.openSessionId";
  const KEPT_KEY = "quorvel.recording.unendedSessions";
  const WORKER_B = { ...SESSION, accessToken: "acc-b", refreshToken: "ref-b", userId: "u2", email: "b@example.com" };
  const endsWith = () =>
    setup!.stub.requests
      .filter((r) => r.path === SESSION_END)
      .map((r) => `${(r.body as { recordingId: string }).recordingId} ${r.headers.authorization}`);

  it("a killed recording's session outlives another worker's start and stop, and is released when its worker signs in", async () => {
    const first = await started();
    first.view.unmount();
    sessionStorage.clear();
    first.bridge.state.recordingActive = false;
    first.stub.answer(SESSION_START, json(200, sessionStartBody({ recording: { id: "rec-2", shiftId: "shift-1" } })));
    await mount(setup!, WORKER_B);
    await advance(1_000);
    first.bridge.state.stopSegments = 1;
    await press();
    await press();
    expect(endsWith()).toEqual(["rec-2 Bearer acc-b"]);

    cleanup();
    await mount(setup!);
    await advance(1_000);
    expect(endsWith()).toEqual(["rec-2 Bearer acc-b", "rec-1 Bearer acc-1"]);
    expect(localStorage.getItem(KEPT_KEY)).toBeNull();
  });

  it.each([
    ["a kept end whose worker is empty", () => localStorage.setItem(KEPT_KEY, JSON.stringify([{ id: "rec-x", mode: "cancel", userId: "" }]))],
    ["a kept end without a worker", () => localStorage.setItem(KEPT_KEY, JSON.stringify([{ id: "rec-x", mode: "cancel" }]))],
    ["a killed recording without its worker", () => localStorage.setItem(OPEN_KEY, JSON.stringify("rec-x"))],
    [
      "a killed recording whose worker cannot be read",
      () => {
        localStorage.setItem(OPEN_KEY, JSON.stringify("rec-x"));
        localStorage.setItem("quorvel.recording.openSessionOwner", "{not json");
      },
    ],
  ])("%s is never sent under whoever signs in", async (_case, arrange) => {
    setup = setUp();
    arrange();
    await mount(setup);
    await advance(2_000);
    await press();
    await advance(1_000);
    expect(sessionEnds(setup.stub)).toEqual([]);
  });

  it("a kept end under way is sent once when its worker signs out and in again meanwhile", async () => {
    setup = setUp();
    localStorage.setItem(KEPT_KEY, JSON.stringify([{ id: "rec-x", mode: "release", userId: SESSION.userId }]));
    let answer!: () => void;
    setup.stub.answer(SESSION_END, () => new Promise<Response>((resolve) => (answer = () => resolve(new Response("{}")))));
    await mount(setup);
    await advance(1_000);
    expect(sessionEnds(setup.stub)).toEqual(["rec-x release"]);
    cleanup();
    await mount(setup);
    await advance(1_000);
    expect(sessionEnds(setup.stub)).toEqual(["rec-x release"]);
    await act(async () => answer());
    await advance(1_000);
    cleanup();
    await mount(setup);
    await advance(1_000);
    expect(sessionEnds(setup.stub)).toEqual(["rec-x release"]);
  });

  it("a recording left running by a worker who signed out is stopped and saved for that worker at another's sign-in, never shown as theirs", async () => {
    const first = await started();
    first.view.unmount();
    first.bridge.state.stopSegments = 2;
    await mount(setup!, WORKER_B);
    await advance(1_000);
    expect(first.bridge.callsOf("stop_native_recording")).toHaveLength(1);
    expect(first.bridge.state.recordingActive).toBe(false);
    expect(statusLabel()).toBe("Ready");
    expect(endsWith()).toEqual([]);
    // B records a recording of its own.
    first.stub.answer(SESSION_START, json(200, sessionStartBody({ recording: { id: "rec-2", shiftId: "shift-1" } })));
    await press();
    expect(statusLabel()).toBe("Recording");
    expect(first.bridge.callsOf("start_native_recording")).toHaveLength(2);

    cleanup();
    first.bridge.state.recordingActive = false;
    await mount(setup!);
    await advance(1_000);
    expect(endsWith()).toContain("rec-1 Bearer acc-1");
    expect(first.stub.requests.find((r) => (r.body as { recordingId?: string } | undefined)?.recordingId === "rec-1")!.body).toMatchObject({ mode: "release" });
  });

  it("another worker's recording that the page holds no keys for is known by the native side's owner and handed over", async () => {
    setup = setUp();
    setup.bridge.state.recordingActive = true;
    setup.bridge.state.recordingOwner = "u1";
    setup.bridge.state.stopSegments = 1;
    await mount(setup, WORKER_B);
    await advance(1_000);
    expect(setup.bridge.callsOf("stop_native_recording")).toHaveLength(1);
    expect(statusLabel()).toBe("Ready");
  });

  it("the same worker signing in again takes its running recording up", async () => {
    const first = await started();
    first.view.unmount();
    await mount(setup!);
    expect(statusLabel()).toBe("Recording");
    expect(first.bridge.callsOf("stop_native_recording")).toHaveLength(0);
    first.bridge.state.stopSegments = 1;
    await press();
    expect(endsWith()).toEqual(["rec-1 Bearer acc-1"]);
  });
});

describe("the clock while the page is hidden", () => {
  function showPage(state: DocumentVisibilityState) {
    vi.spyOn(document, "visibilityState", "get").mockImplementation(() => state);
    act(() => void document.dispatchEvent(new Event("visibilitychange")));
  }

  it("does not tick while hidden and shows the current time when shown again", async () => {
    await started();
    await advance(2_000);
    expect(timer()).toBe("00:00:02");
    showPage("hidden");
    await advance(5_000);
    expect(timer()).toBe("00:00:02");
    showPage("visible");
    expect(timer()).toBe("00:00:07");
    await advance(1_000);
    expect(timer()).toBe("00:00:08");
  });

  it("a timed shift still stops at its limit while the page is hidden", async () => {
    const { bridge } = await started(timedMe());
    bridge.state.stopSegments = 1;
    showPage("hidden");
    await advance(3_599_000);
    expect(bridge.callsOf("stop_native_recording")).toHaveLength(0);
    await advance(1_000);
    expect(bridge.callsOf("stop_native_recording")).toHaveLength(1);
    expect(note()).not.toBeNull();
  });
});

describe("automatic stops", () => {
  it("a timed shift stops at its limit of 3,600 s", async () => {
    const { bridge, stub } = await started(timedMe());
    bridge.state.stopSegments = 1;
    await advance(3_599_000);
    expect(statusLabel()).toBe("Recording");
    expect(timer()).toBe("00:59:59");
    await advance(1_000);
    expect(bridge.callsOf("stop_native_recording")).toHaveLength(1);
    expect(sessionEnds(stub)).toEqual(["rec-1 release"]);
    expect(statusLabel()).toBe("Ready");
  });

  it("a start taken up on focus before its answer stops at the limit that answer brings", async () => {
    setup = setUp(timedMe());
    setup.stub.answer(SESSION_START, json(200, sessionStartBody({ maxRecordSeconds: 600 })));
    let answer!: (path: string) => void;
    setup.bridge.on("start_native_recording", () => {
      setup!.bridge.state.recordingActive = true;
      return new Promise((resolve) => (answer = resolve));
    });
    await mount(setup);
    await press();
    await act(async () => {
      window.dispatchEvent(new Event("focus"));
    });
    await settle();
    expect(statusLabel()).toBe("Recording");
    answer("/tmp/quorvel-capture.mkv");
    await settle();
    expect(document.querySelector(".quota-countdown")!.textContent).toBe("10 min left");
    setup.bridge.state.stopSegments = 1;
    await advance(599_000);
    expect(setup.bridge.callsOf("stop_native_recording")).toHaveLength(0);
    await advance(1_000);
    expect(setup.bridge.callsOf("stop_native_recording")).toHaveLength(1);
    expect(sessionEnds(setup.stub)).toEqual(["rec-1 release"]);
  });

  // Suspend and resume, or a clock set forward: the wall clock moves on while the
  // page's timers stand still.
  const nothing = async () => undefined;
  const covered = (obscured: boolean) => async () => {
    act(() => setup!.bridge.emit("window://obscured", { obscured }));
    await settle();
  };
  it.each([
    ["at the next second's check", nothing, async () => advance(1_000)],
    [
      "at once when the page is shown again",
      nothing,
      async () => {
        vi.spyOn(document, "visibilityState", "get").mockImplementation(() => "visible");
        act(() => void document.dispatchEvent(new Event("visibilitychange")));
        await settle();
      },
    ],
    ["at once when the window is no longer covered", covered(true), covered(false)],
  ])("a limit passed by a clock that jumped forward stops %s", async (_when, before, after) => {
    const { bridge, stub } = await started(timedMe());
    bridge.state.stopSegments = 1;
    await advance(60_000);
    // No account answer comes to redraw the screen meanwhile: only the check can stop.
    stub.answer(ME, () => new Promise<Response>(() => undefined));
    await before();
    vi.setSystemTime(Date.now() + 3_600_000);
    await settle();
    await after();
    expect(bridge.callsOf("stop_native_recording")).toHaveLength(1);
    expect(sessionEnds(stub)).toEqual(["rec-1 release"]);
    expect(statusLabel()).toBe("Ready");
  });

  it("a limit is a length of time: a clock set back an hour still stops a 600 s recording at 600 s", async () => {
    setup = setUp(timedMe());
    setup.stub.answer(SESSION_START, json(200, sessionStartBody({ maxRecordSeconds: 600 })));
    await mount(setup);
    await press();
    setup.bridge.state.stopSegments = 1;
    await advance(60_000);
    vi.setSystemTime(Date.now() - 3_600_000);
    // A redraw after the clock moved (here an account load on focus) must not forget the time already run.
    await act(async () => {
      window.dispatchEvent(new Event("focus"));
    });
    await advance(539_000);
    expect(setup.bridge.callsOf("stop_native_recording")).toHaveLength(0);
    await advance(1_000);
    expect(setup.bridge.callsOf("stop_native_recording")).toHaveLength(1);
    expect(sessionEnds(setup.stub)).toEqual(["rec-1 release"]);
    expect(statusLabel()).toBe("Ready");
  });

  it("the limit note precedes the stop's own note", async () => {
    const { bridge } = await started(timedMe());
    let finish!: (v: unknown) => void;
    bridge.on("stop_native_recording", () => new Promise((resolve) => (finish = resolve)));
    await advance(3_600_000);
    expect(note()).toBe("Recording limit reached for this shift.");
    finish({ segmentsAutoQueued: true, segmentsQueued: 0 });
    await settle();
  });

  it("a flexible recording with 1,800 s of quota stops at 00:30:00 once it is no longer flexible", async () => {
    const { bridge, stub } = await started(anytimeMe());
    await advance(1_000_000);
    stub.answer(ME, json(200, timedMe({ quota: { remainingSeconds: 800, allowsOvertime: false } })));
    await act(async () => {
      window.dispatchEvent(new Event("focus"));
    });
    await settle();
    expect(statusLabel()).toBe("Recording");
    await advance(799_000);
    expect(statusLabel()).toBe("Recording");
    await advance(1_000);
    expect(bridge.callsOf("stop_native_recording")).toHaveLength(1);
    expect(sessionEnds(stub)).toEqual(["rec-1 cancel"]);
  });

  it.each([
    ["without overtime", false, 1],
    ["whose quota allows overtime", true, 0],
  ])("a timed shift %s that can no longer record", async (_case, allowsOvertime, stops) => {
    const { bridge, stub } = await started(timedMe({ quota: { remainingSeconds: 7200, allowsOvertime } }));
    stub.answer(
      ME,
      json(200, timedMe({ quota: { remainingSeconds: 7200, allowsOvertime } }, { canRecordNow: false })),
    );
    await act(async () => {
      window.dispatchEvent(new Event("focus"));
    });
    await settle();
    expect(bridge.callsOf("stop_native_recording")).toHaveLength(stops);
    if (stops) expect(note()).toBe("Shift ended. Nothing was saved — the recording was too short or capture failed.");
    else expect(statusLabel()).toBe("Recording");
  });
});

describe("outside the desktop shell", () => {
  it("a browser recording ends with cancel and the empty note; an ended share stops it", async () => {
    const media = installMediaFakes();
    try {
      setup = setUp();
      setup.bridge.uninstall();
      await mount(setup);
      await press();
      expect(statusLabel()).toBe("Recording");
      FakeMediaRecorder.last!.slice("data");
      await act(async () => media.streams[0].video.end());
      await settle();
      expect(sessionEnds(setup.stub)).toEqual(["rec-1 cancel"]);
      expect(note()).toBe("Recording was empty. Try again.");
      expect(statusLabel()).toBe("Ready");
    } finally {
      media.restore();
    }
  });

  it("a refused share names the permission and blocks the button", async () => {
    const media = installMediaFakes();
    try {
      media.getDisplayMedia.mockRejectedValueOnce(new DOMException("Permission denied by user", "NotAllowedError"));
      setup = setUp();
      setup.bridge.uninstall();
      await mount(setup);
      await press();
      expect(sessionEnds(setup.stub)).toEqual(["rec-1 cancel"]);
      expect(note()).toBe("Permission denied by user");
      expect(recordButton().disabled).toBe(true);
    } finally {
      media.restore();
    }
  });
});

