// The recorder's live texts: shift card, status, clock and countdown. They alone follow
// the clock, so each second re-renders these few nodes and not the whole screen.
import { memo, type ReactNode } from "react";
import type { AccountModel } from "../../api/types";
import { formatElapsed } from "../../lib/formatElapsed";
import { useElapsedSeconds } from "../../lib/useElapsedSeconds";
import { cardRemainingSeconds, formatRemaining, shiftCardText } from "../../rules/shiftRules";

export interface RecorderReadoutProps {
  me: AccountModel | null;
  loading: boolean;
  isRecording: boolean;
  isStarting: boolean;
  isStopping: boolean;
  canStart: boolean;
  recordingStartMs: number | null;
  limitSeconds: number | null;
  flexibleNow: boolean;
  cardClass: string;
}

export const RecorderReadout = memo(function RecorderReadout({
  me,
  loading,
  isRecording,
  isStarting,
  isStopping,
  canStart,
  recordingStartMs,
  limitSeconds,
  flexibleNow,
  cardClass,
}: RecorderReadoutProps) {
  const elapsedSeconds = useElapsedSeconds(isRecording ? recordingStartMs : null);
  const shownRemainingSeconds = cardRemainingSeconds(isRecording, limitSeconds, elapsedSeconds, flexibleNow, me);

  let statusContent: ReactNode;
  if (isRecording) {
    statusContent = (
      <>
        <span className="pulse-dot" aria-hidden="true" />
        Recording
      </>
    );
  } else if (isStopping) statusContent = "Stopping";
  else if (isStarting) statusContent = "Starting";
  else if (loading) statusContent = "Checking";
  else if (canStart) statusContent = "Ready";
  else statusContent = "Blocked";

  let countdown: string | null = null;
  if (isRecording && (shownRemainingSeconds != null || flexibleNow)) {
    if (flexibleNow) {
      countdown =
        shownRemainingSeconds != null && shownRemainingSeconds > 0
          ? formatRemaining(shownRemainingSeconds, true)
          : "Recording overtime — flexible shift";
    } else {
      countdown = formatRemaining(shownRemainingSeconds as number, false);
    }
  }

  return (
    <>
      <div className={`shift-card ${cardClass}`}>
        <p className="shift-card-summary">
          {shiftCardText(me, loading, isRecording, flexibleNow, shownRemainingSeconds)}
        </p>
      </div>
      <p className={isRecording ? "status-label live" : "status-label"}>{statusContent}</p>
      <p className="timer" aria-live="polite">
        {formatElapsed(elapsedSeconds)}
      </p>
      {countdown != null && <p className="record-hint quota-countdown">{countdown}</p>}
    </>
  );
});
