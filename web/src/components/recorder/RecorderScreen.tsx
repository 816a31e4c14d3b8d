// The signed-in screen's frame: header with sign-out, the shift card and the account
// state, footer with the worker's e-mail. The recording controls, uploads panel, update
// check and reminders are added by the recording flows.
import { useAccount } from "../../account/useAccount";
import type { AccountModel } from "../../api/types";
import { clearUploadSession } from "../../native/uploadBridge";
import { isFlexible, shiftCardState, shiftCardText } from "../../rules/shiftRules";
import { clearSession } from "../../session/sessionStore";
import type { StoredSession } from "../../session/types";
import { BrandLogo } from "../brand/BrandLogo";

export interface RecorderScreenProps {
  session: StoredSession;
  initialMe: AccountModel | null;
  onLogout: () => void;
  onSessionUpdate: (session: StoredSession) => void;
}

export function RecorderScreen({ session, initialMe, onLogout, onSessionUpdate }: RecorderScreenProps) {
  const onUnauthorized = () => {
    clearSession().finally(onLogout);
  };
  const { me, loading, error } = useAccount(session, onUnauthorized, onSessionUpdate, initialMe);

  async function handleSignOut() {
    await clearSession();
    await clearUploadSession().catch(() => undefined);
    onLogout();
  }

  const flexibleNow = isFlexible(me?.shift, me?.quota);
  const canStart = Boolean(me?.recordingAllowed);
  const cardClass = shiftCardState(
    canStart,
    me?.quota ?? null,
    me?.shift?.canRecordNow ?? false,
    me?.shift?.hasShiftToday ?? false,
    flexibleNow,
  );
  const remaining = flexibleNow ? null : (me?.quota?.remainingSeconds ?? null);

  return (
    <div className="screen recorder-screen">
      <div className="recorder-atmosphere" aria-hidden="true" />
      <header className="recorder-top">
        <div className="brand-inline">
          <BrandLogo size="sm" />
        </div>
        <div className="recorder-top-actions">
          <div className="uploads-anchor" />
          <button type="button" className="signout-btn" onClick={() => void handleSignOut()}>
            Sign out
          </button>
        </div>
      </header>
      <main className="recorder-stage">
        <div className={`shift-card ${cardClass}`}>
          <p className="shift-card-summary">{shiftCardText(me, loading, false, flexibleNow, remaining)}</p>
        </div>
        <p className="status-label">{loading ? "Checking" : canStart ? "Ready" : "Blocked"}</p>
        <p className="record-hint">
          {loading ? "Checking Google Drive and shift…" : canStart ? "Tap to start screen recording" : (me?.recordingMessage ?? "Recording is disabled")}
        </p>
        {error && <p className="status-note">{error}</p>}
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
