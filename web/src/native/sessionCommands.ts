// The application shell's session and preference commands. All unguarded: the session
// store decides itself whether it runs inside the desktop shell.
import { invokeCommand } from "./bridge";
import type { StoredSession } from "../session/types";

export function loadDesktopSession(): Promise<StoredSession | null> {
  return invokeCommand<StoredSession | null>("load_desktop_session");
}

export function storeDesktopSession(apiBase: string, session: StoredSession): Promise<null> {
  return invokeCommand<null>("store_desktop_session", { apiBase, session });
}

export function clearDesktopSession(): Promise<null> {
  return invokeCommand<null>("clear_desktop_session");
}
