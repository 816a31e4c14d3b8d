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

export async function loadSession(): Promise<StoredSession | null> {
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

export async function saveSession(session: StoredSession): Promise<void> {
  if (isDesktopShell()) {
    await storeDesktopSession(API_BASE_URL, session);
    await setUploadSession(session.accessToken, session.refreshToken);
    return;
  }
  window.localStorage.setItem(SESSION_KEY, JSON.stringify(session));
}

export async function clearSession(): Promise<void> {
  if (isDesktopShell()) {
    try {
      await clearDesktopSession();
    } catch {
      // The native side keeps no session we could still use; nothing to tell the worker.
    }
    return;
  }
  window.localStorage.removeItem(SESSION_KEY);
}

export async function patchSessionProfileId(profileId: string): Promise<void> {
  const stored = await loadSession();
  if (!stored) return;
  if (stored.profileId === profileId) return;
  await saveSession({ ...stored, profileId });
}
