// The flows that begin and end a recording on the recorder screen. A recording has a
// native half (the capture) and a server half (the back end's recording session); every
// flow keeps the two paired, so each end of a recording closes its server session.
// Plain TypeScript: the screen's state, the native side, the back end and the clock
// come in as ports, so the hook that holds them stays a thin adapter.
import {
  isApiError,
  type endServerSession,
  type loadRecordingPreset,
  type SessionEndMode,
  type startServerSession,
} from "../api/backendClient";
import type { AccountModel, ServerPreset } from "../api/types";
import type { AccountLoad, RefreshOptions } from "../account/useAccount";
import type { CachedPreset } from "../cache/caches";
import { toLocalTimestamp } from "../lib/formatLocalTimestamp";
import {
  toError,
  type RecorderHandle,
  type RecorderStartOptions,
  type RecorderStopResult,
  type RecordingKeys,
} from "../native/recorderBridge";
import type { UploadJob } from "../native/uploadBridge";
import { isFlexible } from "../rules/shiftRules";
import type { StoredSession } from "../session/types";
import { createKeptSessions, type EndOutcome, type KeptSession, type KeptSessions } from "./keptSessions";

export const DEFAULT_PERMISSION_HINT = "Grant screen capture permission in system settings";
export const STOP_WAIT_LIMIT_MS = 8_000;
const STOP_WAIT_STEP_MS = 100;
export { RECOVERY_POLL_MS } from "./keptSessions";

/** What leads the notes of a recording that ended without the worker's Stop. */
export const UNEXPECTED_STOP_REASON = "Recording stopped unexpectedly.";
export const LIMIT_STOP_REASON = "Recording limit reached for this shift.";
export const SHIFT_END_STOP_REASON = "Shift ended.";

/** What an idle stop whose finish failed says after its reason; the native stop's own answer reads the same. */
const keptForNextStart = (queued: number) =>
  queued > 0
    ? `${queued === 1 ? "1 part was" : `${queued} parts were`} saved and queued for upload; the rest is kept on this computer and will be queued the next time Quorvel starts.`
    : "It is kept on this computer and will be queued for upload the next time Quorvel starts.";

export interface IdleStopPayload {
  reason?: string;
  segmentsQueued?: number | null;
  error?: string;
}

export interface PresetChoice {
  preset: ServerPreset;
  quality: unknown;
  allowIdleRecording: boolean;
  version: unknown;
  session: StoredSession;
}

/** The screen's account: read when a flow begins, not when the flows are made. */
export interface AccountPort {
  session: () => StoredSession;
  me: () => AccountModel | null;
  refresh: (options?: RefreshOptions) => Promise<AccountLoad>;
  onSessionUpdate: (session: StoredSession) => void;
}

/** What the screen shows; the two reads give the current values between redraws. */
export interface ScreenPort {
  setIsRecording: (value: boolean) => void;
  setRecordingStartMs: (value: number | null) => void;
  setStatusNote: (value: string) => void;
  setHasPermission: (value: boolean) => void;
  setPermissionHint: (value: string) => void;
  setPendingCount: (value: number) => void;
  setIsStarting: (value: boolean) => void;
  /** A stop is under way: from the press until the native side has answered and its note is shown. */
  setIsStopping?: (value: boolean) => void;
  setLimitSeconds: (value: number | null) => void;
  isRecording: () => boolean;
  isStarting: () => boolean;
}

/** The capture, the upload queue's count and the platform's permission hint. */
export interface NativePort {
  isNativeRecorderActive: () => Promise<boolean>;
  startRecorder: (options: RecorderStartOptions) => Promise<RecorderHandle>;
  adoptedRecorderHandle: () => RecorderHandle;
  pendingUploadCount: () => Promise<number>;
  /** The queue's jobs, completed ones left out. */
  listUploadJobs?: () => Promise<UploadJob[]>;
  /** Ids of the jobs the start-up hand-over queued that no page has been told of yet; asking tells. */
  takeRecoveredJobs?: () => Promise<string[]>;
  /** Whether segments queued now upload by themselves (else they wait for "Upload now"). */
  autoUpload?: () => Promise<boolean>;
  screenPermissionHint: () => Promise<string>;
  /** The start-up hand-over of an earlier run's segments is under way. */
  isLeftoverRecoveryRunning?: () => Promise<boolean>;
  /** The worker whose session the running native recording was started under, when known. */
  recordingOwner?: () => Promise<string | null>;
}

/** The recording's keys, which outlive a reload of the page. */
export interface KeysPort {
  read: () => RecordingKeys;
  readStart: () => number | null;
  storeStart: (at: number) => void;
  storeServerRecordingId: (id: string) => void;
  storeLimit: (seconds: number, id: string) => void;
  clear: () => void;
  /** An earlier run's server id that no stop of this run has ended. */
  readLeftover?: () => string | null;
  forgetLeftover?: (id: string) => void;
  /** The account whose session opened the server id stored last; null when not known. */
  storeOwner?: (userId: string) => void;
  readOwner?: () => string | null;
}

export interface BackendPort {
  startServerSession: typeof startServerSession;
  endServerSession: typeof endServerSession;
  loadRecordingPreset: typeof loadRecordingPreset;
}

export interface PresetCachePort {
  read: (profileId: string) => CachedPreset | null;
  store: (record: CachedPreset) => void;
}

export interface ClockPort {
  now: () => number;
  sleep: (ms: number) => Promise<void>;
}

export interface FlowPorts {
  account: AccountPort;
  screen: ScreenPort;
  native: NativePort;
  keys: KeysPort;
  backend: BackendPort;
  presets: PresetCachePort;
  clock: ClockPort;
  /** The kept server sessions of every screen; by default this flows' own. */
  kept?: KeptSessions;
}

const ignore = () => undefined;

function isNativeStopResult(result: RecorderStopResult): result is Extract<RecorderStopResult, { segmentsAutoQueued: boolean }> {
  return "segmentsAutoQueued" in result;
}

/** Messages that point at missing screen-capture permission. */
export function namesScreenPermission(message: string): boolean {
  const lower = message.toLowerCase();
  return lower.includes("screen recording") || lower.includes("permission");
}

/** The shift-ended rule: stop unless one of the four reasons to keep recording holds. */
export function shiftEndedStopsRecording(model: AccountModel): boolean {
  const shift = model.shift;
  const keeps =
    shift?.activeShift?.isAnytime === true ||
    (shift?.unscheduledAllowed === true && !shift?.hasShiftToday) ||
    model.quota?.allowsOvertime === true ||
    shift?.canRecordNow === true;
  return !keeps;
}

/** What the start and stop flows share between redraws; only the flows change it. */
interface FlowState {
  /** The native recording, once started or taken up. */
  handle: RecorderHandle | null;
  /** The back end's recording session paired with it, and the worker whose session opened it. */
  serverRecordingId: string | null;
  serverOwner: string | null;
  stopping: boolean;
  /** The start that owns the screen, from its first step on (also the waits before
   * `isStarting` is set); a start whose recording was taken up lets go of the screen. */
  start: object | null;
  /** Raised by every stop, so a start that a stop overtook does not mark a recording again. */
  stops: number;
  /** Why the last recording ended when the worker did not stop it. It leads every later
   * note about that recording and its uploads, so no upload's note hides it; the next
   * recording or any other note ends it. */
  reason: string | null;
  /** Start of the recording on the screen (null when not known), for the jobs it queues. */
  startedAt: number | null;
  /** The uploads the note line speaks of; null when it speaks of none. */
  subject: NoteSubject | null;
  /** Raised by every note, so that a late answer never replaces a newer note. */
  notes: number;
}

/** What an upload note is about, so that it goes once they are done: the jobs a recording
 * queued (created since its start; every listed job when the start is not known), the
 * jobs of the given ids, or the whole queue. */
type NoteSubject = { since: number | null } | { ids: string[] } | "queue";

function speaksOf(subject: NoteSubject, job: UploadJob): boolean {
  if (subject === "queue") return true;
  if ("ids" in subject) return subject.ids.includes(job.id);
  const created = typeof job.createdAt === "string" && job.createdAt !== "" ? Number(job.createdAt) : NaN;
  // A job of unknown age may be the recording's: the note stays rather than claim it done.
  return subject.since === null || !Number.isFinite(created) || created >= subject.since;
}

/** Whether every job the subject speaks of has left the queue; not when the list is unknown. */
function allUploaded(subject: NoteSubject, jobs: UploadJob[] | null): boolean {
  return jobs !== null && !jobs.some((job) => speaksOf(subject, job));
}

/** What follows a stop once the next start may go ahead. */
type AfterStop = () => Promise<void> | void;

export type RecordingFlows = ReturnType<typeof createRecordingFlows>;

export function createRecordingFlows({ account, screen, native, keys, backend, presets, clock, kept: shared }: FlowPorts) {
  const kept = shared ?? keptInMemory(backend.endServerSession, clock.sleep);
  const flow: FlowState = {
    handle: null,
    serverRecordingId: null,
    serverOwner: null,
    stopping: false,
    start: null,
    stops: 0,
    reason: null,
    startedAt: null,
    subject: null,
    notes: 0,
  };

  /** Every note goes through here; `subject`: the uploads it speaks of. */
  const setNote = (text: string, subject: NoteSubject | null = null) => {
    flow.notes++;
    flow.subject = subject;
    screen.setStatusNote(text);
  };

  /** A note about the last recording or its uploads, after the reason it ended for. */
  const say = (text: string, subject: NoteSubject | null = null) =>
    setNote(flow.reason ? `${flow.reason} ${text}` : text, subject);

  /** Any other note: it tells of something new, so the last recording's reason goes. */
  const showNote = (text: string) => {
    flow.reason = null;
    setNote(text);
  };

  /** Upload notes wait while a recording runs, starts or stops: its own notes stand. */
  const uploadNotesWait = () => screen.isRecording() || screen.isStarting() || flow.stopping;

  const uploadProgress = (job: UploadJob) => {
    if (uploadNotesWait()) return;
    say(`Uploading… ${Math.round(Number(job.percent))}%`, { ids: [job.id] });
  };

  const uploadFailed = (jobId: string, error: string) => {
    if (uploadNotesWait()) return;
    say(`Upload failed: ${error}`, { ids: [jobId] });
  };

  const listJobs = async (): Promise<UploadJob[] | null> => {
    try {
      return (await native.listUploadJobs?.()) ?? null;
    } catch {
      return null;
    }
  };

  /** What is said of uploads that are done: "Upload completed." only once nothing is left. */
  const sayUploaded = (left: number | null) => {
    if (left === 0) say("Upload completed.", "queue");
    else say("Saved to Drive.");
  };

  /** A note about jobs just queued: `waiting` while any of them is still in the queue. */
  const sayQueued = (left: number | null, jobs: UploadJob[] | null, subject: NoteSubject, waiting: string) => {
    if (allUploaded(subject, jobs)) sayUploaded(left);
    else say(waiting, subject);
  };

  /** An upload has finished: a note about uploads that are all done now goes. */
  const uploadCompleted = async () => {
    if (uploadNotesWait()) return;
    const asked = flow.notes;
    const [left, jobs] = await Promise.all([askPendingCount(), listJobs()]);
    if (asked !== flow.notes || uploadNotesWait()) return;
    if (left === 0) sayUploaded(left);
    else if (flow.subject !== null && allUploaded(flow.subject, jobs)) sayUploaded(left);
  };

  /** Asked only after a stop; a failed answer leaves the default, which uploads. */
  const uploadsByThemselves = async () => {
    try {
      return (await native.autoUpload?.()) !== false;
    } catch {
      return true;
    }
  };

  const handUp = (used: StoredSession, sent: StoredSession) => {
    if (used.accessToken !== sent.accessToken) account.onSessionUpdate(used);
  };

  const refreshSilently = () => {
    account.refresh({ silent: true }).catch(ignore);
  };

  /** Gives the count it showed, or null when the native side did not answer. */
  const askPendingCount = async (): Promise<number | null> => {
    try {
      const count = await native.pendingUploadCount();
      screen.setPendingCount(count);
      // "Upload completed." holds only while nothing is left.
      if (count > 0 && flow.subject === "queue") setNote(flow.reason ?? "");
      return count;
    } catch {
      // The badge keeps its last count.
      return null;
    }
  };

  /** Whether the screen this flow belongs to is gone: its waits end and send nothing. */
  let gone = false;

  const heard = (sent: StoredSession, id: string, mode: SessionEndMode, outcome: EndOutcome, label = `releaseServerSession(${mode})`) => {
    if (outcome.failure !== undefined) console.error(`[recorder] ${label} failed for ${id}:`, outcome.failure);
    else if (outcome.ended) handUp(outcome.used, sent);
  };

  /** Ends a server session under its own worker (`owner`, by default the flow's); one that
   * is another worker's, or may end later, is kept. Gives the session the call ended
   * with: the flow's, or the one a 401 renewed it to. */
  const releaseServerSession = async (flowSession: StoredSession, id: string, mode: SessionEndMode, owner?: string | null) => {
    const outcome = await kept.end(flowSession, id, mode, owner === undefined ? flowSession.userId : (owner ?? ""));
    heard(flowSession, id, mode, outcome);
    return outcome.used;
  };

  /** Lets go of the screen's start: at the start's own end, or when its recording was taken up. */
  const letGoOfStart = () => {
    flow.start = null;
    screen.setIsStarting(false);
  };

  const adoptRunningRecording = (atMount = false) => {
    const stored = keys.readStart();
    const held = keys.read();
    const t = stored ?? clock.now();
    screen.setLimitSeconds(held.maxRecordSeconds);
    flow.serverRecordingId = held.sessionRecordingId;
    flow.serverOwner = keys.readOwner?.() ?? null;
    flow.handle = native.adoptedRecorderHandle();
    flow.reason = null;
    flow.startedAt = stored;
    screen.setRecordingStartMs(t);
    screen.setIsRecording(true);
    if (!atMount) {
      letGoOfStart();
      setNote("");
    }
  };

  /** The worker the running native recording belongs to, or null when nobody can tell. */
  const runningOwner = async (): Promise<string | null> => {
    let owner: string | null;
    try {
      owner = (await native.recordingOwner?.()) ?? null;
    } catch {
      owner = null;
    }
    return owner || keys.readOwner?.() || null;
  };

  /**
   * A recording the native side holds: taken up when it is this worker's (or nobody can
   * tell whose); another worker's is stopped and saved under that worker, never shown
   * as this one's, and its server session kept for that worker. Gives whether it was
   * taken up.
   */
  const takeUpRunningRecording = async (atMount = false): Promise<boolean> => {
    const owner = await runningOwner();
    if (owner === null || owner === account.session().userId) {
      adoptRunningRecording(atMount);
      return true;
    }
    await handOver(owner);
    return false;
  };

  const handOver = (owner: string) =>
    runStop(async () => {
      const id = keys.read().sessionRecordingId;
      keys.clear();
      let mode: SessionEndMode = "release";
      try {
        const result = await native.adoptedRecorderHandle().stop();
        if (isNativeStopResult(result) && result.segmentsAutoQueued && !result.segmentsQueued) mode = "cancel";
      } catch {
        // What the native side could not finish it keeps for its next start.
      }
      if (id) kept.keep({ id, mode, userId: owner });
    }, null);

  const waitForPreviousStop = async (limitMs = STOP_WAIT_LIMIT_MS) => {
    let waited = 0;
    while (flow.stopping && waited < limitMs) {
      await clock.sleep(STOP_WAIT_STEP_MS);
      waited += STOP_WAIT_STEP_MS;
    }
    return !flow.stopping;
  };

  const loadPresetForStart = async (flowSession: StoredSession, screenModel: AccountModel): Promise<PresetChoice> => {
    try {
      const loaded = await backend.loadRecordingPreset(flowSession);
      return {
        preset: loaded.preset,
        quality: loaded.quality,
        allowIdleRecording: loaded.allowIdleRecording,
        version: loaded.version,
        session: loaded.session,
      };
    } catch (failure) {
      if (isApiError(failure, 401)) throw failure;
      const cached = presets.read(screenModel.profileId);
      if (cached?.preset) {
        return {
          preset: cached.preset,
          quality: cached.quality,
          allowIdleRecording: cached.allowIdleRecording === true,
          version: cached.version,
          session: flowSession,
        };
      }
      return {
        preset: screenModel.recordingPreset,
        quality: screenModel.recordingQuality,
        allowIdleRecording: false,
        version: null,
        session: flowSession,
      };
    }
  };

  const runStart = async () => {
    // The screen's session when the flow began; a renewal by one of the flow's own
    // calls replaces it for the later calls, as a refresh token may serve only once.
    let flowSession = account.session();
    const renewed = (used: StoredSession) => {
      handUp(used, flowSession);
      flowSession = used;
    };
    const screenModel = account.me();

    if (flow.stopping) {
      setNote("Finishing the previous recording…");
      if (!(await waitForPreviousStop())) {
        setNote("Still finishing the previous recording. Try again in a moment.");
        return;
      }
    }
    if ((await native.isNativeRecorderActive()) && (await takeUpRunningRecording())) return;
    takeLeftover();
    const begunWith = flowSession;
    const leftOver = keys.read().sessionRecordingId;
    if (leftOver) flowSession = await releaseServerSession(flowSession, leftOver, "cancel", keys.readOwner?.() ?? null);

    screen.setIsStarting(true);
    setNote("Starting recording…");
    const stopsBefore = flow.stops;
    let serverId: string | null = null;
    try {
      // The account load goes with the account hook's session unless the cancel renewed it.
      const { me: fresh, session: refreshedWith } = await account.refresh({
        silent: true,
        session: flowSession === begunWith ? undefined : flowSession,
      });
      // The account hook has handed a renewal of its own up already.
      flowSession = refreshedWith;
      if (fresh.recordingAllowed !== true) {
        setNote(fresh.recordingMessage ?? "Recording is unavailable.");
        return;
      }
      const sessionStartTime = new Date(clock.now());
      const sentShiftId = fresh.shift?.activeShift?.id ?? null;
      if (sentShiftId == null && fresh.shift?.unscheduledAllowed !== true) {
        setNote("No active shift for recording.");
        return;
      }
      const answer = await backend.startServerSession(flowSession, {
        shiftId: sentShiftId,
        startedAt: toLocalTimestamp(sessionStartTime),
      });
      const shiftId = answer.shiftId;
      if (shiftId == null) {
        renewed(answer.session);
        await releaseServerSession(flowSession, answer.recordingId, "cancel");
        setNote("No active shift for recording.");
        return;
      }
      serverId = answer.recordingId;
      flow.serverRecordingId = serverId;
      flow.serverOwner = flowSession.userId;
      keys.storeServerRecordingId(serverId);
      keys.storeOwner?.(flowSession.userId ?? "");
      renewed(answer.session);

      const flexible = isFlexible(fresh.shift, answer.quota);
      const limit = answer.maxRecordSeconds;
      if (!flexible && (limit == null || !(limit > 0))) {
        await releaseServerSession(flowSession, serverId, "cancel");
        serverId = null;
        flow.serverRecordingId = null;
        keys.clear();
        setNote("Shift recording limit reached.");
        return;
      }

      const choice = await loadPresetForStart(flowSession, screenModel ?? fresh);
      renewed(choice.session);
      presets.store({
        profileId: fresh.profileId,
        quality: choice.quality,
        preset: choice.preset,
        allowIdleRecording: choice.allowIdleRecording,
        version: choice.version,
        cachedAt: clock.now(),
      });

      const t = clock.now();
      keys.storeStart(t);
      keys.storeServerRecordingId(serverId);

      const { width, height, fps, crf } = choice.preset;
      const handle = await native.startRecorder({
        shiftId,
        serverRecordingId: serverId,
        startedAtMs: t,
        recordingPreset: { width, height, fps, crf },
        allowIdleRecording: choice.allowIdleRecording,
      });
      if (flow.stops !== stopsBefore) return; // taken up and stopped meanwhile
      flow.handle = handle;
      handle.onExternalStop?.(() => {
        void stopRecording();
      });

      screen.setLimitSeconds(flexible ? (answer.quota?.remainingSeconds ?? null) : limit);
      keys.storeStart(t);
      keys.storeServerRecordingId(serverId);
      if (!flexible) keys.storeLimit(limit as number, serverId);
      flow.startedAt = t;
      screen.setRecordingStartMs(t);
      screen.setIsRecording(true);
      setNote("");
    } catch (failure) {
      // Taken up and stopped meanwhile: that stop closed the server session and the
      // keys may already belong to a later start.
      if (flow.stops !== stopsBefore) return;
      const held = await native.isNativeRecorderActive();
      if (flow.stops !== stopsBefore) return;
      if (held && (await takeUpRunningRecording())) return;
      if (serverId) {
        await releaseServerSession(flowSession, serverId, "cancel");
        flow.serverRecordingId = null;
        keys.clear();
      }
      const message = toError(failure).message;
      setNote(message);
      if (namesScreenPermission(message)) {
        screen.setHasPermission(false);
        native.screenPermissionHint().then(screen.setPermissionHint, ignore);
      }
    }
  };

  const startRecording = async () => {
    if (flow.start) return;
    const token = {};
    flow.start = token;
    flow.reason = null;
    try {
      await runStart();
    } finally {
      // A start that was taken up has no say over a later start's state.
      if (flow.start === token) letGoOfStart();
    }
  };

  /** Runs one stop, none while another is under way; a start waits until `end` is through.
   * `reason`: why the recording ended when the worker did not stop it. */
  const runStop = async (end: (flowSession: StoredSession) => Promise<AfterStop | void>, reason: string | null) => {
    if (flow.stopping) return;
    flow.stopping = true;
    flow.stops++;
    flow.reason = reason;
    showStopping(1);
    const flowSession = account.session();
    try {
      let after: AfterStop | void;
      try {
        after = await end(flowSession);
      } finally {
        flow.stopping = false;
      }
      await after?.();
    } finally {
      showStopping(-1);
    }
  };

  /** The screen shows a stop under way from its start until its note is there; an idle
   * stop may begin while the last stop's note is still being worked out. */
  let stopsShown = 0;
  const showStopping = (change: 1 | -1) => {
    stopsShown += change;
    screen.setIsStopping?.(stopsShown > 0);
  };

  /** Ends the recording on the screen and in the keys, and gives what its end must close. */
  const takeRecording = () => {
    const taken = { handle: flow.handle, id: flow.serverRecordingId, owner: flow.serverOwner, since: flow.startedAt };
    flow.handle = null;
    flow.startedAt = null;
    flow.serverRecordingId = null;
    flow.serverOwner = null;
    screen.setLimitSeconds(null);
    screen.setIsRecording(false);
    screen.setRecordingStartMs(null);
    keys.clear();
    return taken;
  };

  /** `reason`: why the recording ends when the worker did not stop it, for its notes to tell. */
  const stopRecording = (reason: string | null = null) =>
    runStop(async (flowSession) => {
      const { handle, id, owner, since } = takeRecording();
      // The server session's end runs beside the rest: the note tells what happened to
      // the recording as soon as the native side has said so.
      const release = (mode: SessionEndMode) => {
        if (id) void releaseServerSession(flowSession, id, mode, owner ?? flowSession.userId);
      };

      if (!handle) {
        release("cancel");
        return;
      }

      // Finishing the capture may take up to a minute; a stop of the worker's own says it is
      // under way, an automatic one has said why already.
      if (reason === null) say("Stopping recording…");
      let result: RecorderStopResult;
      try {
        result = await handle.stop();
      } catch (failure) {
        release("release");
        return () => say(toError(failure).message);
      }

      if (!isNativeStopResult(result) || !result.segmentsAutoQueued) {
        release("cancel");
        return () => say("Recording was empty. Try again.");
      }
      if (!result.segmentsQueued) {
        release("cancel");
        return () => {
          say("Nothing was saved — the recording was too short or capture failed.");
          refreshSilently();
        };
      }
      release("release");
      return async () => {
        // Its uploads may have finished while the capture was being finished.
        const [left, jobs, uploading] = await Promise.all([askPendingCount(), listJobs(), uploadsByThemselves()]);
        const waiting = uploading ? "Recording saved — uploading in the background." : "Recording saved — ready to upload.";
        sayQueued(left, jobs, { since }, waiting);
        refreshSilently();
      };
    }, reason);

  const idleReason = (payload: IdleStopPayload | null | undefined) =>
    payload?.reason === "screen_locked"
      ? "Recording stopped — screen was locked (idle)."
      : "Recording stopped — display turned off (idle).";

  const handleIdleStop = (payload: IdleStopPayload | null | undefined) =>
    runStop(async (flowSession) => {
      const { id, owner, since } = takeRecording();

      const n = payload?.segmentsQueued ?? 0;
      // A failed finish keeps what it could not queue for the next start,
      // which hands it over as part of this recording.
      const keptNatively = typeof payload?.error === "string";
      if (id) {
        const mode = n > 0 || keptNatively ? "release" : "cancel";
        const outcome = await kept.end(flowSession, id, mode, owner ?? flowSession.userId);
        heard(flowSession, id, mode, outcome, "idle session end");
      }
      const [left, jobs, uploading] = await Promise.all([askPendingCount(), listJobs(), uploadsByThemselves()]);
      if (keptNatively) say(keptForNextStart(n));
      else if (n === 0) say("Nothing was captured.");
      else sayQueued(left, jobs, { since }, uploading ? "Saved and queued for upload." : "Saved — ready to upload.");
    }, idleReason(payload));

  /** Says once that the start-up hand-over queued an earlier run's recording: asked at mount
   * and whenever a segment is queued, as the hand-over announces each one; the native side
   * forgets what it has told. Waits, untold, while a recording has the note line. */
  const tellRecovered = async () => {
    if (uploadNotesWait() || !native.takeRecoveredJobs) return;
    let ids: string[];
    try {
      ids = await native.takeRecoveredJobs();
    } catch {
      return;
    }
    if (ids.length === 0) return;
    const [, jobs] = await Promise.all([askPendingCount(), listJobs()]);
    flow.reason = null;
    const subject = { ids };
    if (allUploaded(subject, jobs)) {
      say("Earlier recording recovered — saved to Drive.");
      return;
    }
    const waiting = jobs?.filter((job) => ids.includes(job.id)) ?? [];
    const ready = waiting.length > 0 && waiting.every((job) => job.status === "ready");
    say(ready ? "Earlier recording recovered — ready to upload." : "Earlier recording recovered — uploading in the background.", subject);
  };

  /** Whether the hand-over is known to be done; a failed query is not. */
  const recoveryDone = async () => {
    try {
      return !(await native.isLeftoverRecoveryRunning?.());
    } catch {
      return false;
    }
  };

  /** An earlier run's recording, killed before its stop: its segments are handed over at
   * start-up and registered under its server id, so it is kept for its worker, to be
   * released once they are queued. */
  const takeLeftover = () => {
    const id = keys.readLeftover?.() ?? null;
    if (!id) return;
    kept.keep({ id, mode: "release", userId: keys.readOwner?.() ?? "", afterRecovery: true });
    keys.forgetLeftover?.(id);
  };

  /** Ends this worker's kept server sessions, each with the screen's session when it is sent. */
  const releaseKept = () =>
    kept.releaseFor(
      () => account.session(),
      () => !gone,
      (id, outcome) => heard(outcome.sent, id, outcome.mode, outcome),
      recoveryDone,
    );

  const releaseStaleServerSession = async () => {
    takeLeftover();
    void releaseKept();
    // A start in progress, a running recording or a stop owns the id in the keys.
    const busy = () => flow.start || screen.isRecording() || flow.stopping;
    if (busy()) return;
    if (await native.isNativeRecorderActive()) return;
    if (busy()) return;
    const id = keys.read().sessionRecordingId;
    if (!id) return;
    await releaseServerSession(account.session(), id, "release", keys.readOwner?.() ?? null);
    keys.clear();
  };

  /** The focus and visibility checks for a recording the native side holds. */
  const checkNativeWhileIdle = async () => {
    if (screen.isRecording() || screen.isStarting() || flow.stopping) return;
    if ((await native.isNativeRecorderActive()) && !screen.isRecording() && !flow.stopping) await takeUpRunningRecording();
  };

  const checkNativeWhileStarting = async () => {
    if (!screen.isStarting()) return;
    if ((await native.isNativeRecorderActive()) && screen.isStarting()) adoptRunningRecording();
  };


  return {
    /** The screen is shown (again), or has gone: a gone screen's waits send nothing. */
    setPresent: (present: boolean) => {
      gone = !present;
    },
    startRecording,
    stopRecording,
    handleIdleStop,
    adoptRunningRecording,
    takeUpRunningRecording,
    waitForPreviousStop,
    releaseServerSession,
    loadPresetForStart,
    releaseStaleServerSession,
    checkNativeWhileIdle,
    checkNativeWhileStarting,
    askPendingCount,
    showNote,
    uploadProgress,
    uploadFailed,
    uploadCompleted,
    tellRecovered,
    refreshAccount: refreshSilently,
    /** The account model the screen shows now. */
    model: () => account.me(),
    isStopping: () => flow.stopping,
  };
}

/** Kept server sessions of one flows object alone, for flows made without the page's. */
function keptInMemory(end: typeof endServerSession, sleep: (ms: number) => Promise<void>): KeptSessions {
  let entries: KeptSession[] = [];
  return createKeptSessions({
    read: () => entries,
    write: (next) => {
      entries = next;
    },
    endServerSession: end,
    sleep,
  });
}
