// How long something has run since a moment on the wall clock. A length of time must
// hold however the wall clock moves: set forward (or past a suspend, which the
// monotonic clock may not count) it has run at least that long; set back, the
// monotonic clock still says how long it has run.

/** Milliseconds run since `startMs` (Unix ms), the larger of the two clocks' answers,
 * the monotonic one counted from when this is made. */
export function elapsedSince(startMs: number): () => number {
  const monotonicStart = performance.now() - Math.max(0, Date.now() - startMs);
  return () => Math.max(Date.now() - startMs, performance.now() - monotonicStart);
}
