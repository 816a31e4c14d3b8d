// The one owner of the page's session. It keeps the signed-in session between page
// loads (inside the desktop shell in the native settings, where every save also hands
// the tokens to the native upload worker; outside it in local storage), and it holds
// the session the page works with now. Every change goes through here: a sign-in, a
// sign-out, a renewal of the page's or of the native side, a load, a save, the profile
// id. Each sign-in and sign-out begins a new generation; an answer that arrives for an
// earlier generation changes nothing.
import { API_BASE_URL } from "../config";
import { isDesktopShell } from "../native/bridge";
import { clearDesktopSession, loadDesktopSession, storeDesktopSession } from "../native/sessionCommands";
import { clearUploadSession, setUploadSession } from "../native/uploadBridge";
import type { StoredSession } from "./types";

export type { StoredSession } from "./types";

export const SESSION_KEY = "quorvel.desktop.session";

/** How long one write may take before it fails and lets the writes after it go on. */
export const WRITE_TIMEOUT_MS = 10_000;
const WRITE_TIMEOUT_MESSAGE = "The session could not be stored in time.";

function nonEmptyText(value: unknown): boolean {
  return typeof value === "string" && value.length > 0;
}

/** A session counts only with a non-empty access token, refresh token and e-mail. */
export function isPresentSession(value: unknown): value is StoredSession {
  if (value == null || typeof value !== "object") return false;
  const v = value as Record<string, unknown>;
  return nonEmptyText(v.accessToken) && nonEmptyText(v.refreshToken) && nonEmptyText(v.email);
}

/** The page's session now and the generation it belongs to; replaced, never changed. */
export interface HeldSession {
  generation: number;
  session: StoredSession | null;
}

let held: HeldSession = { generation: 0, session: null };
const watchers = new Set<() => void>();

function hold(next: HeldSession) {
  held = next;
  for (const watcher of Array.from(watchers)) watcher();
}

export function heldSession(): HeldSession {
  return held;
}

/** Calls `watcher` after every change of the held session; gives the release. */
export function watchHeldSession(watcher: () => void): () => void {
  watchers.add(watcher);
  return () => watchers.delete(watcher);
}

/** The generation now: what an asynchronous step notes when it begins. */
export function currentGeneration(): number {
  return held.generation;
}

function isCurrent(generation: number): boolean {
  return generation === held.generation;
}

// Refresh tokens of the sign-in stored now, and of every sign-in a sign-out has ended.
// The native side's renewals name no account: their tokens are known by the refresh
// token, which a renewal that does not rotate it hands back unchanged.
const currentLineage = new Set<string>();
const endedLineage = new Set<string>();

/** Whether a refresh token belongs to a session that a sign-out has ended. */
export function belongsToEndedSession(refreshToken: string): boolean {
  return endedLineage.has(refreshToken);
}

function endLineage(also?: StoredSession | null) {
  for (const token of currentLineage) endedLineage.add(token);
  currentLineage.clear();
  if (also) endedLineage.add(also.refreshToken);
}

/** What the store holds for the current generation is its sign-in, whatever it held before. */
function admit(refreshToken: string, generation: number) {
  if (!isCurrent(generation)) return;
  endedLineage.delete(refreshToken);
  currentLineage.add(refreshToken);
}

// Writes go one at a time, so that a load-change-save cannot write over a save or a
// sign-out that another operation made while it waited. Each has a time limit: one
// that is never answered fails, and its late steps are skipped.
let writes: Promise<unknown> = Promise.resolve();
function serially<T>(op: (live: () => boolean) => Promise<T>): Promise<T> {
  const run = writes.then(
    () =>
      new Promise<T>((resolve, reject) => {
        let over = false;
        const timer = setTimeout(() => {
          over = true;
          reject(new Error(WRITE_TIMEOUT_MESSAGE));
        }, WRITE_TIMEOUT_MS);
        op(() => !over).then(
          (value) => {
            over = true;
            clearTimeout(timer);
            resolve(value);
          },
          (error: unknown) => {
            over = true;
            clearTimeout(timer);
            reject(error);
          },
        );
      }),
  );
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

/** The stored session; none when a sign-in or sign-out came while it was read. */
export async function loadSession(): Promise<StoredSession | null> {
  const begun = currentGeneration();
  const stored = await readSession();
  if (!stored || !isCurrent(begun)) return null;
  admit(stored.refreshToken, begun);
  return stored;
}

/** Stores a session for `generation`; gives false, storing nothing, for an earlier one. */
async function writeSession(session: StoredSession, generation: number, live: () => boolean): Promise<boolean> {
  const mayGoOn = () => live() && isCurrent(generation);
  if (!mayGoOn()) return false;
  admit(session.refreshToken, generation);
  if (isDesktopShell()) {
    await storeDesktopSession(API_BASE_URL, session);
    if (!mayGoOn()) {
      // Stored past its time, after the sign-out's own delete: the sign-out still wins.
      if (!live() && signedOutSince(held.generation - 1)) void serially(deleteStoredSession).catch(() => undefined);
      return false;
    }
    await setUploadSession(session.accessToken, session.refreshToken);
    return true;
  }
  window.localStorage.setItem(SESSION_KEY, JSON.stringify(session));
  return true;
}

/** Stores a session of the current sign-in: one the page already holds. */
export function saveSession(session: StoredSession): Promise<void> {
  const generation = currentGeneration();
  return serially(async (live) => {
    await writeSession(session, generation, live);
  });
}

/** A new sign-in: a new generation, whose session is stored. Gives the generation. */
export async function signIn(session: StoredSession): Promise<number> {
  endLineage();
  endedLineage.delete(session.refreshToken);
  hold({ generation: held.generation + 1, session: null });
  const generation = held.generation;
  await serially((live) => writeSession(session, generation, live));
  return generation;
}

/** Holds the session a sign-in or the start-up restore of `generation` has made ready. */
export function holdSession(generation: number, session: StoredSession | null): boolean {
  if (!isCurrent(generation)) return false;
  hold({ generation, session });
  return true;
}

/** A load of the page: what an earlier one held here is over. Gives its generation. */
export function beginPageLoad(): number {
  hold({ generation: held.generation + 1, session: null });
  return held.generation;
}

/** The last sign-out: its generation's clear, so that a second ask of it joins the first. */
let lastSignOut: { of: number; done: Promise<void> } | null = null;

/**
 * Ends the sign-in of `generation` for good, when it is still the current one (or joins
 * its sign-out under way): from the first step no session is held, and no renewal of its
 * refresh tokens, or of those of `ending` (a session the page held that may never have
 * been stored), is taken or stored. Then the stored session is deleted and, with
 * `upload`, the native upload worker's tokens, in the order of the writes. Every step
 * ignores the native side's failures.
 */
export function signOut(generation: number, upload = true, ending?: StoredSession | null): Promise<void> {
  if (lastSignOut?.of === generation) return lastSignOut.done;
  if (!isCurrent(generation)) return Promise.resolve();
  endLineage(ending);
  if (held.session) endedLineage.add(held.session.refreshToken);
  hold({ generation: held.generation + 1, session: null });
  // Two writes, each with its own time limit: a store that does not answer does not
  // leave the upload worker with the tokens.
  const stored = serially(deleteStoredSession);
  const done = (upload ? serially(() => clearUploadSession()) : stored).catch(() => undefined);
  lastSignOut = { of: generation, done };
  return done;
}

async function deleteStoredSession(): Promise<void> {
  if (!isDesktopShell()) {
    window.localStorage.removeItem(SESSION_KEY);
    return;
  }
  try {
    await clearDesktopSession();
  } catch {
    // The native side keeps no session we could still use; nothing to tell the worker.
  }
}

/** Deletes the stored session and ends the current sign-in (see `signOut`). */
export function clearSession(ending?: StoredSession | null): Promise<void> {
  return signOut(currentGeneration(), false, ending);
}

/** Whether nothing has been signed in since the sign-out of `generation`. */
export function signedOutSince(generation: number): boolean {
  return lastSignOut?.of === generation && isCurrent(generation + 1);
}

/**
 * A renewal the page's own calls made for `generation`, handed up by the screen: it
 * replaces the held session when that generation is still the current one.
 */
export function takeRenewal(generation: number, next: StoredSession): void {
  if (!isCurrent(generation) || !held.session || belongsToEndedSession(next.refreshToken)) return;
  hold({ generation, session: next });
}

/** The tokens the native side renewed to: merged into the held session and saved. */
export function takeNativeRenewal(tokens: { accessToken: string; refreshToken: string }): void {
  const current = held.session;
  if (!current || belongsToEndedSession(tokens.refreshToken)) return;
  const next = { ...current, accessToken: tokens.accessToken, refreshToken: tokens.refreshToken };
  hold({ generation: held.generation, session: next });
  saveSession(next).catch(() => undefined);
}

/**
 * Stores a renewal of `spent` that began in `generation`: the session `build` makes of
 * the one stored when it is the renewal's turn to write. A renewal of an ended session
 * or of an earlier generation stores nothing and ends its new tokens too; its session
 * is still given back, for the one call that met the 401.
 */
export function saveRenewedSession(
  spent: string,
  build: (stored: StoredSession | null) => StoredSession,
  generation: number = currentGeneration(),
): Promise<StoredSession> {
  return serially(async (live) => {
    if (endedLineage.has(spent) || !isCurrent(generation)) {
      const renewed = build(null);
      endedLineage.add(renewed.refreshToken);
      return renewed;
    }
    const renewed = build(await loadSession());
    if (!(await writeSession(renewed, generation, live))) endedLineage.add(renewed.refreshToken);
    return renewed;
  });
}

/**
 * Sets the stored session's profile id, and nothing else. `userId` is the account the
 * id belongs to: a session stored for another worker meanwhile is left alone, as is
 * any session after a sign-in or sign-out since `generation`.
 */
export function patchSessionProfileId(
  profileId: string,
  userId?: string,
  generation: number = currentGeneration(),
): Promise<void> {
  return serially(async (live) => {
    if (!isCurrent(generation)) return;
    const stored = await loadSession();
    if (!stored) return;
    if (userId && stored.userId && stored.userId !== userId) return;
    if (stored.profileId === profileId) return;
    await writeSession({ ...stored, profileId }, generation, live);
  });
}
