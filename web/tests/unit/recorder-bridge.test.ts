import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installBridgeDouble, type BridgeDouble } from "../support/bridge-double";
import { FakeMediaRecorder, installMediaFakes, type MediaFakes } from "../support/media-fakes";
import {
  START_TIMEOUT_MS,
  clearRecordingKeys,
  hasScreenPermission,
  isNativeRecorderActive,
  readRecordingKeys,
  readRecordingStart,
  startBrowserRecorder,
  startRecorder,
  stopNativeRecorder,
  storeRecordingLimit,
  storeRecordingStart,
  storeServerRecordingId,
  toError,
} from "../../src/native/recorderBridge";

const KEYS = ["quorvel.recording.startedAt", "quorvel.recording.sessionId", "quorvel.recording.maxSeconds"];
const storedKeys = () => KEYS.map((key) => sessionStorage.getItem(key));

let bridge: BridgeDouble | null = null;
beforeEach(() => sessionStorage.clear());
afterEach(() => {
  bridge?.uninstall();
  bridge = null;
  vi.useRealTimers();
});

describe("outside the desktop shell", () => {
  let media: MediaFakes;
  beforeEach(() => {
    media = installMediaFakes();
  });
  afterEach(() => media.restore());

  it("answers without calling and records in the browser whatever the options", async () => {
    expect(await hasScreenPermission()).toBe(true);
    expect(await isNativeRecorderActive()).toBe(false);
    const handle = await startRecorder({ shiftId: "s1", serverRecordingId: "r1", allowIdleRecording: true });
    expect(media.getDisplayMedia).toHaveBeenCalledWith({ video: { frameRate: 30 }, audio: false });
    expect(typeof handle.onExternalStop).toBe("function");
    expect(FakeMediaRecorder.last!.options.mimeType).toBe("video/webm;codecs=vp9");
    expect(FakeMediaRecorder.last!.timeslice).toBe(1000);
  });

  it("falls back to plain webm and joins the non-empty slices on stop", async () => {
    FakeMediaRecorder.supported.delete("video/webm;codecs=vp9");
    try {
      const handle = await startBrowserRecorder();
      const recorder = FakeMediaRecorder.last!;
      expect(recorder.options.mimeType).toBe("video/webm");
      recorder.slice("abc");
      recorder.slice("");
      recorder.slice("de");
      const result = await handle.stop();
      expect(result).toMatchObject({ mimeType: "video/webm", fileSizeBytes: 5 });
      const blob = (result as { blob: Blob }).blob;
      expect(blob.type).toBe("video/webm");
      const text = await new Promise<string>((resolve) => {
        const reader = new FileReader();
        reader.onload = () => resolve(String(reader.result));
        reader.readAsText(blob);
      });
      expect(text).toBe("abcde");
      expect(media.streams[0].video.stopped).toBe(true);
      expect(storedKeys()).toEqual([null, null, null]);
    } finally {
      FakeMediaRecorder.supported.add("video/webm;codecs=vp9");
    }
  });

  it("an ended share calls the registered callback once; a later stop finishes at once", async () => {
    const handle = await startBrowserRecorder();
    const onEnd = vi.fn();
    handle.onExternalStop!(onEnd);
    FakeMediaRecorder.last!.slice("xy");
    media.streams[0].video.end();
    media.streams[0].video.end();
    expect(onEnd).toHaveBeenCalledTimes(1);
    expect(FakeMediaRecorder.last!.state).toBe("inactive");
    expect(await handle.stop()).toMatchObject({ fileSizeBytes: 2 });
  });

  it("refusals and a missing capture API", async () => {
    const refusal = new DOMException("Permission denied", "NotAllowedError");
    media.getDisplayMedia.mockRejectedValueOnce(refusal);
    await expect(startBrowserRecorder()).rejects.toBe(refusal);
    media.restore();
    Object.defineProperty(navigator, "mediaDevices", { configurable: true, value: {} });
    await expect(startBrowserRecorder()).rejects.toThrow("Screen capture is not supported in this environment.");
    delete (navigator as unknown as Record<string, unknown>).mediaDevices;
    media = installMediaFakes();
  });
});

describe("native commands", () => {
  beforeEach(() => {
    bridge = installBridgeDouble();
  });

  it("permission and activity checks answer false when the command fails", async () => {
    bridge!.state.screenPermission = false;
    expect(await hasScreenPermission()).toBe(false);
    bridge!.on("check_screen_permission", () => {
      throw "probe failed";
    });
    bridge!.on("is_native_recording_active", () => {
      throw "poisoned lock: another task failed inside";
    });
    expect(await hasScreenPermission()).toBe(false);
    expect(await isNativeRecorderActive()).toBe(false);
    expect(bridge!.callsOf("is_native_recording_active")).toEqual([{}]);
  });

  it("starts with every argument, nulls for the missing ones", async () => {
    await startRecorder({});
    await stopNativeRecorder();
    await startRecorder({
      shiftId: "s1",
      serverRecordingId: "r1",
      startedAtMs: 1_700_000_000_000,
      recordingPreset: { width: 1920, height: 1080, fps: 10, crf: 23 },
      allowIdleRecording: true,
    });
    expect(bridge!.callsOf("start_native_recording")).toEqual([
      { shiftId: null, serverRecordingId: null, startedAtMs: null, preset: null, allowIdleRecording: false },
      {
        shiftId: "s1",
        serverRecordingId: "r1",
        startedAtMs: 1_700_000_000_000,
        preset: { width: 1920, height: 1080, fps: 10, crf: 23 },
        allowIdleRecording: true,
      },
    ]);
  });

  it.each([
    ["the native side holds a recording", true, null],
    ["no recording is held", false, "A recording is already in progress."],
  ])("a refused start when %s", async (_case, active, error) => {
    bridge!.state.recordingActive = active;
    bridge!.on("start_native_recording", () => {
      throw "A recording is already in progress.";
    });
    const started = startRecorder({});
    if (error) await expect(started).rejects.toThrow(error);
    else expect(typeof (await started).stop).toBe("function");
  });

  it("a failed activity check after a failed start reports the start's error", async () => {
    bridge!.on("start_native_recording", () => {
      throw "Screen capture failed. Ensure no other app is blocking desktop capture. Try closing exclusive fullscreen apps and record again.";
    });
    bridge!.on("is_native_recording_active", () => {
      throw "poisoned lock: another task failed inside";
    });
    await expect(startRecorder({})).rejects.toThrow(/^Screen capture failed/);
  });

  it.each([
    ["holds a recording by then", true],
    ["holds none", false],
  ])("a start answering after 95 s gives up at 90 s; the native side %s", async (_case, active) => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    let answer!: (path: string) => void;
    bridge!.on("start_native_recording", () => new Promise((resolve) => (answer = resolve)));
    const outcome = startRecorder({}).then(
      (handle) => ({ handle }),
      (error: Error) => ({ error: error.message }),
    );
    await vi.advanceTimersByTimeAsync(START_TIMEOUT_MS - 1);
    bridge!.state.recordingActive = active;
    expect(bridge!.callsOf("is_native_recording_active")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    const settled = await outcome;
    if (active) expect(settled).toHaveProperty("handle");
    else expect(settled).toEqual({ error: "Screen recording did not start in time. Try again." });
    answer("/tmp/quorvel-late.mkv");
    await vi.advanceTimersByTimeAsync(5_000);
    expect(bridge!.callsOf("is_native_recording_active")).toHaveLength(1);
  });

  it.each([
    [{}, { mimeType: "video/mp4", fileSizeBytes: undefined, segmentsAutoQueued: false, segmentsQueued: 0 }],
    [
      { mimeType: "", segmentsAutoQueued: null, segmentsQueued: null, fileSizeBytes: 7 },
      { mimeType: "video/mp4", fileSizeBytes: 7, segmentsAutoQueued: false, segmentsQueued: 0 },
    ],
    [
      { fileSizeBytes: 0, mimeType: "video/mp4", segmentsAutoQueued: true, segmentsQueued: 3 },
      { fileSizeBytes: 0, mimeType: "video/mp4", segmentsAutoQueued: true, segmentsQueued: 3 },
    ],
  ])("stop result %j", async (answer, expected) => {
    bridge!.on("stop_native_recording", () => answer);
    const result = await stopNativeRecorder();
    expect(result).toStrictEqual(expected);
    expect("path" in result).toBe(false);
  });

  it("a successful stop removes the keys, a failed one keeps them", async () => {
    storeRecordingStart(1_700_000_000_000);
    storeRecordingLimit(3600, "rec-1");
    await expect(stopNativeRecorder()).rejects.toThrow("No recording is in progress.");
    expect(storedKeys()).toEqual(["1700000000000", "rec-1", "3600"]);
    bridge!.state.recordingActive = true;
    await stopNativeRecorder();
    expect(storedKeys()).toEqual([null, null, null]);
  });
});

describe("recording keys", () => {
  it.each([
    [null, null],
    ["", null],
    ["soon", null],
    ["Infinity", null],
    ["1700000000123", 1_700_000_000_123],
  ])("start entry %j reads as %j", (text, expected) => {
    if (text !== null) sessionStorage.setItem("quorvel.recording.startedAt", text);
    expect(readRecordingStart()).toBe(expected);
  });

  it("ids are trimmed, blank ids and a missing limit read as null", () => {
    expect(readRecordingKeys()).toEqual({ maxRecordSeconds: null, sessionRecordingId: null });
    storeServerRecordingId("   ");
    expect(readRecordingKeys().sessionRecordingId).toBeNull();
    storeServerRecordingId("  rec-7 ");
    sessionStorage.setItem("quorvel.recording.maxSeconds", "x");
    expect(readRecordingKeys()).toEqual({ maxRecordSeconds: null, sessionRecordingId: "rec-7" });
  });

  it("a limit without an id removes the id; with one, writes it", () => {
    storeServerRecordingId("rec-1");
    storeRecordingLimit(3600);
    expect(storedKeys()).toEqual([null, null, "3600"]);
    storeRecordingLimit(90.5, "rec-2");
    expect(readRecordingKeys()).toEqual({ maxRecordSeconds: 90.5, sessionRecordingId: "rec-2" });
    storeRecordingStart(new Date(1_700_000_000_999.7));
    expect(sessionStorage.getItem("quorvel.recording.startedAt")).toBe("1700000000999");
    clearRecordingKeys();
    expect(storedKeys()).toEqual([null, null, null]);
  });
});

describe("toError", () => {
  it.each([
    ["native text", "No recording is in progress.", "No recording is in progress."],
    ["object", { code: 5, why: "x" }, '{"code":5,"why":"x"}'],
    ["number", 42, "42"],
  ])("%s", (_case, value, message) => {
    const error = toError(value);
    expect(error).toBeInstanceOf(Error);
    expect(error.message).toBe(message);
  });

  it("keeps an error as it is", () => {
    const error = new TypeError("t");
    expect(toError(error)).toBe(error);
  });
});
