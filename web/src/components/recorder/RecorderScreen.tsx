// The signed-in worker's screen: shift card, recording status and clock, the record
// button, uploads, sign-out, update notices and the cooling reminder. The recording
// flows live in recording/flows; this file says when they run and what is shown.
import { useEffect, useRef, useState } from "react";
import { useAccount } from "../../account/useAccount";
import type { AccountModel } from "../../api/types";
import { isNotificationPermissionGranted, subscribeNativeEvent, type Unsubscribe } from "../../native/bridge";
import { hasScreenPermission, isNativeRecorderActive } from "../../native/recorderBridge";
import { pendingUploadCount, subscribeUploadEvents } from "../../native/uploadBridge";
import {
  LIMIT_STOP_REASON,
  SHIFT_END_STOP_REASON,
  shiftEndedStopsRecording,
  UNEXPECTED_STOP_REASON,
  type IdleStopPayload,
} from "../../recording/flows";
import { useRecordingFlows } from "../../recording/useRecordingFlows";
import { isFlexible, shiftCardState, shiftTransitionNote } from "../../rules/shiftRules";
import { elapsedSince } from "../../lib/elapsedSince";
import { isPageSeen, onPageSeenChange } from "../../lib/pageSeen";
import { currentLineage, signOut } from "../../session/sessionStore";
import type { StoredSession } from "../../session/types";
import { BrandLogo } from "../brand/BrandLogo";
import { CoolingReminderModal, screenPermissionHint, useCoolingReminder } from "../reminders";
import { UpdateBanner, UpdateRequiredModal, useUpdateCheck } from "../update";
import { UploadsPanel } from "../uploads";
import { RecorderReadout } from "./RecorderReadout";

export interface RecorderScreenProps {
  session: StoredSession;
  initialMe: AccountModel | null;
  onLogout: () => void;
  onSessionUpdate: (session: StoredSession) => void;
}

const ignore = () => undefined;

/** Asks for desktop notifications when they are not yet known to be allowed. */
async function ensureNotificationPermission(): Promise<void> {
  const api = typeof Notification === "undefined" ? undefined : Notification;
  let granted: boolean;
  if (api && api.permission === "granted") granted = true;
  else if (api && api.permission === "denied") granted = false;
  else granted = (await isNotificationPermissionGranted()) === true;
  if (!granted && api) await api.requestPermission();
}

/** Keeps a release that may arrive after the screen has gone; then releases at once. */
function holdRelease(pending: Promise<Unsubscribe>, gone: () => boolean, releases: Unsubscribe[]) {
  pending.then(
    (release) => {
      if (gone()) release();
      else releases.push(release);
    },
    ignore,
  );
}

export function RecorderScreen({ session, initialMe, onLogout, onSessionUpdate }: RecorderScreenProps) {
  // The sign-in this screen was shown for: its sign-out never touches a later one.
  const [lineage] = useState(currentLineage);
  const onUnauthorized = () => {
    signOut(lineage)
      .catch(ignore)
      .then(() => onLogout());
  };
  const cooling = useCoolingReminder();
  const { me, loading, error, refreshWithSession } = useAccount(session, onUnauthorized, onSessionUpdate, initialMe);
  const updates = useUpdateCheck();
  const flows = useRecordingFlows({ session, me, refresh: refreshWithSession, onSessionUpdate });
  const {
    isRecording,
    recordingStartMs,
    statusNote,
    setStatusNote,
    hasPermission,
    permissionHint,
    pendingCount,
    isStarting,
    limitSeconds,
    isStopping,
    stopUnderWay,
  } = flows;

  const [uploadsOpen, setUploadsOpen] = useState(false);
  const lastCanRecordNow = useRef<boolean | null>(null);

  // Handlers made once at mount reach the current flows and values through this.
  const live = useRef(flows);
  live.current = flows;

  // Stale server session: at mount and whenever the access token changes.
  useEffect(() => {
    void live.current.releaseStaleServerSession();
  }, [session.accessToken]);

  useEffect(() => {
    ensureNotificationPermission().catch(ignore);
  }, []);

  // A recording the native side holds while this screen is idle.
  useEffect(() => {
    const onWake = () => {
      if (document.visibilityState === "visible") void live.current.checkNativeWhileIdle();
    };
    const onFocus = () => void live.current.checkNativeWhileIdle();
    window.addEventListener("focus", onFocus);
    document.addEventListener("visibilitychange", onWake);
    return () => {
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("visibilitychange", onWake);
    };
  }, []);

  useEffect(() => {
    if (error) setStatusNote(error);
  }, [error, setStatusNote]);

  useEffect(() => {
    let gone = false;
    const releases: Unsubscribe[] = [];
    pendingUploadCount().then((count) => {
      if (!gone) live.current.setPendingCount(count);
    }, ignore);
    // A recording the start-up hand-over queued before this screen listened.
    void live.current.tellRecovered();

    const recount = () => void live.current.askPendingCount();
    const silentRefresh = () => {
      live.current.refreshAccount();
    };
    holdRelease(
      subscribeUploadEvents({
        onProgress: (job) => {
          live.current.uploadProgress(job);
          recount();
        },
        onCompleted: () => {
          // Counts anew itself: its note depends on what is left.
          void live.current.uploadCompleted();
          silentRefresh();
        },
        onFailed: (failure) => {
          live.current.uploadFailed(failure.jobId, failure.error);
          recount();
        },
      }),
      () => gone,
      releases,
    );
    holdRelease(
      subscribeNativeEvent("recording://segment-queued", () => {
        recount();
        silentRefresh();
        void live.current.tellRecovered();
      }),
      () => gone,
      releases,
    );
    holdRelease(
      subscribeNativeEvent("recording://stopped", () => {
        live.current.setStatusNote("Recording stopped unexpectedly — saving what we captured.");
        void live.current.stopRecording(UNEXPECTED_STOP_REASON);
      }),
      () => gone,
      releases,
    );
    holdRelease(
      subscribeNativeEvent<IdleStopPayload>("recording://idle-stop", (event) => {
        void live.current.handleIdleStop(event.payload);
      }),
      () => gone,
      releases,
    );
    return () => {
      gone = true;
      releases.splice(0).forEach((release) => release());
    };
  }, []);

  useEffect(() => {
    let gone = false;
    hasScreenPermission().then((granted) => {
      if (!gone) live.current.setHasPermission(granted);
    });
    screenPermissionHint().then((hint) => {
      if (!gone) live.current.setPermissionHint(hint);
    }, ignore);
    isNativeRecorderActive().then((active) => {
      if (active && !gone) void live.current.takeUpRunningRecording(true);
    });
    return () => {
      gone = true;
    };
  }, []);

  // A start that finished on the native side before its answer arrived.
  useEffect(() => {
    if (!isStarting) return;
    const onWake = () => {
      if (document.visibilityState === "visible") void live.current.checkNativeWhileStarting();
    };
    const onFocus = () => void live.current.checkNativeWhileStarting();
    window.addEventListener("focus", onFocus);
    document.addEventListener("visibilitychange", onWake);
    return () => {
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("visibilitychange", onWake);
    };
  }, [isStarting]);

  const canRecordNow = me?.shift?.canRecordNow;
  useEffect(() => {
    if (!me) return;
    const current = me.shift?.canRecordNow === true;
    const note = shiftTransitionNote(lastCanRecordNow.current, current, isRecording);
    if (note) setStatusNote(note);
    lastCanRecordNow.current = current;
  }, [me, canRecordNow, isRecording, setStatusNote]);

  const canStart = me?.recordingAllowed === true;
  const flexibleNow = me ? isFlexible(me.shift, me.quota) : false;
  const startBlocked = updates.forceUpdateRequired || loading || isStarting || (!isRecording && !canStart) || !hasPermission;

  const isAnytime = me?.shift?.activeShift?.isAnytime;
  const allowsOvertime = me?.quota?.allowsOvertime;
  // The recording's run time, kept from when the screen first learnt its start: a redraw
  // after the wall clock was set back must not start counting afresh.
  const runTime = useRef<{ startMs: number; elapsedMs: () => number } | null>(null);
  // The limit is checked every second, and at once when the page is seen again: the
  // wall clock can move on without the page's timers (suspend, a clock set forward).
  // A timer of its own also stops it on its second while the page is hidden.
  useEffect(() => {
    if (recordingStartMs == null) runTime.current = null;
    else if (runTime.current?.startMs !== recordingStartMs) {
      runTime.current = { startMs: recordingStartMs, elapsedMs: elapsedSince(recordingStartMs) };
    }
    const limit = limitSeconds;
    const run = runTime.current;
    if (!isRecording || limit == null || run == null) return;
    const check = () => {
      // The recording may have ended before this effect was cleaned up.
      if (stopUnderWay() || !live.current.isRecordingRef.current) return;
      if (Math.floor(run.elapsedMs() / 1000) < limit) return;
      const model = live.current.model();
      if (model && isFlexible(model.shift, model.quota)) return;
      setStatusNote("Recording limit reached for this shift.");
      void live.current.stopRecording(LIMIT_STOP_REASON);
    };
    check();
    const onTime = window.setTimeout(check, Math.max(0, limit * 1000 - run.elapsedMs()));
    const everySecond = window.setInterval(check, 1000);
    const releaseSeen = onPageSeenChange(() => {
      if (isPageSeen()) check();
    });
    return () => {
      window.clearTimeout(onTime);
      window.clearInterval(everySecond);
      releaseSeen();
    };
  }, [isRecording, recordingStartMs, me, isAnytime, allowsOvertime, limitSeconds, stopUnderWay, setStatusNote]);

  useEffect(() => {
    if (!isRecording || !me || stopUnderWay()) return;
    if (!shiftEndedStopsRecording(me)) return;
    setStatusNote("Shift ended — saving recording.");
    void live.current.stopRecording(SHIFT_END_STOP_REASON);
  }, [isRecording, me, canRecordNow, isAnytime, stopUnderWay, setStatusNote]);

  function toggleRecording() {
    if (live.current.isRecordingRef.current) void live.current.stopRecording();
    else void live.current.startRecording();
  }

  async function handleSignOut() {
    if (pendingCount > 0 && !window.confirm("Uploads are still in progress. Sign out anyway?")) return;
    try {
      await signOut(lineage);
    } catch {
      // The page shell logs out all the same.
    }
    onLogout();
  }

  let hint: string;
  if (loading) hint = "Checking Google Drive and shift…";
  else if (!hasPermission) hint = permissionHint;
  else if (!canStart) hint = me?.recordingMessage ?? "Recording is disabled";
  else if (isRecording) hint = "Tap to stop";
  else if (me?.schedule?.useAgencyTimezone === true) hint = `Tap to start · shift times use ${me.schedule.timezoneLabel}`;
  else hint = "Tap to start screen recording";

  // A stop stays on the button until the native side has answered: finishing the capture
  // can take up to a minute.
  const shownStopping = isStopping && !isRecording;
  let recordButtonClass = "record-btn start";
  if (isRecording) recordButtonClass = "record-btn stop";
  else if (shownStopping) recordButtonClass = "record-btn stop stopping";

  const cardClass = shiftCardState(
    canStart,
    me?.quota ?? null,
    me?.shift?.canRecordNow ?? false,
    me?.shift?.hasShiftToday ?? false,
    flexibleNow,
  );
  const update = updates.update;

  return (
    <div className={isRecording ? "screen recorder-screen is-recording" : "screen recorder-screen"}>
      <div className="recorder-atmosphere" aria-hidden="true" />
      <header className="recorder-top">
        <div className="brand-inline">
          <BrandLogo size="sm" />
        </div>
        <div className="recorder-top-actions">
          <div className="uploads-anchor">
            <button
              type="button"
              className={uploadsOpen ? "uploads-nav-btn open" : "uploads-nav-btn"}
              aria-expanded={uploadsOpen}
              aria-haspopup="dialog"
              onClick={() => setUploadsOpen((open) => !open)}
            >
              Uploads
              {pendingCount > 0 && <span className="uploads-badge">{pendingCount}</span>}
            </button>
            {uploadsOpen && <UploadsPanel onClose={() => setUploadsOpen(false)} />}
          </div>
          <button type="button" className="signout-btn" onClick={() => void handleSignOut()}>
            Sign out
          </button>
        </div>
      </header>
      {!updates.loading && updates.updateAvailable && !updates.forceUpdateRequired && update && (
        <UpdateBanner
          version={update.version}
          releaseNotes={update.releaseNotes}
          onOpenUpdate={() => void updates.openUpdate()}
        />
      )}
      {updates.forceUpdateRequired && update?.version && (
        <UpdateRequiredModal
          currentVersion={updates.currentVersion}
          latestVersion={update.version}
          releaseNotes={update.releaseNotes}
          onOpenUpdate={() => void updates.openUpdate()}
        />
      )}
      {cooling.coolingVisible && (
        <CoolingReminderModal secondsRemaining={cooling.coolingSecondsLeft} onConfirm={cooling.confirmCoolingReminder} />
      )}
      <main className="recorder-stage">
        <RecorderReadout
          me={me}
          loading={loading}
          isRecording={isRecording}
          isStarting={isStarting}
          isStopping={isStopping}
          canStart={canStart}
          recordingStartMs={recordingStartMs}
          limitSeconds={limitSeconds}
          flexibleNow={flexibleNow}
          cardClass={cardClass}
        />
        <button
          type="button"
          className={recordButtonClass}
          aria-label={isRecording ? "Stop recording" : shownStopping ? "Stopping recording" : "Start recording"}
          disabled={shownStopping || (!isRecording && startBlocked)}
          onClick={toggleRecording}
        >
          <span className="record-btn-ring" aria-hidden="true" />
          <span className="record-btn-core" aria-hidden="true" />
          <span className="record-btn-label">{isRecording ? "Stop" : shownStopping ? "Stopping…" : "Start"}</span>
        </button>
        <p className="record-hint">{hint}</p>
        {statusNote !== "" && <p className="status-note">{statusNote}</p>}
      </main>
      <footer className="recorder-foot">
        <p className="recorder-laptop-tip">Cooling fan is recommended for laptop users.</p>
        <span className="user-chip" title={session.email}>
          {session.email}
        </span>
      </footer>
    </div>
  );
}
