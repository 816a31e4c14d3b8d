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

export function loadSession(): Promise<StoredSession | null> {
  return readSession();
}

async function writeSession(session: StoredSession): Promise<void> {
  if (isDesktopShell()) {
    await storeDesktopSession(API_BASE_URL, session);
    await setUploadSession(session.accessToken, session.refreshToken);
    return;
  }
  window.localStorage.setItem(SESSION_KEY, JSON.stringify(session));
}

export function saveSession(session: StoredSession): Promise<void> {
  return serially(() => writeSession(session));
}

export function clearSession(): Promise<void> {
  return serially(async () => {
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

/** Stores a renewal: the session `build` makes of the one stored when it is its turn to write. */
export function saveRenewedSession(build: (stored: StoredSession | null) => StoredSession): Promise<StoredSession> {
  return serially(async () => {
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
