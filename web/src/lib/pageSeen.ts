// Whether anyone can see the page. The engine hides it when its window is closed to
// the tray or minimised; the shell says when the desktop reports the window fully
// covered by others (a compositing desktop never does). Nothing on the page needs to
// move while nobody sees it.
import { subscribeNativeEvent, type Unsubscribe } from "../native/bridge";

export const HIDDEN_CLASS = "page-hidden";
export const OBSCURED_EVENT = "window://obscured";

type Listener = () => void;
const listeners = new Set<Listener>();
let obscured = false;
let stopWatching: (() => void) | null = null;

export function isPageSeen(): boolean {
  return document.visibilityState !== "hidden" && !obscured;
}

function changed() {
  for (const listener of [...listeners]) listener();
}

function watch(): () => void {
  document.addEventListener("visibilitychange", changed);
  let release: Unsubscribe | null = null;
  let gone = false;
  subscribeNativeEvent<{ obscured?: unknown }>(OBSCURED_EVENT, (event) => {
    const now = event.payload?.obscured === true;
    if (now === obscured) return;
    obscured = now;
    changed();
  }).then(
    (done) => {
      if (gone) done();
      else release = done;
    },
    () => undefined,
  );
  return () => {
    gone = true;
    document.removeEventListener("visibilitychange", changed);
    release?.();
    obscured = false;
  };
}

/** Calls `listener` whenever the page may have become seen or unseen; returns the release. */
export function onPageSeenChange(listener: Listener): () => void {
  listeners.add(listener);
  if (!stopWatching) stopWatching = watch();
  return () => {
    listeners.delete(listener);
    if (listeners.size === 0 && stopWatching) {
      stopWatching();
      stopWatching = null;
    }
  };
}

/** Pauses the page's CSS animations while nobody can see it. */
export function pauseAnimationsWhenUnseen(): () => void {
  const mark = () => document.documentElement.classList.toggle(HIDDEN_CLASS, !isPageSeen());
  mark();
  return onPageSeenChange(mark);
}
