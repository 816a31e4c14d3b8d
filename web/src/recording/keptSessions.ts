// The back end's recording sessions that are still open after their recording ended:
// an end that failed and may get through later, the session of a recording that
// another worker's sign-in stopped, and that of a recording killed with the program.
// Each belongs to the worker whose session opened it and is ended only under that
// worker's session, once: the ends in flight are shared by every screen of the page,
// so a retry and a sign-in again never send the same end twice.
import { isApiError, type endServerSession, type SessionEndMode } from "../api/backendClient";
import type { StoredSession } from "../session/types";

export const RECOVERY_POLL_MS = 500;

export interface KeptSession {
  id: string;
  mode: SessionEndMode;
  /** The worker whose session opened it; "" when that is not known: then it is never sent. */
  userId: string;
  /** A killed recording's: ended once the start-up hand-over has queued its segments. */
  afterRecovery?: boolean;
}

export interface KeptSessionsPorts {
  read: () => KeptSession[];
  write: (entries: KeptSession[]) => void;
  endServerSession: typeof endServerSession;
  sleep: (ms: number) => Promise<void>;
}

export interface EndOutcome {
  mode: SessionEndMode;
  /** The session the end was asked for with. */
  sent: StoredSession;
  /** That session, or the one a 401 renewed it to. */
  used: StoredSession;
  /** False while the session stays kept (not sent, or it may get through later). */
  ended: boolean;
  /** Why the end did not get through, when it was sent. */
  failure?: unknown;
}

/** A failed session end that a later try may get past: no answer, a time-out, the back
 * end's own trouble, or a sign-in that had ended. Any other refusal is final. */
export function mayEndLater(failure: unknown): boolean {
  if (!isApiError(failure)) return true;
  return failure.status === 401 || failure.status === 408 || failure.status === 429 || failure.status >= 500;
}

export type KeptSessions = ReturnType<typeof createKeptSessions>;

export function createKeptSessions(ports: KeptSessionsPorts) {
  /** Ends on their way, by server id: a second end of the same id joins the first. */
  const sending = new Map<string, Promise<EndOutcome>>();

  const keep = (entry: KeptSession) => {
    ports.write([...ports.read().filter((e) => e.id !== entry.id), entry]);
  };
  const forget = (id: string) => {
    const entries = ports.read();
    if (entries.some((e) => e.id === id)) ports.write(entries.filter((e) => e.id !== id));
  };
  const find = (id: string) => ports.read().find((e) => e.id === id) ?? null;

  /**
   * Ends server session `id` with `mode` under `session`, when it belongs to that
   * session's worker (`owner`, by default the session's own); another worker's, or one
   * whose worker is unknown, is kept for later and not sent. One that fails and may get
   * through later is kept too.
   */
  const end = async (session: StoredSession, id: string, mode: SessionEndMode, owner = session.userId): Promise<EndOutcome> => {
    if (owner === "" || owner !== session.userId) {
      keep({ id, mode, userId: owner });
      return { mode, sent: session, used: session, ended: false };
    }
    const running = sending.get(id);
    // Only a kept end is shared: a recording's own stop sends its end afresh.
    if (running && find(id)) {
      // Sent already: this ask is answered with that end, and sends nothing.
      const joined = await running;
      return { mode, sent: session, used: session, ended: joined.ended };
    }
    const attempt = (async (): Promise<EndOutcome> => {
      try {
        const { session: used } = await ports.endServerSession(session, id, mode);
        forget(id);
        return { mode, sent: session, used, ended: true };
      } catch (failure) {
        const later = mayEndLater(failure);
        if (later) keep({ id, mode, userId: owner });
        else forget(id);
        return { mode, sent: session, used: session, ended: !later, failure };
      }
    })();
    sending.set(id, attempt);
    try {
      return await attempt;
    } finally {
      if (sending.get(id) === attempt) sending.delete(id);
    }
  };

  /**
   * Ends every kept session of the worker whose session `current` gives, each once;
   * a killed recording's waits until `recoveryDone` (the start-up hand-over). Stops when
   * `present` turns false. `onEnded` hears each outcome.
   */
  const releaseFor = async (
    current: () => StoredSession,
    present: () => boolean,
    onEnded: (id: string, outcome: EndOutcome) => void,
    recoveryDone: () => Promise<boolean>,
  ) => {
    const worker = current().userId;
    if (!worker) return;
    const mine = () => ports.read().filter((e) => e.userId === worker);
    const send = async (entry: KeptSession) => {
      const still = find(entry.id);
      if (!present() || !still || still.userId !== worker) return;
      const outcome = await end(current(), still.id, still.mode, still.userId);
      onEnded(still.id, outcome);
    };
    for (const entry of mine().filter((e) => !e.afterRecovery)) await send(entry);
    const waiting = mine().filter((e) => e.afterRecovery);
    if (waiting.length === 0) return;
    while (present() && !(await recoveryDone())) await ports.sleep(RECOVERY_POLL_MS);
    for (const entry of waiting) await send(entry);
  };

  return { end, keep, forget, releaseFor };
}
