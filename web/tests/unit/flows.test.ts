// The recording flows on their own, through fake ports: when a stop lets the next start
// go ahead, which the screen's tests do not reach.
import { describe, expect, it } from "vitest";
import type { AccountModel } from "../../src/api/types";
import type { RecordingKeys, RecorderStopResult } from "../../src/native/recorderBridge";
import { createRecordingFlows, type FlowPorts } from "../../src/recording/flows";
import type { StoredSession } from "../../src/session/types";

const SESSION = { accessToken: "acc-1", refreshToken: "ref-1" } as StoredSession;
const ANYTIME = {
  profileId: "p1",
  recordingAllowed: true,
  recordingPreset: { width: 1600, height: 900, fps: 8, crf: 26 },
  recordingQuality: "high",
  shift: { activeShift: { id: "shift-1", isAnytime: true } },
  quota: { remainingSeconds: 1800, allowsOvertime: false },
} as unknown as AccountModel;

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((done) => (resolve = done));
  return { promise, resolve };
}

/** Ports whose upload count answers only when the test says so. */
function fakePorts(stopResult: RecorderStopResult) {
  const shown = { note: "", isRecording: false, isStarting: false, pendingCount: 0 };
  let keys: RecordingKeys = { maxRecordSeconds: null, sessionRecordingId: null };
  const counts: Array<(count: number) => void> = [];
  const ports: FlowPorts = {
    account: {
      session: () => SESSION,
      me: () => ANYTIME,
      refresh: async () => ({ me: ANYTIME, session: SESSION }),
      onSessionUpdate: () => undefined,
    },
    screen: {
      setIsRecording: (value) => (shown.isRecording = value),
      setRecordingStartMs: () => undefined,
      setStatusNote: (value) => (shown.note = value),
      setHasPermission: () => undefined,
      setPermissionHint: () => undefined,
      setPendingCount: (value) => (shown.pendingCount = value),
      setIsStarting: (value) => (shown.isStarting = value),
      setLimitSeconds: () => undefined,
      isRecording: () => shown.isRecording,
      isStarting: () => shown.isStarting,
    },
    native: {
      isNativeRecorderActive: async () => false,
      startRecorder: async () => ({ stop: async () => stopResult }),
      adoptedRecorderHandle: () => ({ stop: async () => stopResult }),
      pendingUploadCount: () => {
        const count = deferred<number>();
        counts.push(count.resolve);
        return count.promise;
      },
      screenPermissionHint: async () => "",
    },
    keys: {
      read: () => keys,
      readStart: () => null,
      storeStart: () => undefined,
      storeServerRecordingId: (id) => (keys = { ...keys, sessionRecordingId: id }),
      storeLimit: (seconds) => (keys = { ...keys, maxRecordSeconds: seconds }),
      clear: () => (keys = { maxRecordSeconds: null, sessionRecordingId: null }),
    },
    backend: {
      startServerSession: async (session) => ({
        recordingId: "rec-1",
        shiftId: "shift-1",
        maxRecordSeconds: null,
        quota: ANYTIME.quota,
        session,
      }),
      endServerSession: async (session) => ({ session }),
      loadRecordingPreset: async () => {
        throw new Error("offline");
      },
    },
    presets: { read: () => null, store: () => undefined },
    clock: { now: () => 0, sleep: async () => undefined },
  };
  return { ports, shown, counts };
}

const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

describe("a stop and the next start", () => {
  it.each([
    {
      name: "a stop that saved segments lets a start go ahead once the session is released, before counting uploads",
      stop: "stopRecording",
      underWay: false,
      finalNote: "Recording saved — uploading in the background.",
    },
    {
      name: "an idle stop holds a start until it has counted the uploads and written its note",
      stop: "handleIdleStop",
      underWay: true,
      finalNote: "Recording stopped — display turned off (idle). Saved and queued for upload.",
    },
  ] as const)("$name", async ({ stop, underWay, finalNote }) => {
    const { ports, shown, counts } = fakePorts({ segmentsAutoQueued: true, segmentsQueued: 2 } as RecorderStopResult);
    const flows = createRecordingFlows(ports);
    await flows.startRecording();
    expect(shown).toMatchObject({ isRecording: true, isStarting: false });

    const stopped = stop === "stopRecording" ? flows.stopRecording() : flows.handleIdleStop({ segmentsQueued: 2 });
    while (counts.length === 0) await settle();
    expect(shown.isRecording).toBe(false);
    expect(flows.isStopping()).toBe(underWay);

    counts[0](2);
    await stopped;
    expect(flows.isStopping()).toBe(false);
    expect(shown).toMatchObject({ note: finalNote, pendingCount: 2 });
  });
});
