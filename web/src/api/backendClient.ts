// The page's only road to the organisation's back end. Every operation takes the
// session or token it needs, and a renewal after a 401 saves the new session and hands
// it back with the result. The one thing kept between calls is the renewal in flight.
import { API_BASE_URL } from "../config";
import { isDesktopShell } from "../native/bridge";
import { renewDesktopSession } from "../native/sessionCommands";
import {
  belongsToEndedLineage,
  currentLineage,
  isPresentSession,
  lineageOfToken,
  patchSessionProfileId,
  signIn,
  takeRenewedSession,
  type Lineage,
} from "../session/sessionStore";
import type { StoredSession } from "../session/types";
import type {
  AccountModel,
  Quota,
  RecordingSettings,
  Schedule,
  ServerPreset,
  ServerRecordingSession,
  ShiftState,
  UpdateInfo,
} from "./types";

export const REQUEST_TIMEOUT_MS = 25_000;
export const TIMEOUT_MESSAGE = "The server took too long to respond. Check your connection and try again.";
const UNREADABLE_ANSWER = "The server sent an answer that could not be read.";

const DEFAULT_PRESET: ServerPreset = { width: 1280, height: 720, fps: 5, crf: 28, label: "Recommended" };
const DEFAULT_SCHEDULE: Schedule = { useAgencyTimezone: true, timezone: "UTC", timezoneLabel: "UTC" };

/** A failed back-end answer: the HTTP status, or 408 when our own time limit ran out. */
export class ApiError extends Error {
  readonly status: number;
  constructor(message: string, status: number) {
    super(message);
    this.name = "ApiError";
    this.status = status;
  }
}

export function isApiError(error: unknown, status?: number): error is ApiError {
  return error instanceof ApiError && (status === undefined || error.status === status);
}

function apiUrl(path: string): string {
  return `${API_BASE_URL}/api/desktop/${path}`;
}

function pad2(n: number): string {
  return n < 10 ? `0${n}` : String(n);
}

/** The device's local clock, read once, as the three headers the back end expects. */
export function clientClockHeaders(now: Date = new Date()): Record<string, string> {
  return {
    "X-Client-Local-Date": `${now.getFullYear()}-${pad2(now.getMonth() + 1)}-${pad2(now.getDate())}`,
    "X-Client-Local-Minutes": String(now.getHours() * 60 + now.getMinutes()),
    "X-Client-Timezone-Offset": String(now.getTimezoneOffset()),
  };
}

export function authHeaders(accessToken: string, extra: Record<string, string> = {}): Record<string, string> {
  const headers: Record<string, string> = { Authorization: `Bearer ${accessToken}`, ...clientClockHeaders() };
  for (const [name, value] of Object.entries(extra)) {
    for (const existing of Object.keys(headers)) {
      if (existing.toLowerCase() === name.toLowerCase()) delete headers[existing];
    }
    headers[name] = value;
  }
  return headers;
}

/**
 * A request whose status line and headers must arrive within 25 s; the body read
 * afterwards has no limit. Our own abort becomes the 408 ApiError, every other
 * failure passes on unchanged.
 */
export async function timedFetch(url: string, init: RequestInit = {}): Promise<Response> {
  const controller = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, REQUEST_TIMEOUT_MS);
  try {
    return await fetch(url, { ...init, signal: controller.signal });
  } catch (error) {
    if (timedOut) throw new ApiError(TIMEOUT_MESSAGE, 408);
    throw error;
  } finally {
    clearTimeout(timer);
  }
}

/** The `error` text of a failed answer's JSON body, else "Request failed (<status>)". */
export async function apiErrorMessage(response: Response): Promise<string> {
  let text: string;
  try {
    text = await response.text();
  } catch {
    text = "";
  }
  try {
    const body: unknown = JSON.parse(text);
    if (body && typeof body === "object" && !Array.isArray(body)) {
      const error = (body as Record<string, unknown>).error;
      if (typeof error === "string" && error.length > 0) return error;
    }
  } catch {
    // not JSON: the generic text below
  }
  return `Request failed (${response.status})`;
}

async function ensureOk(response: Response): Promise<void> {
  if (response.status < 200 || response.status > 299) {
    throw new ApiError(await apiErrorMessage(response), response.status);
  }
}

type Json = Record<string, unknown>;

async function readJson(response: Response): Promise<unknown> {
  const text = await response.text();
  try {
    return JSON.parse(text);
  } catch {
    throw new Error(UNREADABLE_ANSWER);
  }
}

function isObject(value: unknown): value is Json {
  return value != null && typeof value === "object" && !Array.isArray(value);
}

function requireObject(parent: Json, key: string): Json {
  const value = parent[key];
  if (!isObject(value)) throw new Error(UNREADABLE_ANSWER);
  return value;
}

async function readObject(response: Response): Promise<Json> {
  const body = await readJson(response);
  if (!isObject(body)) throw new Error(UNREADABLE_ANSWER);
  return body;
}

function jsonPost(body: unknown): RequestInit {
  return { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) };
}

/**
 * Makes the call with the caller's session; after a 401 renews once and repeats once
 * with the new session. Anything the renewal or the repeat throws passes on.
 */
async function withRenewal<T>(
  session: StoredSession,
  call: (accessToken: string) => Promise<T>,
): Promise<{ result: T; session: StoredSession }> {
  try {
    return { result: await call(session.accessToken), session };
  } catch (error) {
    if (!isApiError(error, 401)) throw error;
  }
  const renewed = await refreshSessionTokens(session.refreshToken);
  return { result: await call(renewed.accessToken), session: renewed };
}

export async function loginWithPassword(email: string, password: string): Promise<StoredSession> {
  const response = await fetch(apiUrl("auth/login"), jsonPost({ email, password }));
  await ensureOk(response);
  const body = await readObject(response);
  const user = requireObject(body, "user");
  const profile = requireObject(body, "profile");
  const session: StoredSession = {
    accessToken: body.accessToken as string,
    refreshToken: body.refreshToken as string,
    expiresAt: body.expiresAt as number | null | undefined,
    email: (typeof user.email === "string" && user.email !== "" ? user.email : profile.email) as string,
    userId: user.id as string,
    profileId: profile.id as string | null | undefined,
    firstName: profile.firstName as string | null | undefined,
    lastName: profile.lastName as string | null | undefined,
  };
  await signIn(session);
  return session;
}

// Renewals in flight, by the refresh token they spend. The back end redeems a refresh
// token once, so operations that meet a 401 together must share one renewal: a second
// one would be refused, and a refused renewal signs the worker out.
const renewals = new Map<string, Promise<StoredSession>>();

/**
 * How long a shared renewal may take, from its request to its save. Every operation
 * that meets a 401 waits on it, so one that is never answered must not hold them all.
 */
export const RENEWAL_TIMEOUT_MS = REQUEST_TIMEOUT_MS;

/** The end of a renewal whose sign-in has ended: the native owner's text, and the page's. */
export const NOT_SIGNED_IN = "This session is no longer signed in.";

/**
 * Renews the tokens with a refresh token, or joins the renewal that already spends it.
 * A token the current sign-in has spent already gives the session it led to, without a
 * request. Inside the desktop shell the native side owns the tokens of a stored
 * sign-in and renews them for the whole program; otherwise the page renews for itself.
 * One that runs out of time fails everyone waiting on it with the 408 `ApiError`, and
 * the next 401 renews afresh.
 */
export function refreshSessionTokens(refreshToken: string): Promise<StoredSession> {
  const running = renewals.get(refreshToken);
  if (running) return running;
  const owner = lineageOfToken(refreshToken);
  if (owner && owner.session.refreshToken !== refreshToken) return Promise.resolve(owner.session);
  // A signed-out worker's token: no request of that worker goes out any more.
  if (belongsToEndedLineage(refreshToken)) return Promise.reject(new ApiError(NOT_SIGNED_IN, 401));
  const controller = new AbortController();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const deadline = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      controller.abort();
      reject(new ApiError(TIMEOUT_MESSAGE, 408));
    }, RENEWAL_TIMEOUT_MS);
  });
  const byNative = isDesktopShell() && (owner ? owner.lineage.native : true);
  const lineage = owner?.lineage ?? null;
  const renewing = byNative
    ? renewByNative(refreshToken, lineage)
    : renewOnce(refreshToken, lineage, owner?.session ?? null, controller.signal);
  const renewal = Promise.race([renewing, deadline]).finally(() => {
    clearTimeout(timer);
    renewals.delete(refreshToken);
  });
  renewals.set(refreshToken, renewal);
  return renewal;
}

/** The native owner's text for a refresh token the back end refused, before "(<status> <reason>)". */
const NATIVE_REFUSED = "Session expired. Sign in again.";

/** The native owner's refusal as the page's error: a refusal with its status keeps it
 * (a 401 ends the sign-in), one without a status or the end of its sign-in is a 401;
 * anything else (no answer) keeps the session. */
function nativeRenewalError(failure: unknown): Error {
  const text = typeof failure === "string" ? failure : failure instanceof Error ? failure.message : JSON.stringify(failure);
  if (text === NATIVE_REFUSED || text === NOT_SIGNED_IN) return new ApiError(text, 401);
  const status = text.startsWith(NATIVE_REFUSED) ? /\((\d{3})\b/.exec(text) : null;
  if (status) return new ApiError(text, Number(status[1]));
  return failure instanceof Error ? failure : new Error(text);
}

async function renewByNative(refreshToken: string, lineage: Lineage | null): Promise<StoredSession> {
  let answer: unknown;
  try {
    answer = await renewDesktopSession(refreshToken);
  } catch (failure) {
    throw nativeRenewalError(failure);
  }
  if (!isPresentSession(answer)) throw new Error(UNREADABLE_ANSWER);
  // Stored by the native side already; the store takes it by compare-and-set.
  return renewedFor(lineage, refreshToken, answer, false);
}

/** The session the calls that met the 401 repeat with; none once their sign-in has ended. */
async function renewedFor(lineage: Lineage | null, spent: string, renewed: StoredSession, store: boolean) {
  const session = await takeRenewedSession(lineage, spent, renewed, store);
  if (!session) throw new ApiError(NOT_SIGNED_IN, 401);
  return session;
}

async function renewOnce(
  refreshToken: string,
  lineage: Lineage | null,
  identity: StoredSession | null,
  signal: AbortSignal,
): Promise<StoredSession> {
  let body: Json;
  try {
    const response = await fetch(apiUrl("auth/refresh"), { ...jsonPost({ refreshToken }), signal });
    await ensureOk(response);
    body = await readObject(response);
  } catch (refusal) {
    // Our own renewal of the same token may have settled meanwhile.
    const owner = isApiError(refusal) ? lineageOfToken(refreshToken) : null;
    if (owner && owner.lineage === lineage && owner.session.refreshToken !== refreshToken) return owner.session;
    throw refusal;
  }
  // Given up on: the callers have their failure, and nobody takes these tokens.
  if (signal.aborted) throw new ApiError(TIMEOUT_MESSAGE, 408);
  // The identity is the sign-in's that spent the token, never the session met later.
  const renewed: StoredSession = {
    accessToken: body.accessToken as string,
    refreshToken: body.refreshToken as string,
    expiresAt: body.expiresAt as number | null | undefined,
    email: identity?.email ?? "",
    userId: identity?.userId ?? "",
    profileId: identity?.profileId,
    firstName: identity?.firstName,
    lastName: identity?.lastName,
  };
  return renewedFor(lineage, refreshToken, renewed, true);
}

export async function fetchMe(accessToken: string): Promise<AccountModel> {
  const lineage = currentLineage();
  const response = await timedFetch(apiUrl("me"), { method: "GET", headers: authHeaders(accessToken) });
  await ensureOk(response);
  const body = await readObject(response);
  const profile = requireObject(body, "profile");
  const owner = isObject(body.user) && typeof body.user.id === "string" ? body.user.id : undefined;
  await patchSessionProfileId(profile.id as string, owner, lineage);
  const user = requireObject(body, "user");
  const drive = requireObject(body, "drive");
  const recording = requireObject(body, "recording");
  return {
    profileId: profile.id as string,
    email: (typeof user.email === "string" && user.email !== "" ? user.email : profile.email) as string,
    firstName: (profile.firstName ?? null) as string | null,
    lastName: (profile.lastName ?? null) as string | null,
    driveConnected: drive.connected as boolean,
    driveEmail: (drive.googleAccountEmail ?? null) as string | null,
    recordingAllowed: recording.allowed as boolean,
    recordingBlockedReason: (recording.blockedReason ?? null) as string | null,
    recordingMessage: (recording.message ?? null) as string | null,
    recordingQuality: (recording.quality ?? "balanced") as string,
    recordingPreset: (recording.preset ?? { ...DEFAULT_PRESET }) as ServerPreset,
    schedule: (body.schedule ?? { ...DEFAULT_SCHEDULE }) as Schedule,
    shift: body.shift as ShiftState,
    quota: (body.quota ?? null) as Quota | null,
  };
}

export async function loadAccount(session: StoredSession): Promise<{ me: AccountModel; session: StoredSession }> {
  const { result, session: used } = await withRenewal(session, fetchMe);
  return { me: result, session: used };
}

export async function fetchRecordingPreset(accessToken: string): Promise<RecordingSettings> {
  const response = await fetch(apiUrl("recording-preset"), { method: "GET", headers: authHeaders(accessToken) });
  await ensureOk(response);
  const body = await readObject(response);
  return {
    quality: body.quality,
    preset: body.preset as ServerPreset,
    allowIdleRecording: Boolean(body.allowIdleRecording),
    version: body.version,
  };
}

export async function loadRecordingPreset(
  session: StoredSession,
): Promise<RecordingSettings & { session: StoredSession }> {
  const { result, session: used } = await withRenewal(session, fetchRecordingPreset);
  return { ...result, session: used };
}

export interface SessionStartBody {
  shiftId?: string | null;
  startedAt?: string;
  [other: string]: unknown;
}

const SESSION_BUSY_WAITS_MS = [200, 600, 1000, 1400, 1800, 2200];

function isSessionConflict(error: unknown): boolean {
  return isApiError(error, 409) && error.message.toLowerCase().includes("session");
}

function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function sessionStartAttempt(session: StoredSession, body: SessionStartBody): Promise<ServerRecordingSession> {
  const response = await timedFetch(apiUrl("recordings/session-start"), {
    method: "POST",
    headers: authHeaders(session.accessToken, { "Content-Type": "application/json" }),
    body: JSON.stringify(body),
  });
  await ensureOk(response);
  const answer = await readObject(response);
  const recording = requireObject(answer, "recording");
  return {
    recordingId: recording.id as string,
    shiftId: (recording.shiftId ?? body.shiftId ?? null) as string | null,
    maxRecordSeconds: (answer.maxRecordSeconds ?? null) as number | null,
    quota: (answer.quota ?? null) as Quota | null,
    session,
  };
}

/**
 * Opens the back end's recording session. A 401 renews once and makes one final
 * attempt; a 409 about a session still open is waited out with up to six further
 * attempts, all with the caller's session.
 */
export async function startServerSession(
  session: StoredSession,
  body: SessionStartBody,
): Promise<ServerRecordingSession> {
  let firstConflict: unknown;
  try {
    return await sessionStartAttempt(session, body);
  } catch (error) {
    if (isApiError(error, 401)) {
      const renewed = await refreshSessionTokens(session.refreshToken);
      return sessionStartAttempt(renewed, body);
    }
    if (!isSessionConflict(error)) throw error;
    firstConflict = error;
  }
  for (const wait of SESSION_BUSY_WAITS_MS) {
    await sleep(wait);
    try {
      return await sessionStartAttempt(session, body);
    } catch (error) {
      if (!isSessionConflict(error)) throw error;
    }
  }
  throw firstConflict;
}

export type SessionEndMode = "cancel" | "release";

export async function endServerSession(
  session: StoredSession,
  recordingId: string,
  mode: SessionEndMode = "cancel",
): Promise<{ session: StoredSession }> {
  const { session: used } = await withRenewal(session, async (accessToken) => {
    const response = await timedFetch(apiUrl("recordings/session-end"), {
      method: "POST",
      headers: authHeaders(accessToken, { "Content-Type": "application/json" }),
      body: JSON.stringify({ recordingId, mode }),
    });
    await ensureOk(response);
  });
  return { session: used };
}

export function detectPlatform(userAgent: string = navigator.userAgent): "windows" | "mac" {
  return userAgent.toLowerCase().includes("win") ? "windows" : "mac";
}

export async function fetchUpdateInfo(): Promise<UpdateInfo> {
  const response = await fetch(apiUrl(`update?platform=${detectPlatform()}`));
  await ensureOk(response);
  return (await readJson(response)) as UpdateInfo;
}
