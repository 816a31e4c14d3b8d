import { useRef, useState } from "react";
import { COOLING_LAYER, useFocusTrap } from "../dialog/useFocusTrap";

export interface CoolingReminderModalProps {
  secondsRemaining: number;
  onConfirm: (dontShowAgain: boolean) => void;
}

export function CoolingReminderModal({ secondsRemaining, onConfirm }: CoolingReminderModalProps) {
  const [dontShowAgain, setDontShowAgain] = useState(false);
  const waiting = secondsRemaining > 0;
  const dialog = useRef<HTMLDivElement>(null);
  useFocusTrap(dialog, COOLING_LAYER);
  return (
    <div
      ref={dialog}
      className="cooling-fan-overlay"
      role="dialog"
      aria-modal="true"
      aria-labelledby="cooling-fan-title"
      tabIndex={-1}
    >
      <div className="cooling-fan-modal">
        <div className="cooling-fan-icon" aria-hidden="true">
          <svg
            viewBox="0 0 24 24"
            fill="none"
            stroke="currentColor"
            strokeWidth={1.5}
            strokeLinecap="round"
            strokeLinejoin="round"
          >
            <rect x="2.25" y="6.75" width="19.5" height="10.5" rx="1.5" />
            <path d="M8.25 9.75h7.5M8.25 12h7.5M8.25 14.25h7.5" />
          </svg>
        </div>
        <h2 id="cooling-fan-title" className="cooling-fan-title">
          Laptop cooling reminder
        </h2>
        <p className="cooling-fan-copy">
          {
            "Screen recording uses extra CPU. On laptops, use a cooling pad or external fan to reduce heat and fan noise during long shifts."
          }
        </p>
        {waiting ? (
          <p className="cooling-fan-timer" aria-live="polite">
            {`Please read — OK in ${secondsRemaining}s`}
          </p>
        ) : (
          <p className="cooling-fan-timer ready">You can dismiss this when ready.</p>
        )}
        <label className="cooling-fan-dismiss">
          <input
            id="cooling-fan-dismiss-input"
            type="checkbox"
            checked={dontShowAgain}
            onChange={(event) => setDontShowAgain(event.target.checked)}
          />
          <span>Don't show me again</span>
        </label>
        <button
          type="button"
          className="cooling-fan-ok"
          disabled={waiting}
          onClick={() => {
            if (!waiting) onConfirm(dontShowAgain);
          }}
        >
          OK
        </button>
      </div>
    </div>
  );
}
