// The one owner of the page's session. It keeps the signed-in session between page
// loads (inside the desktop shell in the native settings, where every save also hands
// the tokens to the native upload worker; outside it in local storage), and it holds
// the session the page works with now. Every change goes through here: a sign-in, a
// sign-out, a renewal of the page's or of the native side, a load, a save, the profile
// id.
//
// A sign-in begins a lineage: the session and every session its renewals lead to. The
// lineage is the identity that every late answer is checked against: a renewal is
// applied only while the lineage is the current one and its session still holds the
// refresh token that renewal spent (compare-and-set), so one worker's renewal never
// lands in another's session and never brings a signed-out one back.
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

export type SessionPhase = "signed-out" | "signing-in" | "signed-in" | "signing-out";

/** One sign-in and the sessions its renewals lead to. */
export interface Lineage {
  readonly id: number;
  /** Held by the native owner (stored inside the shell, or read from there): its
   * renewals go through the native side, which spends each refresh token once. */
  native: boolean;
  /** Refresh tokens this lineage has spent: a renewal of one gives its session now. */
  readonly spent: Set<string>;
}

/** What the store holds now; replaced, never changed. */
export interface HeldSession {
  phase: SessionPhase;
  /** None only while signed out. */
  lineage: Lineage | null;
  /** The lineage's session with its latest tokens, while signing in or signed in. */
  session: StoredSession | null;
}

let held: HeldSession = { phase: "signed-out", lineage: null, session: null };
let lineages = 0;
const watchers = new Set<() => void>();

/** The refresh tokens of the last lineages that ended: a late call of one renews nothing. */
const ended: Set<string>[] = [];
const ENDED_KEPT = 16;

function hold(next: HeldSession) {
  const before = held;
  const over = before.lineage && before.phase !== "signing-out" && (next.lineage !== before.lineage || next.phase === "signing-out");
  if (over && before.lineage) {
    const tokens = new Set(before.lineage.spent);
    if (before.session) tokens.add(before.session.refreshToken);
    ended.push(tokens);
    if (ended.length > ENDED_KEPT) ended.shift();
  }
  held = next;
  for (const watcher of Array.from(watchers)) watcher();
}

/** Whether `refreshToken` belonged to a lineage that has ended (and to no live one). */
export function belongsToEndedLineage(refreshToken: string): boolean {
  return !lineageOfToken(refreshToken) && ended.some((tokens) => tokens.has(refreshToken));
}

export function heldSession(): HeldSession {
  return held;
}

/** Calls `watcher` after every change of the held session; gives the release. */
export function watchHeldSession(watcher: () => void): () => void {
  watchers.add(watcher);
  return () => watchers.delete(watcher);
}

/** The lineage now, or none: what an asynchronous step notes when it begins. */
export function currentLineage(): Lineage | null {
  return held.lineage;
}

/** Whether `lineage` is still the one signing in or signed in. */
function isLive(lineage: Lineage | null): lineage is Lineage {
  return lineage != null && lineage === held.lineage && (held.phase === "signing-in" || held.phase === "signed-in");
}

function beginLineage(session: StoredSession, native: boolean): Lineage {
  const lineage: Lineage = { id: ++lineages, native, spent: new Set() };
  hold({ phase: "signing-in", lineage, session });
  return lineage;
}

/** The held session with another's tokens; the identity stays the lineage's. */
function withTokens(base: StoredSession, tokens: Pick<StoredSession, "accessToken" | "refreshToken" | "expiresAt">) {
  const next = { ...base, accessToken: tokens.accessToken, refreshToken: tokens.refreshToken };
  if (tokens.expiresAt !== undefined) next.expiresAt = tokens.expiresAt;
  return next;
}

/** `session` as `lineage` has it now: the lineage's tokens when `session`'s were spent. */
function latestOf(lineage: Lineage, session: StoredSession): StoredSession {
  const current = held.session;
  if (!current || !isLive(lineage) || !lineage.spent.has(session.refreshToken)) return session;
  return withTokens(session, current);
}

// Writes go one at a time, so that a load-change-save cannot write over a save or a
// sign-out that another operation made while it waited. Each but a sign-in's has a
// time limit: one that is never answered fails, and its late steps are skipped.
let writes: Promise<unknown> = Promise.resolve();
function serially<T>(op: (live: () => boolean) => Promise<T>, limitMs: number | null = WRITE_TIMEOUT_MS): Promise<T> {
  const run = writes.then(
    () =>
      new Promise<T>((resolve, reject) => {
        let over = false;
        const timer =
          limitMs == null
            ? undefined
            : setTimeout(() => {
                over = true;
                reject(new Error(WRITE_TIMEOUT_MESSAGE));
              }, limitMs);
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
  const begun = held;
  const stored = await readSession();
  if (!stored || held.lineage !== begun.lineage || held.phase === "signing-out") return null;
  return begun.lineage && isLive(begun.lineage) ? latestOf(begun.lineage, stored) : stored;
}

/**
 * The start-up restore's first step: the stored session, which begins the lineage the
 * restore signs in with. None when there is none, or a sign-in came meanwhile.
 */
export async function restoreSession(): Promise<{ lineage: Lineage; session: StoredSession } | null> {
  if (held.phase !== "signed-out") return null;
  const begun = held;
  const stored = await readSession();
  if (!stored || held !== begun) return null;
  return { lineage: beginLineage(stored, isDesktopShell()), session: stored };
}

/**
 * Stores `session` for `lineage`; gives false, storing nothing, once that lineage is
 * over. Inside the shell the native store's answer is the session it keeps (a spent
 * token is never written back), and its tokens go to the upload worker and the lineage.
 */
async function writeSession(session: StoredSession, lineage: Lineage, live: () => boolean): Promise<boolean> {
  const mayGoOn = () => live() && isLive(lineage);
  if (!mayGoOn()) return false;
  const toStore = latestOf(lineage, session);
  if (isDesktopShell()) {
    const answer = await storeDesktopSession(API_BASE_URL, toStore);
    if (!mayGoOn()) {
      // Stored past its time, after the sign-out's own delete: the sign-out still wins.
      if (!live() && signedOutSince(lineage)) void serially(deleteStoredSession).catch(() => undefined);
      return false;
    }
    const kept = isPresentSession(answer) ? answer : toStore;
    lineage.native = true;
    if (kept.refreshToken !== toStore.refreshToken) takeTokens(lineage, toStore.refreshToken, kept);
    heldAsStored(lineage, kept);
    await setUploadSession(kept.accessToken, kept.refreshToken, kept.userId);
    return true;
  }
  window.localStorage.setItem(SESSION_KEY, JSON.stringify(toStore));
  heldAsStored(lineage, toStore);
  return true;
}

/** The held session follows what its lineage stored, its newest tokens kept. */
function heldAsStored(lineage: Lineage, stored: StoredSession) {
  const current = held.session;
  if (!isLive(lineage) || !current || current.userId !== stored.userId) return;
  hold({ ...held, session: withTokens(stored, current) });
}

/**
 * Stores a session of `lineage` (by default the current one). Without a lineage to
 * belong to, or for another account than the current one's, it begins its own.
 */
export function saveSession(session: StoredSession, lineage?: Lineage | null): Promise<void> {
  let target: Lineage;
  if (lineage !== undefined) {
    if (!lineage) return Promise.resolve();
    target = lineage;
  } else if (isLive(held.lineage) && held.session?.userId === session.userId) {
    target = held.lineage;
  } else {
    target = beginLineage(session, false);
  }
  return serially(async (live) => {
    await writeSession(session, target, live);
  });
}

/**
 * A sign-in's session, to hold while the sign-in loads what it needs before storing
 * it (the return from Google). Renewals meanwhile are the page's own.
 */
export function beginSignIn(session: StoredSession): Lineage {
  return beginLineage(session, false);
}

/**
 * A new sign-in, whose session is stored; `lineage` continues one that `beginSignIn`
 * began. Its store has no time limit of the page's own: the worker is told what the
 * native store did, and a store that fails is undone.
 */
export async function signIn(session: StoredSession, lineage?: Lineage): Promise<Lineage> {
  const of = lineage && isLive(lineage) ? lineage : beginLineage(session, false);
  if (of === lineage && held.session) hold({ ...held, session: withTokens(session, held.session) });
  try {
    if (!(await serially((live) => writeSession(session, of, live), null))) throw new Error("The sign-in was ended.");
  } catch (failure) {
    if (isLive(of)) {
      hold({ phase: "signing-out", lineage: of, session: null });
      await serially(deleteStoredSession).catch(() => undefined);
      if (held.lineage === of) hold({ phase: "signed-out", lineage: null, session: null });
    }
    throw failure;
  }
  return of;
}

/** Holds the session a sign-in or the start-up restore of `lineage` has made ready. */
export function holdSession(lineage: Lineage, session: StoredSession | null): boolean {
  if (!isLive(lineage)) return false;
  if (!session) {
    hold({ phase: "signed-out", lineage: null, session: null });
    return true;
  }
  const current = held.session;
  hold({ phase: "signed-in", lineage, session: current ? withTokens(session, current) : session });
  return true;
}

/** A load of the page: what an earlier one held here is over. */
export function beginPageLoad(): void {
  hold({ phase: "signed-out", lineage: null, session: null });
  // A load of the page starts from the store alone, as a fresh script would.
  ended.length = 0;
}

/** The last sign-out: its lineage and its writes, so that a second ask of it joins the first. */
let lastSignOut: { of: Lineage; done: Promise<void> } | null = null;

/**
 * Ends the sign-in of `lineage` for good, when it is still the current one (or joins
 * its sign-out under way): from the first step no session is held and no renewal of
 * it is taken or stored. Then the stored session is deleted and, with `upload`, the
 * native upload worker's tokens, in the order of the writes. Every step ignores the
 * native side's failures.
 */
export function signOut(lineage: Lineage | null, upload = true): Promise<void> {
  if (lineage && lastSignOut?.of === lineage) return lastSignOut.done;
  if (!lineage && !held.lineage) {
    // Nothing signed in here (a screen shown on its own): only the stored session goes.
    const stored = serially(deleteStoredSession);
    return (upload ? serially(() => clearUploadSession()) : stored).catch(() => undefined);
  }
  if (!isLive(lineage)) return Promise.resolve();
  hold({ phase: "signing-out", lineage, session: null });
  // Two writes, each with its own time limit: a store that does not answer does not
  // leave the upload worker with the tokens.
  const stored = serially(deleteStoredSession);
  const done = (upload ? serially(() => clearUploadSession()) : stored)
    .catch(() => undefined)
    .then(() => {
      if (held.lineage === lineage) hold({ phase: "signed-out", lineage: null, session: null });
    });
  lastSignOut = { of: lineage, done };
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
export function clearSession(): Promise<void> {
  return signOut(held.lineage, false);
}

/** Whether nothing has been signed in since the sign-out of `lineage`. */
export function signedOutSince(lineage: Lineage): boolean {
  return lastSignOut?.of === lineage && (held.lineage === lineage || held.lineage === null);
}

export interface RenewedTokens {
  accessToken: string;
  refreshToken: string;
  expiresAt?: number | null;
}

/**
 * Compare-and-set of a renewal of `spent` on `lineage`: taken only while that lineage
 * is the current one and its session still holds `spent` (and, when given, belongs to
 * `userId`). Gives the session the lineage has now when the renewal is in it (taken
 * now, or before), else null.
 */
function takeTokens(lineage: Lineage | null, spent: string, tokens: RenewedTokens, userId?: string): StoredSession | null {
  const current = held.session;
  if (!isLive(lineage) || !current) return null;
  if (userId !== undefined && current.userId !== userId) return null;
  if (current.refreshToken === tokens.refreshToken && current.accessToken === tokens.accessToken) return current;
  if (current.refreshToken !== spent) return null;
  if (tokens.refreshToken !== spent) lineage.spent.add(spent);
  const next = withTokens(current, tokens);
  hold({ ...held, session: next });
  return next;
}

/** What the page renews now: the lineage that holds `refreshToken`, or has spent it. */
export function lineageOfToken(refreshToken: string): { lineage: Lineage; session: StoredSession } | null {
  const lineage = held.lineage;
  const session = held.session;
  if (!isLive(lineage) || !session) return null;
  if (session.refreshToken !== refreshToken && !lineage.spent.has(refreshToken)) return null;
  return { lineage, session };
}

/**
 * A renewal the page's own calls made for `lineage`, handed up by the screen: it
 * replaces the held session only when that holds the same refresh token.
 */
export function takeRenewal(lineage: Lineage, next: StoredSession): void {
  const current = held.session;
  if (!isLive(lineage) || !current || current.refreshToken !== next.refreshToken) return;
  if (current.userId !== next.userId) return;
  hold({ ...held, session: next });
}

/** Payload of "session://tokens-refreshed". */
export interface NativeRenewal extends RenewedTokens {
  spentRefreshToken?: string;
  userId?: string;
}

/**
 * A renewal the native owner made and has stored already: taken by compare-and-set on
 * the token it spent and the account it was for; one that names neither is nobody's.
 */
export function takeNativeRenewal(renewal: NativeRenewal): void {
  if (typeof renewal.spentRefreshToken !== "string" || typeof renewal.userId !== "string") return;
  takeTokens(held.lineage, renewal.spentRefreshToken, renewal, renewal.userId);
}

/**
 * The answer of a renewal of `spent` that began in `lineage`: taken by compare-and-set
 * and, with `store` (the page renewed for itself), stored. Gives the session to repeat
 * the call with: the lineage's own. Null when that lineage has ended meanwhile (or the
 * answer is another account's): nobody uses those tokens. A renewal that began in no
 * lineage gives its answer, stored nowhere.
 */
export async function takeRenewedSession(
  lineage: Lineage | null,
  spent: string,
  renewed: StoredSession,
  store: boolean,
): Promise<StoredSession | null> {
  if (!lineage) return renewed;
  if (!isLive(lineage) || held.session?.userId !== renewed.userId) return null;
  const taken = takeTokens(lineage, spent, renewed, renewed.userId) ?? held.session;
  if (!taken) return null;
  if (store) await serially((live) => writeSession(taken, lineage, live)).catch(() => undefined);
  if (!isLive(lineage)) return null;
  return held.session ?? taken;
}

/**
 * Sets the stored session's profile id, and nothing else. `userId` is the account the
 * id belongs to: a session stored for another worker meanwhile is left alone, as is
 * any session after a sign-in or sign-out since `lineage` was noted.
 */
export function patchSessionProfileId(
  profileId: string,
  userId?: string,
  lineage: Lineage | null = currentLineage(),
): Promise<void> {
  return serially(async (live) => {
    if (lineage ? !isLive(lineage) : held.lineage !== null) return;
    const stored = await loadSession();
    if (!stored) return;
    if (userId && stored.userId && stored.userId !== userId) return;
    if (stored.profileId === profileId) return;
    const patched = { ...stored, profileId };
    if (lineage) {
      await writeSession(patched, lineage, live);
    } else {
      await writeUnowned(patched);
    }
  });
}

/** A write outside any sign-in: only the profile id patch of a session stored before. */
async function writeUnowned(session: StoredSession): Promise<void> {
  if (isDesktopShell()) {
    const answer = await storeDesktopSession(API_BASE_URL, session);
    const kept = isPresentSession(answer) ? answer : session;
    await setUploadSession(kept.accessToken, kept.refreshToken, kept.userId);
    return;
  }
  window.localStorage.setItem(SESSION_KEY, JSON.stringify(session));
}
