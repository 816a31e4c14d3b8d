// The application shell's session and preference commands. All unguarded: the session
// store decides itself whether it runs inside the desktop shell.
import { invokeCommand } from "./bridge";
import type { StoredSession } from "../session/types";

export function loadDesktopSession(): Promise<StoredSession | null> {
  return invokeCommand<StoredSession | null>("load_desktop_session");
}

/** Gives the session the native side keeps: a spent refresh token is never written back. */
export function storeDesktopSession(apiBase: string, session: StoredSession): Promise<StoredSession | null> {
  return invokeCommand<StoredSession | null>("store_desktop_session", { apiBase, session });
}

/**
 * Asks the native owner of the tokens to renew them: it spends each refresh token once
 * for the whole program and gives every caller the stored session after the renewal.
 */
export function renewDesktopSession(refreshToken: string): Promise<StoredSession> {
  return invokeCommand<StoredSession>("renew_desktop_session", { refreshToken });
}

export function clearDesktopSession(): Promise<null> {
  return invokeCommand<null>("clear_desktop_session");
}
