// The flows that begin and end a recording on the recorder screen. A recording has a
// native half (the capture) and a server half (the back end's recording session); every
// flow keeps the two paired, so each end of a recording closes its server session.
import { useCallback, useRef, useState, type MutableRefObject } from "react";
import { endServerSession, isApiError, loadRecordingPreset, startServerSession, type SessionEndMode } from "../api/backendClient";
import type { AccountModel, ServerPreset } from "../api/types";
import type { AccountLoad, RefreshOptions } from "../account/useAccount";
import { cachePreset, readCachedPreset } from "../cache/caches";
import { screenPermissionHint } from "../components/reminders";
import { toLocalTimestamp } from "../lib/formatLocalTimestamp";
import {
  adoptedRecorderHandle,
  clearRecordingKeys,
  isNativeRecorderActive,
  readRecordingKeys,
  readRecordingStart,
  startRecorder,
  storeRecordingLimit,
  storeRecordingStart,
  storeServerRecordingId,
  toError,
  type RecorderHandle,
  type RecorderStopResult,
} from "../native/recorderBridge";
import { pendingUploadCount } from "../native/uploadBridge";
import { isFlexible } from "../rules/shiftRules";
import type { StoredSession } from "../session/types";

export const DEFAULT_PERMISSION_HINT = "Grant screen capture permission in system settings";
export const STOP_WAIT_LIMIT_MS = 8_000;
const STOP_WAIT_STEP_MS = 100;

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

export interface RecordingFlowInputs {
  session: StoredSession;
  me: AccountModel | null;
  refresh: (options?: RefreshOptions) => Promise<AccountLoad>;
  onSessionUpdate: (session: StoredSession) => void;
}

/** State whose current value the flows read between redraws. */
function useLiveState<T>(initial: T): [T, (value: T) => void, MutableRefObject<T>] {
  const [value, setValue] = useState<T>(initial);
  const ref = useRef<T>(initial);
  const set = useCallback((next: T) => {
    ref.current = next;
    setValue(next);
  }, []);
  return [value, set, ref];
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));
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
  /** The back end's recording session paired with it. */
  serverRecordingId: string | null;
  /** The shift's limit for this recording, or the quota left for a flexible one. */
  limitSeconds: number | null;
  stopping: boolean;
  /** The start that owns the screen, from its first step on (also the waits before
   * `isStarting` is set); a start whose recording was taken up lets go of the screen. */
  start: object | null;
  /** Raised by every stop, so a start that a stop overtook does not mark a recording again. */
  stops: number;
}

export function useRecordingFlows({ session, me, refresh, onSessionUpdate }: RecordingFlowInputs) {
  const [isRecording, setIsRecording, isRecordingRef] = useLiveState(false);
  const [recordingStartMs, setRecordingStartMs] = useLiveState<number | null>(null);
  const [statusNote, setStatusNote] = useLiveState("");
  const [hasPermission, setHasPermission] = useLiveState(true);
  const [permissionHint, setPermissionHint] = useLiveState(DEFAULT_PERMISSION_HINT);
  const [pendingCount, setPendingCount] = useLiveState(0);
  const [isStarting, setIsStarting, isStartingRef] = useLiveState(false);

  const state = useRef<FlowState>({
    handle: null,
    serverRecordingId: null,
    limitSeconds: null,
    stopping: false,
    start: null,
    stops: 0,
  });

  const inputs = useRef({ session, me, refresh, onSessionUpdate });
  inputs.current = { session, me, refresh, onSessionUpdate };

  const flows = useRef<ReturnType<typeof makeFlows> | null>(null);

  function makeFlows() {
    const flow = state.current;

    const handUp = (used: StoredSession, sent: StoredSession) => {
      if (used.accessToken !== sent.accessToken) inputs.current.onSessionUpdate(used);
    };

    const refreshSilently = () => {
      inputs.current.refresh({ silent: true }).catch(ignore);
    };

    const askPendingCount = async () => {
      try {
        setPendingCount(await pendingUploadCount());
      } catch {
        // The badge keeps its last count.
      }
    };

    /** Gives the session the call ended with: the flow's, or the one a 401 renewed it to. */
    const releaseServerSession = async (flowSession: StoredSession, id: string, mode: SessionEndMode) => {
      try {
        const { session: used } = await endServerSession(flowSession, id, mode);
        handUp(used, flowSession);
        return used;
      } catch (failure) {
        console.error(`[recorder] releaseServerSession(${mode}) failed for ${id}:`, failure);
        return flowSession;
      }
    };

    const adoptRunningRecording = (atMount = false) => {
      const stored = readRecordingStart();
      const keys = readRecordingKeys();
      const t = stored ?? Date.now();
      flow.limitSeconds = keys.maxRecordSeconds;
      flow.serverRecordingId = keys.sessionRecordingId;
      flow.handle = adoptedRecorderHandle();
      setRecordingStartMs(t);
      setIsRecording(true);
      if (!atMount) {
        flow.start = null;
        setIsStarting(false);
        setStatusNote("");
      }
    };

    const waitForPreviousStop = async (limitMs = STOP_WAIT_LIMIT_MS) => {
      let waited = 0;
      while (flow.stopping && waited < limitMs) {
        await sleep(STOP_WAIT_STEP_MS);
        waited += STOP_WAIT_STEP_MS;
      }
      return !flow.stopping;
    };

    const loadPresetForStart = async (flowSession: StoredSession, screenModel: AccountModel): Promise<PresetChoice> => {
      try {
        const loaded = await loadRecordingPreset(flowSession);
        return {
          preset: loaded.preset,
          quality: loaded.quality,
          allowIdleRecording: loaded.allowIdleRecording,
          version: loaded.version,
          session: loaded.session,
        };
      } catch (failure) {
        if (isApiError(failure, 401)) throw failure;
        const cached = readCachedPreset(screenModel.profileId);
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

    const runStart = async (token: object) => {
      // The screen's session when the flow began; a renewal by one of the flow's own
      // calls replaces it for the later calls, as a refresh token may serve only once.
      let flowSession = inputs.current.session;
      const renewed = (used: StoredSession) => {
        handUp(used, flowSession);
        flowSession = used;
      };
      const screenModel = inputs.current.me;

      if (flow.stopping) {
        setStatusNote("Finishing the previous recording…");
        if (!(await waitForPreviousStop())) {
          setStatusNote("Still finishing the previous recording. Try again in a moment.");
          return;
        }
      }
      if (await isNativeRecorderActive()) {
        adoptRunningRecording();
        return;
      }
      const begunWith = flowSession;
      const leftOver = readRecordingKeys().sessionRecordingId;
      if (leftOver) flowSession = await releaseServerSession(flowSession, leftOver, "cancel");

      setIsStarting(true);
      setStatusNote("Starting recording…");
      const stopsBefore = flow.stops;
      let serverId: string | null = null;
      try {
        // The account load goes with the account hook's session unless the cancel renewed it.
        const { me: fresh, session: refreshedWith } = await inputs.current.refresh({
          silent: true,
          session: flowSession === begunWith ? undefined : flowSession,
        });
        // The account hook has handed a renewal of its own up already.
        flowSession = refreshedWith;
        if (fresh.recordingAllowed !== true) {
          setStatusNote(fresh.recordingMessage ?? "Recording is unavailable.");
          return;
        }
        const sessionStartTime = new Date();
        const sentShiftId = fresh.shift?.activeShift?.id ?? null;
        if (sentShiftId == null && fresh.shift?.unscheduledAllowed !== true) {
          setStatusNote("No active shift for recording.");
          return;
        }
        const answer = await startServerSession(flowSession, {
          shiftId: sentShiftId,
          startedAt: toLocalTimestamp(sessionStartTime),
        });
        const shiftId = answer.shiftId;
        if (shiftId == null) {
          renewed(answer.session);
          await releaseServerSession(flowSession, answer.recordingId, "cancel");
          setStatusNote("No active shift for recording.");
          return;
        }
        serverId = answer.recordingId;
        flow.serverRecordingId = serverId;
        storeServerRecordingId(serverId);
        renewed(answer.session);

        const flexible = isFlexible(fresh.shift, answer.quota);
        const limit = answer.maxRecordSeconds;
        if (!flexible && (limit == null || !(limit > 0))) {
          await releaseServerSession(flowSession, serverId, "cancel");
          serverId = null;
          flow.serverRecordingId = null;
          clearRecordingKeys();
          setStatusNote("Shift recording limit reached.");
          return;
        }

        const choice = await loadPresetForStart(flowSession, screenModel ?? fresh);
        renewed(choice.session);
        cachePreset({
          profileId: fresh.profileId,
          quality: choice.quality,
          preset: choice.preset,
          allowIdleRecording: choice.allowIdleRecording,
          version: choice.version,
          cachedAt: Date.now(),
        });

        const t = Date.now();
        storeRecordingStart(t);
        storeServerRecordingId(serverId);

        const { width, height, fps, crf } = choice.preset;
        const handle = await startRecorder({
          shiftId,
          serverRecordingId: serverId,
          startedAtMs: t,
          recordingPreset: { width, height, fps, crf },
          allowIdleRecording: choice.allowIdleRecording,
        });
        if (flow.stops !== stopsBefore) return; // taken up and stopped meanwhile
        flow.handle = handle;
        handle.onExternalStop?.(() => {
          void flows.current!.stopRecording();
        });

        flow.limitSeconds = flexible ? (answer.quota?.remainingSeconds ?? null) : limit;
        storeRecordingStart(t);
        storeServerRecordingId(serverId);
        if (!flexible) storeRecordingLimit(limit as number, serverId);
        setRecordingStartMs(t);
        setIsRecording(true);
        setStatusNote("");
        setIsStarting(false);
      } catch (failure) {
        // Taken up and stopped meanwhile: that stop closed the server session and the
        // keys may already belong to a later start.
        if (flow.stops !== stopsBefore) return;
        const held = await isNativeRecorderActive();
        if (flow.stops !== stopsBefore) return;
        if (held) {
          adoptRunningRecording();
          return;
        }
        if (serverId) {
          await releaseServerSession(flowSession, serverId, "cancel");
          flow.serverRecordingId = null;
          clearRecordingKeys();
        }
        const message = toError(failure).message;
        setStatusNote(message);
        if (namesScreenPermission(message)) {
          setHasPermission(false);
          screenPermissionHint().then(setPermissionHint, ignore);
        }
      } finally {
        // A start that was taken up has no say over a later start's state.
        if (flow.start === token) setIsStarting(false);
      }
    };

    const startRecording = async () => {
      if (flow.start) return;
      const token = {};
      flow.start = token;
      try {
        await runStart(token);
      } finally {
        if (flow.start === token) flow.start = null;
      }
    };

    /** Marks a stop under way; false when one already is. */
    const beginStop = () => {
      if (flow.stopping) return false;
      flow.stopping = true;
      flow.stops++;
      return true;
    };

    /** Ends the recording on the screen and in the keys, and gives what its end must close. */
    const takeRecording = () => {
      const taken = { handle: flow.handle, id: flow.serverRecordingId };
      flow.handle = null;
      flow.serverRecordingId = null;
      flow.limitSeconds = null;
      setIsRecording(false);
      setRecordingStartMs(null);
      clearRecordingKeys();
      return taken;
    };

    const stopRecording = async () => {
      if (!beginStop()) return;
      const flowSession = inputs.current.session;
      try {
        const { handle, id } = takeRecording();

        if (!handle) {
          if (id) await releaseServerSession(flowSession, id, "cancel");
          flow.stopping = false;
          return;
        }

        let result: RecorderStopResult;
        try {
          result = await handle.stop();
        } catch (failure) {
          if (id) await releaseServerSession(flowSession, id, "release");
          flow.stopping = false;
          setStatusNote(toError(failure).message);
          return;
        }

        if (!isNativeStopResult(result) || !result.segmentsAutoQueued) {
          if (id) await releaseServerSession(flowSession, id, "cancel");
          flow.stopping = false;
          setStatusNote("Recording was empty. Try again.");
        } else if (!result.segmentsQueued) {
          if (id) await releaseServerSession(flowSession, id, "cancel");
          flow.stopping = false;
          setStatusNote("Nothing was saved — the recording was too short or capture failed.");
          refreshSilently();
        } else {
          if (id) await releaseServerSession(flowSession, id, "release");
          flow.stopping = false;
          await askPendingCount();
          setStatusNote("Recording saved — uploading in the background.");
          refreshSilently();
        }
      } finally {
        flow.stopping = false;
      }
    };

    const handleIdleStop = async (payload: IdleStopPayload | null | undefined) => {
      if (!beginStop()) return;
      const flowSession = inputs.current.session;
      try {
        const { id } = takeRecording();

        const n = payload?.segmentsQueued ?? 0;
        // A failed finish keeps what it could not queue for the next start,
        // which hands it over as part of this recording.
        const kept = typeof payload?.error === "string";
        if (id) {
          try {
            const { session: used } = await endServerSession(flowSession, id, n > 0 || kept ? "release" : "cancel");
            handUp(used, flowSession);
          } catch (failure) {
            console.error(`[recorder] idle session end failed for ${id}:`, failure);
          }
        }
        await askPendingCount();
        const reason =
          payload?.reason === "screen_locked"
            ? "Recording stopped — screen was locked (idle)."
            : "Recording stopped — display turned off (idle).";
        if (kept) setStatusNote(`${reason} ${keptForNextStart(n)}`);
        else setStatusNote(n > 0 ? `${reason} Saved and queued for upload.` : `${reason} Nothing was captured.`);
      } finally {
        flow.stopping = false;
      }
    };

    const releaseStaleServerSession = async () => {
      // A start in progress or a running recording owns the id in the keys.
      const busy = () => flow.start || isRecordingRef.current;
      if (busy()) return;
      if (await isNativeRecorderActive()) return;
      if (busy()) return;
      const id = readRecordingKeys().sessionRecordingId;
      if (!id) return;
      const flowSession = inputs.current.session;
      try {
        const { session: used } = await endServerSession(flowSession, id, "release");
        handUp(used, flowSession);
      } catch (failure) {
        console.error(`[recorder] stale session release failed for ${id}:`, failure);
      }
      clearRecordingKeys();
    };

    /** The focus and visibility checks for a recording the native side holds. */
    const checkNativeWhileIdle = async () => {
      if (isRecordingRef.current || isStartingRef.current || flow.stopping) return;
      if ((await isNativeRecorderActive()) && !isRecordingRef.current) adoptRunningRecording();
    };

    const checkNativeWhileStarting = async () => {
      if (!isStartingRef.current) return;
      if ((await isNativeRecorderActive()) && isStartingRef.current) adoptRunningRecording();
    };

    return {
      startRecording,
      stopRecording,
      handleIdleStop,
      adoptRunningRecording,
      waitForPreviousStop,
      releaseServerSession,
      loadPresetForStart,
      releaseStaleServerSession,
      checkNativeWhileIdle,
      checkNativeWhileStarting,
      askPendingCount,
      refreshAccount: refreshSilently,
      /** The account model the screen shows now. */
      model: () => inputs.current.me,
      limitSeconds: () => flow.limitSeconds,
      isStopping: () => flow.stopping,
    };
  }

  if (flows.current === null) flows.current = makeFlows();

  return {
    isRecording,
    isRecordingRef,
    recordingStartMs,
    statusNote,
    setStatusNote,
    hasPermission,
    setHasPermission,
    permissionHint,
    setPermissionHint,
    pendingCount,
    setPendingCount,
    isStarting,
    isStartingRef,
    ...flows.current,
  };
}
