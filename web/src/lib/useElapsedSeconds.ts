import { useEffect, useState } from "react";

/**
 * Whole seconds since `startMs`, ticking once a second while the page is visible. A
 * hidden page does not tick: nobody sees it, and on becoming visible it shows the
 * current value at once. 0 while `startMs` is null.
 */
export function useElapsedSeconds(startMs: number | null): number {
  const [, setTick] = useState(0);
  useEffect(() => {
    if (startMs == null) return;
    let timer: number | undefined;
    const sync = () => {
      window.clearInterval(timer);
      timer = undefined;
      if (document.visibilityState === "hidden") return;
      setTick((tick) => tick + 1);
      timer = window.setInterval(() => setTick((tick) => tick + 1), 1000);
    };
    sync();
    document.addEventListener("visibilitychange", sync);
    return () => {
      document.removeEventListener("visibilitychange", sync);
      window.clearInterval(timer);
    };
  }, [startMs]);
  return startMs == null ? 0 : Math.max(0, Math.floor((Date.now() - startMs) / 1000));
}
