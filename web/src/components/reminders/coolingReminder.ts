// The laptop cooling reminder: when it shows, its countdown, and the "never again" choice.
import { useCallback, useEffect, useState } from "react";
import { isDesktopShell } from "../../native/bridge";

export const COOLING_COUNTDOWN_S = 5;
const DISMISSED_KEY = "quorvel:cooling-fan-dismissed";

export function isCoolingReminderDismissed(): boolean {
  try {
    return window.localStorage.getItem(DISMISSED_KEY) === "1";
  } catch {
    return false;
  }
}

export function rememberCoolingReminderDismissed(): void {
  try {
    window.localStorage.setItem(DISMISSED_KEY, "1");
  } catch {
    // Not remembered: the reminder shows again at the next mount.
  }
}

export async function shouldShowCoolingReminder(): Promise<boolean> {
  if (isCoolingReminderDismissed()) return false;
  return isDesktopShell();
}

export interface CoolingReminderState {
  coolingVisible: boolean;
  coolingSecondsLeft: number;
  confirmCoolingReminder: (dontShowAgain: boolean) => void;
}

/**
 * The reminder as the recorder screen holds it: asked once per mount, counting down
 * from five seconds once visible, hidden by a confirmation after the countdown.
 */
export function useCoolingReminder(): CoolingReminderState {
  const [coolingVisible, setCoolingVisible] = useState(false);
  const [coolingSecondsLeft, setCoolingSecondsLeft] = useState(COOLING_COUNTDOWN_S);

  useEffect(() => {
    let cancelled = false;
    shouldShowCoolingReminder().then((show) => {
      if (!cancelled && show) setCoolingVisible(true);
    });
    return () => {
      cancelled = true;
    };
  }, []);

  useEffect(() => {
    if (!coolingVisible) return;
    setCoolingSecondsLeft(COOLING_COUNTDOWN_S);
    const timer = window.setInterval(() => {
      setCoolingSecondsLeft((seconds) => Math.max(0, seconds - 1));
    }, 1000);
    return () => window.clearInterval(timer);
  }, [coolingVisible]);

  const confirmCoolingReminder = useCallback(
    (dontShowAgain: boolean) => {
      if (coolingSecondsLeft > 0) return;
      if (dontShowAgain) rememberCoolingReminderDismissed();
      setCoolingVisible(false);
    },
    [coolingSecondsLeft],
  );

  return { coolingVisible, coolingSecondsLeft, confirmCoolingReminder };
}
