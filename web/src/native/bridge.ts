// The desktop bridge object that the native shell injects at document start.
// Everything the page asks of the native side goes through it: the program's own
// commands by name, and the shell's built-in operations as "shell:<family>|<operation>".

export interface NativeEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export interface DesktopBridge {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  callback(fn: (event: NativeEvent) => void): number;
  removeCallback(id: number): void;
}

declare global {
  interface Window {
    __QUORVEL__?: DesktopBridge;
  }
}

function bridge(): DesktopBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__QUORVEL__;
}

/** Inside the desktop shell the bridge object is present; tested anew on every call. */
export function isDesktopShell(): boolean {
  return bridge() != null;
}

const NO_BRIDGE = "The desktop bridge is not available.";

/**
 * Calls a command (or a built-in shell operation). Resolves with the JSON result,
 * rejects with the native error unchanged; outside the shell it rejects.
 */
export function invokeCommand<T = unknown>(
  name: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(new Error(NO_BRIDGE));
  return b.invoke(name, args) as Promise<T>;
}

export type Unsubscribe = () => void;

/**
 * Listens to a native event from any source. Resolves, once the registration is in
 * place, to a release function; the release itself completes asynchronously and its
 * failure is of no interest to the caller.
 */
export async function subscribeNativeEvent<T = unknown>(
  event: string,
  handler: (event: NativeEvent<T>) => void,
): Promise<Unsubscribe> {
  const b = bridge();
  if (!b) throw new Error(NO_BRIDGE);
  const handlerId = b.callback(handler as (event: NativeEvent) => void);
  let eventId: number;
  try {
    eventId = (await b.invoke("shell:event|listen", {
      event,
      target: { kind: "Any" },
      handler: handlerId,
    })) as number;
  } catch (failure) {
    b.removeCallback(handlerId);
    throw failure;
  }
  let released = false;
  return () => {
    if (released) return;
    released = true;
    // An event the native side sends before the unlisten lands finds no handler.
    b.removeCallback(handlerId);
    b.invoke("shell:event|unlisten", { event, eventId }).catch(() => {});
  };
}

/** The program's version as the shell knows it. */
export function getAppVersion(): Promise<string> {
  return invokeCommand<string>("shell:app|version");
}

/** Opens an address with the system's default handler. */
export function openUrl(url: string): Promise<void> {
  return invokeCommand<void>("shell:opener|open_url", { url });
}

/** Asks the shell whether desktop notifications are permitted. */
export function isNotificationPermissionGranted(): Promise<boolean> {
  return invokeCommand<boolean>("shell:notification|is_permission_granted");
}
