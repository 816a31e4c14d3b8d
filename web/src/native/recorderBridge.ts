// The page's only road to the screen recorder: the four recording commands, the
// recording keys that let a remounted or reloaded screen take up a running native
// recording, and a browser recorder for runs outside the desktop shell.
import { invokeCommand, isDesktopShell } from "./bridge";
import type { ServerPreset } from "../api/types";

export { isDesktopShell };

export const START_TIMEOUT_MS = 90_000;
export const START_TIMEOUT_MESSAGE = "Screen recording did not start in time. Try again.";
const NO_SCREEN_CAPTURE = "Screen capture is not supported in this environment.";

export const RECORDING_START_KEY = "quorvel.recording.startedAt";
export const RECORDING_SESSION_KEY = "quorvel.recording.sessionId";
export const RECORDING_LIMIT_KEY = "quorvel.recording.maxSeconds";
/** The server id once more, in local storage: session storage does not outlive the
 * program, and a killed recording's server session must still be ended after a restart. */
export const OPEN_SERVER_RECORDING_KEY = "quorvel.recording.openSessionId";
/** The account whose session opened it: only that worker's session releases it later. */
export const OPEN_SERVER_RECORDING_OWNER_KEY = "quorvel.recording.openSessionOwner";

export type RecordingPreset = Pick<ServerPreset, "width" | "height" | "fps" | "crf">;

export interface RecorderStartOptions {
  shiftId?: string | null;
  serverRecordingId?: string | null;
  startedAtMs?: number | null;
  recordingPreset?: RecordingPreset | null;
  allowIdleRecording?: boolean;
}

/** What a native stop gives; `path` is present only when the native side sends one. */
export interface StopRecordingResult {
  path?: unknown;
  mimeType: string;
  fileSizeBytes: unknown;
  segmentsAutoQueued: boolean;
  segmentsQueued: number;
}

/** What a browser stop gives: the whole capture in one piece. */
export interface BrowserRecordingResult {
  blob: Blob;
  mimeType: "video/webm";
  fileSizeBytes: number;
}

export type RecorderStopResult = StopRecordingResult | BrowserRecordingResult;

export interface RecorderHandle {
  stop: () => Promise<RecorderStopResult>;
  /** Only on browser handles: the worker ended the share without `stop`. */
  onExternalStop?: (callback: () => void) => void;
}

export interface RecordingKeys {
  maxRecordSeconds: number | null;
  sessionRecordingId: string | null;
}

/** Native rejections are plain texts; every caller gets an Error with a message. */
export function toError(value: unknown): Error {
  if (value instanceof Error) return value;
  // A browser's refusal; not every engine derives it from Error.
  if (typeof DOMException !== "undefined" && value instanceof DOMException) return value as unknown as Error;
  if (typeof value === "string") return new Error(value);
  let text: string | undefined;
  try {
    text = JSON.stringify(value);
  } catch {
    text = undefined;
  }
  return new Error(text ?? String(value));
}

/** Gives up waiting after `ms`; the operation itself runs on and its late answer is dropped. */
export function withTimeout<T>(operation: Promise<T>, ms: number, message: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(message)), ms);
    operation.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (error: unknown) => {
        clearTimeout(timer);
        reject(error);
      },
    );
  });
}

export async function hasScreenPermission(): Promise<boolean> {
  if (!isDesktopShell()) return true;
  try {
    return (await invokeCommand<boolean>("check_screen_permission")) === true;
  } catch {
    return false;
  }
}

/**
 * Whether the start-up hand-over of a previous run's segments is still queueing them.
 * A failed query rejects: it does not say the hand-over is done.
 */
export async function isLeftoverRecoveryRunning(): Promise<boolean> {
  if (!isDesktopShell()) return false;
  return (await invokeCommand<boolean>("is_leftover_recovery_running")) === true;
}

/**
 * Ids of the jobs that the start-up hand-over queued and that no page has been told of;
 * the native side forgets them once it has answered. A failed query rejects.
 */
export async function takeRecoveredJobs(): Promise<string[]> {
  if (!isDesktopShell()) return [];
  const ids = await invokeCommand<unknown>("take_recovered_jobs");
  return Array.isArray(ids) ? ids.filter((id): id is string => typeof id === "string") : [];
}

export async function isNativeRecorderActive(): Promise<boolean> {
  if (!isDesktopShell()) return false;
  try {
    return (await invokeCommand<boolean>("is_native_recording_active")) === true;
  } catch {
    return false;
  }
}

/**
 * The worker the native recording was started under; null without a recording, or
 * when it was started with no worker known. A failed query rejects.
 */
export async function nativeRecordingOwner(): Promise<string | null> {
  if (!isDesktopShell()) return null;
  const answer = await invokeCommand<{ userId?: unknown } | null>("native_recording_owner");
  return answer && typeof answer.userId === "string" && answer.userId !== "" ? answer.userId : null;
}

function nativeHandle(): RecorderHandle {
  return { stop: stopNativeRecorder };
}

/** A handle for the recording the native side already holds. */
export function adoptedRecorderHandle(): RecorderHandle {
  return nativeHandle();
}

export async function startNativeRecorder(options: RecorderStartOptions = {}): Promise<RecorderHandle> {
  const started = invokeCommand<string>("start_native_recording", {
    shiftId: options.shiftId ?? null,
    serverRecordingId: options.serverRecordingId ?? null,
    startedAtMs: options.startedAtMs ?? null,
    preset: options.recordingPreset ?? null,
    allowIdleRecording: options.allowIdleRecording ?? false,
  });
  try {
    await withTimeout(started, START_TIMEOUT_MS, START_TIMEOUT_MESSAGE);
    return nativeHandle();
  } catch (failure) {
    const error = toError(failure);
    // A refused or late start still counts when the native side holds a recording now.
    if (await isNativeRecorderActive()) return nativeHandle();
    throw error;
  }
}

export async function stopNativeRecorder(): Promise<StopRecordingResult> {
  let answer: unknown;
  try {
    answer = await invokeCommand("stop_native_recording");
  } catch (failure) {
    throw toError(failure);
  }
  clearRecordingKeys();
  const raw = (answer && typeof answer === "object" ? answer : {}) as Record<string, unknown>;
  const result: StopRecordingResult = {
    mimeType: typeof raw.mimeType === "string" && raw.mimeType !== "" ? raw.mimeType : "video/mp4",
    fileSizeBytes: raw.fileSizeBytes,
    segmentsAutoQueued: (raw.segmentsAutoQueued as boolean | null | undefined) ?? false,
    segmentsQueued: (raw.segmentsQueued as number | null | undefined) ?? 0,
  };
  if ("path" in raw) result.path = raw.path;
  return result;
}

export async function startBrowserRecorder(): Promise<RecorderHandle> {
  const devices = typeof navigator === "undefined" ? undefined : navigator.mediaDevices;
  if (!devices || typeof devices.getDisplayMedia !== "function") throw new Error(NO_SCREEN_CAPTURE);
  const stream = await devices.getDisplayMedia({ video: { frameRate: 30 }, audio: false });

  let recorder: MediaRecorder;
  try {
    const vp9 = "video/webm;codecs=vp9";
    const mimeType = MediaRecorder.isTypeSupported(vp9) ? vp9 : "video/webm";
    recorder = new MediaRecorder(stream, { mimeType });
  } catch (error) {
    // Do not leave the share running when no recorder can take it.
    stream.getTracks().forEach((track) => track.stop());
    throw error;
  }

  const slices: Blob[] = [];
  let onExternal: (() => void) | null = null;
  let externalCalled = false;

  recorder.ondataavailable = (event: BlobEvent) => {
    if (event.data && event.data.size > 0) slices.push(event.data);
  };
  stream.getVideoTracks()[0]?.addEventListener("ended", () => {
    if (recorder.state !== "recording") return;
    recorder.stop();
    if (onExternal && !externalCalled) {
      externalCalled = true;
      onExternal();
    }
  });
  recorder.start(1000);

  const finish = (): BrowserRecordingResult => {
    stream.getTracks().forEach((track) => track.stop());
    const blob = new Blob(slices, { type: "video/webm" });
    return { blob, mimeType: "video/webm", fileSizeBytes: blob.size };
  };

  return {
    stop: () =>
      new Promise<BrowserRecordingResult>((resolve) => {
        if (recorder.state === "inactive") {
          resolve(finish());
          return;
        }
        recorder.addEventListener("stop", () => resolve(finish()), { once: true });
        recorder.stop();
      }),
    onExternalStop(callback) {
      onExternal = callback;
    },
  };
}

/** Inside the desktop shell the native recorder; outside, the browser's (options unused). */
export function startRecorder(options: RecorderStartOptions = {}): Promise<RecorderHandle> {
  return isDesktopShell() ? startNativeRecorder(options) : startBrowserRecorder();
}

// ---- recording keys ---------------------------------------------------------------

export function storeRecordingStart(at: number | Date): void {
  const ms = typeof at === "number" ? at : at.getTime();
  sessionStorage.setItem(RECORDING_START_KEY, String(Math.floor(ms)));
}

function storeOpenServerRecordingId(id: string | null): void {
  try {
    if (id) localStorage.setItem(OPEN_SERVER_RECORDING_KEY, JSON.stringify(id));
    else {
      localStorage.removeItem(OPEN_SERVER_RECORDING_KEY);
      localStorage.removeItem(OPEN_SERVER_RECORDING_OWNER_KEY);
    }
  } catch {
    // Without local storage only a restart's clean-up is lost.
  }
}

export function storeServerRecordingId(id: string): void {
  sessionStorage.setItem(RECORDING_SESSION_KEY, id);
  storeOpenServerRecordingId(id);
}

export function storeRecordingLimit(seconds: number, id?: string | null): void {
  sessionStorage.setItem(RECORDING_LIMIT_KEY, String(seconds));
  if (id) storeServerRecordingId(id);
  else {
    sessionStorage.removeItem(RECORDING_SESSION_KEY);
    storeOpenServerRecordingId(null);
  }
}

export function clearRecordingKeys(): void {
  sessionStorage.removeItem(RECORDING_START_KEY);
  sessionStorage.removeItem(RECORDING_SESSION_KEY);
  sessionStorage.removeItem(RECORDING_LIMIT_KEY);
  storeOpenServerRecordingId(null);
}

/**
 * The server id of a recording of an earlier run of the program: kept in local storage
 * while this run's session storage holds none. Null when there is none, and always
 * outside the desktop shell, where every tab shares local storage and the id may be
 * another tab's recording under way.
 */
export function readLeftoverServerRecordingId(): string | null {
  if (!isDesktopShell()) return null;
  if (sessionStorage.getItem(RECORDING_SESSION_KEY) != null) return null;
  try {
    const value: unknown = JSON.parse(localStorage.getItem(OPEN_SERVER_RECORDING_KEY) ?? "null");
    return typeof value === "string" && value.trim() !== "" ? value.trim() : null;
  } catch {
    return null;
  }
}

/** Notes the account of the recording whose server id was stored last. */
export function storeOpenServerRecordingOwner(userId: string): void {
  try {
    localStorage.setItem(OPEN_SERVER_RECORDING_OWNER_KEY, JSON.stringify(userId));
  } catch {
    // As for the id itself.
  }
}

/** The account whose session opened the server id stored last, or null when none was noted. */
export function readOpenServerRecordingOwner(): string | null {
  try {
    const value: unknown = JSON.parse(localStorage.getItem(OPEN_SERVER_RECORDING_OWNER_KEY) ?? "null");
    return typeof value === "string" && value !== "" ? value : null;
  } catch {
    return null;
  }
}

/** Forgets an earlier run's id once it is ended; a later start's id stays. */
export function forgetLeftoverServerRecordingId(id: string): void {
  if (readLeftoverServerRecordingId() === id) storeOpenServerRecordingId(null);
}

/** Server sessions still open after their recording ended, each with its worker. */
export const UNENDED_SESSIONS_KEY = "quorvel.recording.unendedSessions";

export interface UnendedSession {
  id: string;
  mode: "cancel" | "release";
  /** The account whose session opened it; "" when it cannot be read: never sent then. */
  userId: string;
  /** A killed recording's, released once the start-up hand-over is done. */
  afterRecovery?: boolean;
}

export function readUnendedSessions(): UnendedSession[] {
  let value: unknown;
  try {
    value = JSON.parse(localStorage.getItem(UNENDED_SESSIONS_KEY) ?? "[]");
  } catch {
    return [];
  }
  if (!Array.isArray(value)) return [];
  const entries: UnendedSession[] = [];
  for (const raw of value as unknown[]) {
    if (raw == null || typeof raw !== "object") continue;
    const entry = raw as Record<string, unknown>;
    if (typeof entry.id !== "string" || entry.id === "") continue;
    if (entry.mode !== "cancel" && entry.mode !== "release") continue;
    const read: UnendedSession = { id: entry.id, mode: entry.mode, userId: typeof entry.userId === "string" ? entry.userId : "" };
    if (entry.afterRecovery === true) read.afterRecovery = true;
    entries.push(read);
  }
  return entries;
}

export function writeUnendedSessions(entries: UnendedSession[]): void {
  try {
    if (entries.length === 0) localStorage.removeItem(UNENDED_SESSIONS_KEY);
    else localStorage.setItem(UNENDED_SESSIONS_KEY, JSON.stringify(entries));
  } catch {
    // Without local storage the end is not tried again.
  }
}

function readNumber(key: string): number | null {
  const text = sessionStorage.getItem(key);
  if (text == null || text.trim() === "") return null;
  const value = Number(text);
  return Number.isFinite(value) ? value : null;
}

export function readRecordingStart(): number | null {
  return readNumber(RECORDING_START_KEY);
}

export function readRecordingKeys(): RecordingKeys {
  const id = sessionStorage.getItem(RECORDING_SESSION_KEY)?.trim() ?? "";
  return { maxRecordSeconds: readNumber(RECORDING_LIMIT_KEY), sessionRecordingId: id === "" ? null : id };
}
