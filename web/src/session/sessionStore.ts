// Keeps the signed-in session between page loads: inside the desktop shell in the
// native settings (every save also hands the tokens to the native upload worker),
// outside it in local storage. No copy is held here; every operation goes to the store.
import { API_BASE_URL } from "../config";
import { isDesktopShell } from "../native/bridge";
import { clearDesktopSession, loadDesktopSession, storeDesktopSession } from "../native/sessionCommands";
import { setUploadSession } from "../native/uploadBridge";
import type { StoredSession } from "./types";

export type { StoredSession } from "./types";

export const SESSION_KEY = "quorvel.desktop.session";

function nonEmptyText(value: unknown): boolean {
  return typeof value === "string" && value.length > 0;
}

/** A session counts only with a non-empty access token, refresh token and e-mail. */
export function isPresentSession(value: unknown): value is StoredSession {
  if (value == null || typeof value !== "object") return false;
  const v = value as Record<string, unknown>;
  return nonEmptyText(v.accessToken) && nonEmptyText(v.refreshToken) && nonEmptyText(v.email);
}

// Refresh tokens of the sign-in stored now, and of every sign-in a sign-out has ended.
// A sign-out is final: nothing that still spends an ended session's tokens (a renewal
// answered late, a flow finishing after the screen went) may store them again.
const currentLineage = new Set<string>();
const endedLineage = new Set<string>();

/** Whether a refresh token belongs to a session that a sign-out has ended. */
export function belongsToEndedSession(refreshToken: string): boolean {
  return endedLineage.has(refreshToken);
}

// Writes go one at a time, so that a load-change-save cannot write over a save or a
// sign-out that another operation made while it waited.
let writes: Promise<unknown> = Promise.resolve();
function serially<T>(op: () => Promise<T>): Promise<T> {
  const run = writes.then(op);
  writes = run.catch(() => undefined);
  return run;
}

async function readSession(): Promise<StoredSession | null> {
  if (isDesktopShell()) {
    let stored: unknown;
    try {
      stored = await loadDesktopSession();
    } catch {
      return null;
    }
    return isPresentSession(stored) ? stored : null;
  }
  const raw = window.localStorage.getItem(SESSION_KEY);
  if (!raw) return null;
  try {
    const parsed: unknown = JSON.parse(raw);
    return isPresentSession(parsed) ? parsed : null;
  } catch {
    return null;
  }
}

export async function loadSession(): Promise<StoredSession | null> {
  const stored = await readSession();
  if (stored) admit(stored.refreshToken);
  return stored;
}

/** What the store holds is the current sign-in, whatever it held before. */
function admit(refreshToken: string) {
  endedLineage.delete(refreshToken);
  currentLineage.add(refreshToken);
}

async function writeSession(session: StoredSession): Promise<void> {
  admit(session.refreshToken);
  if (isDesktopShell()) {
    await storeDesktopSession(API_BASE_URL, session);
    await setUploadSession(session.accessToken, session.refreshToken);
    return;
  }
  window.localStorage.setItem(SESSION_KEY, JSON.stringify(session));
}

/** Stores a session: a sign-in's, or one the page already holds. */
export function saveSession(session: StoredSession): Promise<void> {
  return serially(() => writeSession(session));
}

/**
 * Deletes the stored session and ends its sign-in for good: no renewal of its refresh
 * tokens, or of those of `ending` (the session the page held, which may never have been
 * stored), is stored from now on, and the page shell takes none of them.
 */
export function clearSession(ending?: StoredSession | null): Promise<void> {
  return serially(async () => {
    for (const token of currentLineage) endedLineage.add(token);
    currentLineage.clear();
    if (ending) endedLineage.add(ending.refreshToken);
    if (isDesktopShell()) {
      try {
        await clearDesktopSession();
      } catch {
        // The native side keeps no session we could still use; nothing to tell the worker.
      }
      return;
    }
    window.localStorage.removeItem(SESSION_KEY);
  });
}

/**
 * Stores a renewal of `spent`: the session `build` makes of the one stored when it is
 * the renewal's turn to write. A renewal of an ended session stores nothing and ends its
 * new tokens too; its session is still given back, for the one call that met the 401.
 */
export function saveRenewedSession(
  spent: string,
  build: (stored: StoredSession | null) => StoredSession,
): Promise<StoredSession> {
  return serially(async () => {
    if (endedLineage.has(spent)) {
      const renewed = build(null);
      endedLineage.add(renewed.refreshToken);
      return renewed;
    }
    const renewed = build(await loadSession());
    await writeSession(renewed);
    return renewed;
  });
}

/**
 * Sets the stored session's profile id, and nothing else. `userId` is the account the
 * id belongs to: a session stored for another worker meanwhile is left alone.
 */
export function patchSessionProfileId(profileId: string, userId?: string): Promise<void> {
  return serially(async () => {
    const stored = await loadSession();
    if (!stored) return;
    if (userId && stored.userId && stored.userId !== userId) return;
    if (stored.profileId === profileId) return;
    await writeSession({ ...stored, profileId });
  });
}
