// The recording flows held by the recorder screen: their state as React state, and the
// flows themselves (./flows) made once, wired to the native side and the back end.
import { useCallback, useEffect, useRef, useState, type MutableRefObject } from "react";
import { endServerSession, loadRecordingPreset, startServerSession } from "../api/backendClient";
import type { AccountModel } from "../api/types";
import type { AccountLoad, RefreshOptions } from "../account/useAccount";
import { cachePreset, readCachedPreset } from "../cache/caches";
import { screenPermissionHint } from "../components/reminders";
import {
  adoptedRecorderHandle,
  clearRecordingKeys,
  forgetLeftoverServerRecordingId,
  isLeftoverRecoveryRunning,
  isNativeRecorderActive,
  nativeRecordingOwner,
  readLeftoverServerRecordingId,
  readOpenServerRecordingOwner,
  readRecordingKeys,
  readRecordingStart,
  readUnendedSessions,
  writeUnendedSessions,
  startRecorder,
  storeRecordingLimit,
  storeRecordingStart,
  storeOpenServerRecordingOwner,
  storeServerRecordingId,
  takeRecoveredJobs,
} from "../native/recorderBridge";
import { getUploadPreferences, listUploadJobs, pendingUploadCount } from "../native/uploadBridge";
import type { StoredSession } from "../session/types";
import { createRecordingFlows, DEFAULT_PERMISSION_HINT, type RecordingFlows } from "./flows";
import { createKeptSessions } from "./keptSessions";

/** One for the page: every screen's ends share the ends in flight. */
const keptSessions = createKeptSessions({
  read: readUnendedSessions,
  write: writeUnendedSessions,
  endServerSession,
  sleep: (ms) => new Promise<void>((resolve) => setTimeout(resolve, ms)),
});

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

export function useRecordingFlows({ session, me, refresh, onSessionUpdate }: RecordingFlowInputs) {
  const [isRecording, setIsRecording, isRecordingRef] = useLiveState(false);
  const [recordingStartMs, setRecordingStartMs] = useLiveState<number | null>(null);
  const [statusNote, setStatusNote] = useLiveState("");
  const [hasPermission, setHasPermission] = useLiveState(true);
  const [permissionHint, setPermissionHint] = useLiveState(DEFAULT_PERMISSION_HINT);
  const [pendingCount, setPendingCount] = useLiveState(0);
  const [isStarting, setIsStarting, isStartingRef] = useLiveState(false);
  const [isStopping, setIsStopping] = useLiveState(false);
  // The shift's limit for this recording, or the quota left for a flexible one. State,
  // not a plain field: every way it is set (also after the recording was taken up,
  // when nothing else changes) redraws the screen, which arms the limit stop.
  const [limitSeconds, setLimitSeconds] = useLiveState<number | null>(null);

  const inputs = useRef({ session, me, refresh, onSessionUpdate });
  inputs.current = { session, me, refresh, onSessionUpdate };

  const flows = useRef<RecordingFlows | null>(null);
  if (flows.current === null) {
    flows.current = createRecordingFlows({
      account: {
        session: () => inputs.current.session,
        me: () => inputs.current.me,
        refresh: (options) => inputs.current.refresh(options),
        onSessionUpdate: (used) => inputs.current.onSessionUpdate(used),
      },
      screen: {
        setIsRecording,
        setRecordingStartMs,
        setStatusNote,
        setHasPermission,
        setPermissionHint,
        setPendingCount,
        setIsStarting,
        setIsStopping,
        setLimitSeconds,
        isRecording: () => isRecordingRef.current,
        isStarting: () => isStartingRef.current,
      },
      native: {
        isNativeRecorderActive,
        startRecorder,
        adoptedRecorderHandle,
        pendingUploadCount,
        listUploadJobs,
        takeRecoveredJobs,
        autoUpload: async () => (await getUploadPreferences()).autoUpload,
        screenPermissionHint,
        isLeftoverRecoveryRunning,
        recordingOwner: nativeRecordingOwner,
      },
      keys: {
        read: readRecordingKeys,
        readStart: readRecordingStart,
        storeStart: storeRecordingStart,
        storeServerRecordingId,
        storeLimit: storeRecordingLimit,
        clear: clearRecordingKeys,
        readLeftover: readLeftoverServerRecordingId,
        forgetLeftover: forgetLeftoverServerRecordingId,
        storeOwner: storeOpenServerRecordingOwner,
        readOwner: readOpenServerRecordingOwner,
      },
      backend: { startServerSession, endServerSession, loadRecordingPreset },
      presets: { read: readCachedPreset, store: cachePreset },
      clock: {
        now: () => Date.now(),
        sleep: (ms) => new Promise<void>((resolve) => setTimeout(resolve, ms)),
      },
      kept: keptSessions,
    });
  }

  useEffect(() => {
    const made = flows.current!;
    made.setPresent(true);
    return () => made.setPresent(false);
  }, []);

  return {
    isRecording,
    isRecordingRef,
    recordingStartMs,
    statusNote,
    hasPermission,
    setHasPermission,
    permissionHint,
    setPermissionHint,
    pendingCount,
    setPendingCount,
    isStarting,
    isStartingRef,
    ...flows.current,
    /** Shown from a stop's start until its note is there; `stopUnderWay` is the flows' own gate. */
    isStopping,
    stopUnderWay: flows.current.isStopping,
    // Every note but a stop's own and the uploads' ends the last recording's stop reason.
    setStatusNote: flows.current.showNote,
    limitSeconds,
  };
}
