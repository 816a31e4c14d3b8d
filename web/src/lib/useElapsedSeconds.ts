// Everything that moves on the recorder screen steps on one grid of 200 ms from the
// recording's start: the clock, whose seconds change on every fifth step, and the
// frames of the two endless animations, sampled from their easing curves. All change
// in one task, so each step is at most one paint: without a GPU a paint costs several
// milliseconds of CPU whatever its size, and a clock ticking on a phase of its own
// would add one more each second.
import { useLayoutEffect, useState } from "react";
import { flushSync } from "react-dom";
import { isPageSeen, onPageSeenChange } from "./pageSeen";

export const GRID_STEP_MS = 200;
/** On the root while the page steps the animations below itself. */
export const STEPPED_CLASS = "stepped-animations";
const STEPPED_ANIMATIONS = new Set(["pulse", "ring-breathe"]);
/** A timer may come a little early by the wall clock; it is still that step's. */
const EARLY_MS = 20;

/** Sets every stepped animation to `elapsedMs` into its run; false if there is none. */
function stepAnimations(elapsedMs: number): boolean {
  let found = false;
  for (const animation of document.getAnimations()) {
    const name = (animation as Partial<CSSAnimation>).animationName;
    if (!name || !STEPPED_ANIMATIONS.has(name)) continue;
    animation.currentTime = elapsedMs;
    found = true;
  }
  return found;
}

/**
 * Whole seconds since `startMs` on the grid, 0 while `startMs` is null. Nothing
 * steps while nobody sees the page; the moment it is seen again it shows the
 * current step.
 */
export function useElapsedSeconds(startMs: number | null): number {
  const [seconds, setSeconds] = useState(0);
  // Before the paint: a recording taken up again shows its time in its first frame.
  useLayoutEffect(() => {
    if (startMs == null) return;
    const root = document.documentElement;
    const steps = typeof document.getAnimations === "function";
    if (steps) root.classList.add(STEPPED_CLASS);
    let timer: number | undefined;
    const tick = (sync: boolean) => {
      window.clearTimeout(timer);
      timer = undefined;
      if (!isPageSeen()) return;
      const step = Math.max(0, Math.floor((Date.now() - startMs + EARLY_MS) / GRID_STEP_MS));
      const elapsedMs = step * GRID_STEP_MS;
      const shown = Math.floor(elapsedMs / 1000);
      // The clock's text is in the document before the animations move, in the same task.
      if (sync) flushSync(() => setSeconds(shown));
      else setSeconds(shown);
      const animated = steps && stepAnimations(elapsedMs);
      // With nothing to animate, the next step that changes the clock. Never
      // longer than that, even if the wall clock was set back.
      const next = animated ? GRID_STEP_MS : (shown + 1) * 1000 - elapsedMs;
      const wait = Math.min(next, Math.max(0, startMs + elapsedMs + next - Date.now()));
      timer = window.setTimeout(() => tick(true), wait);
    };
    tick(false);
    const stopListening = onPageSeenChange(() => tick(true));
    return () => {
      stopListening();
      window.clearTimeout(timer);
      if (steps) root.classList.remove(STEPPED_CLASS);
    };
  }, [startMs]);
  return startMs == null ? 0 : seconds;
}
