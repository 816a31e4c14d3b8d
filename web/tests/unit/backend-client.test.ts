import { afterAll, afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  ApiError,
  authHeaders,
  clientClockHeaders,
  detectPlatform,
  endServerSession,
  fetchMe,
  fetchRecordingPreset,
  fetchUpdateInfo,
  loadAccount,
  loginWithPassword,
  NOT_SIGNED_IN,
  refreshSessionTokens,
  startServerSession,
  TIMEOUT_MESSAGE,
} from "../../src/api/backendClient";
import { devBackendAddress, resolveApiBase } from "../../src/config";
import { beginPageLoad, loadSession, saveSession, SESSION_KEY, signIn, signOut, currentLineage } from "../../src/session/sessionStore";
import type { StoredSession } from "../../src/session/types";
import { installFetchStub, json, type FetchStub } from "../support/fetch-stub";
import { installBridgeDouble } from "../support/bridge-double";
import { meBody } from "../support/fixtures";

const ME = "/api/desktop/me";
const REFRESH = "/api/desktop/auth/refresh";
const LOGIN = "/api/desktop/auth/login";
const START = "/api/desktop/recordings/session-start";
const END = "/api/desktop/recordings/session-end";

const session: StoredSession = {
  accessToken: "acc-1",
  refreshToken: "ref-1",
  expiresAt: 100,
  email: "w@example.com",
  userId: "u1",
  profileId: "p1",
  firstName: "Wen",
  lastName: "Li",
};


let stub: FetchStub;
const savedTz = process.env.TZ;
beforeEach(() => {
  localStorage.clear();
  // Each test is a page load of its own: no sign-in of an earlier one is held.
  beginPageLoad();
  stub = installFetchStub();
});
afterEach(() => {
  stub.restore();
  vi.useRealTimers();
  process.env.TZ = savedTz;
});
afterAll(() => {
  process.env.TZ = savedTz;
});

describe("settings and headers", () => {
  it.each([
    ["https://api.example.com/", "https://api.example.com"],
    ["https://api.example.com//", "https://api.example.com/"],
    ["https://api.example.com", "https://api.example.com"],
    ["", "http://127.0.0.1:3000"],
    ["/", "http://127.0.0.1:3000"],
    [undefined, "http://127.0.0.1:3000"],
  ])("base %j gives %j", (raw, base) => expect(resolveApiBase(raw)).toBe(base));

  it.each([
    ["3100", "", "http://127.0.0.1:3100"],
    ["3100", "https://api.example.com", "https://api.example.com"],
    ["", "", "http://127.0.0.1:3000"],
    [undefined, "", "http://127.0.0.1:3000"],
  ])("development back end on port %j, base %j gives %j", (port, raw, base) =>
    expect(resolveApiBase(raw, devBackendAddress(port))).toBe(base),
  );

  it("sends requests to the development back end without a built-in base", async () => {
    stub.answer(ME, json(200, meBody()));
    await fetchMe("t");
    expect(stub.requests[0].url).toBe("http://127.0.0.1:3000/api/desktop/me");
  });

  it.each([
    ["UTC", [2025, 0, 5, 0, 0], { date: "2025-01-05", minutes: "0", offset: "0" }],
    ["UTC", [2025, 2, 7, 23, 59, 59], { date: "2025-03-07", minutes: "1439", offset: "0" }],
    ["Etc/GMT-2", [2025, 5, 1, 12, 30], { date: "2025-06-01", minutes: "750", offset: "-120" }],
    ["America/New_York", [2025, 0, 15, 8, 5], { date: "2025-01-15", minutes: "485", offset: "300" }],
    ["America/New_York", [2025, 6, 15, 8, 5], { date: "2025-07-15", minutes: "485", offset: "240" }],
    ["Asia/Kolkata", [2025, 0, 5, 9, 0], { date: "2025-01-05", minutes: "540", offset: "-330" }],
  ] as const)("clock headers in %s at %j", (tz, parts, expected) => {
    process.env.TZ = tz;
    const [y, mo, d, h, mi, s = 0] = parts as readonly number[];
    expect(clientClockHeaders(new Date(y, mo, d, h, mi, s))).toEqual({
      "X-Client-Local-Date": expected.date,
      "X-Client-Local-Minutes": expected.minutes,
      "X-Client-Timezone-Offset": expected.offset,
    });
  });

  it("auth headers: bearer, the clock, then extras replacing same-named ones", () => {
    const headers = authHeaders("tok", { "Content-Type": "application/json", authorization: "Bearer other" });
    expect(Object.keys(headers)).toEqual([
      "X-Client-Local-Date",
      "X-Client-Local-Minutes",
      "X-Client-Timezone-Offset",
      "Content-Type",
      "authorization",
    ]);
    expect(Object.keys(authHeaders("tok"))[0]).toBe("Authorization");
    expect(authHeaders("tok").Authorization).toBe("Bearer tok");
  });

  it("login, refresh and the update query send none of the clock headers", async () => {
    stub.answer(LOGIN, json(401, { error: "Invalid email or password." }));
    stub.answer(REFRESH, json(401, {}));
    stub.answer("/api/desktop/update", json(200, { version: "1.0.0" }));
    await expect(loginWithPassword("a", "b")).rejects.toThrow();
    await expect(refreshSessionTokens("r")).rejects.toThrow();
    await fetchUpdateInfo();
    expect(stub.requests[0].headers).toEqual({ "content-type": "application/json" });
    expect(stub.requests[1].headers).toEqual({ "content-type": "application/json" });
    expect(stub.requests[2].headers).toEqual({});
  });
});

describe("errors", () => {
  it.each([
    [{ status: 401, json: { error: "Invalid email or password." } }, 401, "Invalid email or password."],
    [{ status: 400, json: { error: "" } }, 400, "Request failed (400)"],
    [{ status: 502, text: "<html>Bad gateway</html>" }, 502, "Request failed (502)"],
    [{ status: 500 }, 500, "Request failed (500)"],
    [{ status: 403, json: { message: "nope" } }, 403, "Request failed (403)"],
  ])("answer %j fails with %s %j", async (answer, status, message) => {
    stub.answer(LOGIN, answer);
    const error = await loginWithPassword("a@b.c", "pw").catch((e) => e);
    expect(error).toBeInstanceOf(ApiError);
    expect(error).toBeInstanceOf(Error);
    expect(error).toMatchObject({ status, message });
    expect(stub.paths()).toEqual([LOGIN]);
  });

  it("network failures pass on unchanged and are not ApiErrors", async () => {
    const error = await fetchMe("t").catch((e) => e);
    expect(error).toBeInstanceOf(TypeError);
    expect(error).not.toBeInstanceOf(ApiError);
  });

  it("a success that is not JSON or lacks a required object is a plain error", async () => {
    stub.answer(LOGIN, { status: 200, text: "hello" }, json(200, { accessToken: "a", user: { id: "u" } }));
    for (let i = 0; i < 2; i++) {
      const error = await loginWithPassword("a", "b").catch((e) => e);
      expect(error).toBeInstanceOf(Error);
      expect(error).not.toBeInstanceOf(ApiError);
    }
    expect(localStorage.getItem(SESSION_KEY)).toBeNull();
  });
});

describe("sign-in and renewal", () => {
  it("login builds, saves and returns the session", async () => {
    stub.answer(
      LOGIN,
      json(200, {
        accessToken: "a",
        refreshToken: "r",
        expiresAt: 1700,
        user: { id: "u9", email: "" },
        profile: { id: "p9", email: "p@example.com", firstName: "F", lastName: null },
      }),
    );
    const result = await loginWithPassword("p@example.com", " pw ");
    expect(stub.requests[0].body).toEqual({ email: "p@example.com", password: " pw " });
    expect(result).toEqual({
      accessToken: "a",
      refreshToken: "r",
      expiresAt: 1700,
      email: "p@example.com",
      userId: "u9",
      profileId: "p9",
      firstName: "F",
      lastName: null,
    });
    expect(await loadSession()).toEqual(result);
  });

  it("login fails when the save fails, without returning the tokens", async () => {
    const bridge = installBridgeDouble();
    try {
      bridge.on("store_desktop_session", () => {
        throw "Failed to write desktop-session.json: disk full";
      });
      stub.answer(LOGIN, json(200, { accessToken: "a", refreshToken: "r", user: { id: "u", email: "e" }, profile: { id: "p" } }));
      await expect(loginWithPassword("e", "p")).rejects.toBe("Failed to write desktop-session.json: disk full");
      expect(bridge.callsOf("set_upload_session")).toHaveLength(0);
    } finally {
      bridge.uninstall();
    }
  });

  it("a renewal takes the identity of the sign-in that holds the token; one no sign-in holds gets none and is stored nowhere", async () => {
    stub.answer(REFRESH, json(200, { accessToken: "a2", refreshToken: "r2", expiresAt: 5 }));
    await saveSession({ ...session, accessToken: "stored", profileId: "stored-profile" });
    const alone = await refreshSessionTokens("r1");
    expect(stub.requests[0].body).toEqual({ refreshToken: "r1" });
    expect(alone).toEqual({ accessToken: "a2", refreshToken: "r2", expiresAt: 5, email: "", userId: "" });
    expect(await loadSession()).toMatchObject({ accessToken: "stored", refreshToken: "ref-1" });

    const renewed = await refreshSessionTokens("ref-1");
    expect(renewed).toEqual({ ...session, accessToken: "a2", refreshToken: "r2", expiresAt: 5, profileId: "stored-profile" });
    expect(await loadSession()).toEqual(renewed);
  });

  it("401 from me, good renewal: me, refresh, me, and the new session everywhere", async () => {
    await saveSession(session);
    stub.answer(ME, json(401, { error: "expired" }), json(200, meBody()));
    stub.answer(REFRESH, json(200, { accessToken: "acc-2", refreshToken: "ref-2", expiresAt: 200 }));
    const { me, session: used } = await loadAccount(session);
    expect(stub.paths()).toEqual([ME, REFRESH, ME]);
    expect(stub.requests[0].headers.authorization).toBe("Bearer acc-1");
    expect(stub.requests[2].headers.authorization).toBe("Bearer acc-2");
    expect(used).toMatchObject({ accessToken: "acc-2", refreshToken: "ref-2", email: session.email });
    expect(await loadSession()).toEqual(used);
    expect(me.profileId).toBe("p1");
  });

  it("without a 401 the caller's own session object comes back", async () => {
    stub.answer(ME, json(200, meBody()));
    const result = await loadAccount(session);
    expect(result.session).toBe(session);
  });

  it("refused renewal passes its own 401; a second 401 makes no third request", async () => {
    stub.answer(ME, json(401, {}));
    stub.answer(REFRESH, json(401, { error: "Session expired." }));
    await expect(loadAccount(session)).rejects.toMatchObject({ status: 401, message: "Session expired." });
    expect(stub.paths()).toEqual([ME, REFRESH]);

    stub.requests.length = 0;
    stub.answer(REFRESH, json(200, { accessToken: "acc-2", refreshToken: "ref-2" }));
    await expect(loadAccount(session)).rejects.toMatchObject({ status: 401 });
    expect(stub.paths()).toEqual([ME, REFRESH, ME]);
  });

  it("renewal refused with 500 keeps its status", async () => {
    stub.answer(ME, json(401, {}));
    stub.answer(REFRESH, json(500, {}));
    await expect(loadAccount(session)).rejects.toMatchObject({ status: 500, message: "Request failed (500)" });
  });
});

describe("one refresh token, several renewals", () => {
  const bearer = (path: string) => stub.requests.filter((r) => r.path === path).map((r) => r.headers.authorization);

  it("operations meeting a 401 together share one renewal and each repeat with its session", async () => {
    await saveSession(session);
    stub.answer(ME, json(401, {}), json(200, meBody()));
    stub.answer(START, json(401, {}), json(200, { recording: { id: "rec-1", shiftId: "s1" } }));
    stub.answer(END, json(401, {}), json(200, {}));
    stub.answer(REFRESH, json(200, { accessToken: "acc-2", refreshToken: "ref-2" }), json(401, { error: "Invalid refresh token" }));
    const [me, started, ended] = await Promise.all([
      loadAccount(session),
      startServerSession(session, { shiftId: "s1" }),
      endServerSession(session, "rec-0", "cancel"),
    ]);
    expect(stub.paths().filter((p) => p === REFRESH)).toHaveLength(1);
    for (const used of [me.session, started.session, ended.session]) expect(used.accessToken).toBe("acc-2");
    expect([...bearer(ME), ...bearer(START), ...bearer(END)]).toEqual(
      ["Bearer acc-1", "Bearer acc-2", "Bearer acc-1", "Bearer acc-2", "Bearer acc-1", "Bearer acc-2"],
    );
  });

  it("a token our own settled renewal spent: the sign-in's newer session, without a request, not a sign-out", async () => {
    await saveSession(session);
    stub.answer(REFRESH, json(200, { accessToken: "acc-2", refreshToken: "ref-2" }), json(401, { error: "Invalid refresh token" }));
    await refreshSessionTokens(session.refreshToken);
    stub.answer(ME, json(401, {}), json(200, meBody()));
    const { session: used } = await loadAccount(session);
    expect(used).toMatchObject({ accessToken: "acc-2", refreshToken: "ref-2" });
    expect(bearer(ME)).toEqual(["Bearer acc-1", "Bearer acc-2"]);
    expect(stub.paths().filter((p) => p === REFRESH)).toHaveLength(1);
  });

  it.each([
    ["a sign-out", () => signOut(currentLineage())],
    ["another worker's sign-in", () => signIn({ ...session, accessToken: "acc-b", refreshToken: "ref-b", userId: "u2", email: "b@example.com" })],
  ])("a renewal answered after %s reaches no session and repeats no call; a later call of that worker renews nothing", async (_case, meanwhile) => {
    await saveSession(session);
    let answer!: () => void;
    stub.answer(ME, json(401, {}));
    stub.answer(REFRESH, () => new Promise<Response>((resolve) => (answer = () => resolve(new Response(JSON.stringify({ accessToken: "acc-2", refreshToken: "ref-2" }))))));
    const loading = loadAccount(session).catch((e: unknown) => e);
    await vi.waitFor(() => expect(stub.paths()).toContain(REFRESH));
    const stored = await meanwhile().then(() => localStorage.getItem(SESSION_KEY));
    answer();
    expect(await loading).toMatchObject({ status: 401, message: NOT_SIGNED_IN });
    await expect(loadAccount(session)).rejects.toMatchObject({ status: 401, message: NOT_SIGNED_IN });
    expect(stub.paths()).toEqual([ME, REFRESH, ME]);
    expect(localStorage.getItem(SESSION_KEY)).toBe(stored);
  });

  describe("inside the desktop shell, where the native side owns the tokens", () => {
    let bridge: ReturnType<typeof installBridgeDouble>;
    beforeEach(() => {
      bridge = installBridgeDouble();
      bridge.state.session = { ...session };
    });
    afterEach(() => bridge.uninstall());

    it("callers meeting a 401 together ask the native owner once and never redeem the token themselves", async () => {
      stub.answer(ME, json(401, {}), json(200, meBody()));
      stub.answer(END, json(401, {}), json(200, {}));
      stub.answer(REFRESH, json(200, { accessToken: "acc-2", refreshToken: "ref-2" }), json(401, { error: "Invalid refresh token" }));
      const [me, ended] = await Promise.all([loadAccount(session), endServerSession(session, "rec-0", "cancel")]);
      expect(bridge.callsOf("renew_desktop_session")).toEqual([{ refreshToken: "ref-1" }]);
      // The one redemption is the native owner's.
      expect(stub.paths().filter((p) => p === REFRESH)).toHaveLength(1);
      for (const used of [me.session, ended.session]) expect(used).toMatchObject({ accessToken: "acc-2", refreshToken: "ref-2", userId: "u1" });
      expect(bearer(ME)).toEqual(["Bearer acc-1", "Bearer acc-2"]);
    });

    it.each([
      ["a refusal of the token", "Session expired. Sign in again. (401 Unauthorized)", 401],
      ["a refusal without its status", "Session expired. Sign in again.", 401],
      ["the back end's own trouble", "Session expired. Sign in again. (503 Service Unavailable)", 503],
      ["a token that is no longer signed in", "This session is no longer signed in.", 401],
      ["no answer from the back end", "Could not reach the server.", null],
    ])("%s: the renewal fails %s", async (_case, text, status) => {
      bridge.on("renew_desktop_session", () => {
        throw text;
      });
      stub.answer(ME, json(401, {}));
      const failure = await loadAccount(session).catch((e: unknown) => e);
      expect(failure).toMatchObject({ message: text });
      if (status === null) expect(failure).not.toBeInstanceOf(ApiError);
      else expect(failure).toMatchObject({ status });
      expect(stub.paths()).toEqual([ME]);
    });
  });
});

describe("the account answer", () => {
  it("fills the defaults", async () => {
    const body = meBody({ schedule: undefined, quota: undefined });
    (body.recording as Record<string, unknown>).preset = null;
    (body.recording as Record<string, unknown>).quality = null;
    (body.user as Record<string, unknown>).email = "";
    stub.answer(ME, json(200, body));
    const me = await fetchMe("t");
    expect(me).toEqual({
      profileId: "p1",
      email: "profile@example.com",
      firstName: "Wen",
      lastName: "Li",
      driveConnected: true,
      driveEmail: "d@example.com",
      recordingAllowed: true,
      recordingBlockedReason: null,
      recordingMessage: "ok",
      recordingQuality: "balanced",
      recordingPreset: { width: 1280, height: 720, fps: 5, crf: 28, label: "Recommended" },
      schedule: { useAgencyTimezone: true, timezone: "UTC", timezoneLabel: "UTC" },
      shift: body.shift,
      quota: null,
    });
    expect(stub.requests[0].headers.authorization).toBe("Bearer t");
    expect(stub.requests[0].headers["x-client-local-minutes"]).toMatch(/^\d+$/);
  });

  it("patches the stored profile id only when it differs, before the model", async () => {
    const setItem = vi.spyOn(Storage.prototype, "setItem");
    await saveSession({ ...session, profileId: null });
    setItem.mockClear();
    stub.answer(ME, json(200, meBody()));
    await fetchMe("t");
    expect(setItem).toHaveBeenCalledTimes(1);
    expect((await loadSession())?.profileId).toBe("p1");
    setItem.mockClear();
    await fetchMe("t");
    expect(setItem).not.toHaveBeenCalled();
    setItem.mockRestore();
  });

  it("a missing profile fails before the patch; a missing drive after it", async () => {
    await saveSession({ ...session, profileId: "old" });
    stub.answer(ME, json(200, meBody({ profile: undefined })), json(200, meBody({ drive: undefined })));
    await expect(fetchMe("t")).rejects.not.toBeInstanceOf(ApiError);
    expect((await loadSession())?.profileId).toBe("old");
    await expect(fetchMe("t")).rejects.toThrow();
    expect((await loadSession())?.profileId).toBe("p1");
  });

  it.each([
    [undefined, false],
    [null, false],
    [false, false],
    [0, false],
    ["", false],
    [true, true],
    ["yes", true],
    [1, true],
  ])("allowIdleRecording %j reads as %s", async (value, expected) => {
    stub.answer("/api/desktop/recording-preset", json(200, { quality: "q", preset: { width: 1 }, allowIdleRecording: value, version: 3 }));
    await expect(fetchRecordingPreset("t")).resolves.toEqual({ quality: "q", preset: { width: 1 }, allowIdleRecording: expected, version: 3 });
  });
});

describe("time limit", () => {
  function hang(): (r: unknown, signal: AbortSignal | undefined) => Promise<Response> {
    return (_r, signal) =>
      new Promise((_resolve, reject) => {
        signal?.addEventListener("abort", () => reject(new DOMException("The operation was aborted.", "AbortError")));
      });
  }

  it("no headers within 25 s on me, session start or session end gives the 408 ApiError", async () => {
    vi.useFakeTimers();
    stub.answer(ME, hang());
    stub.answer(START, hang());
    stub.answer(END, hang());
    const calls = [fetchMe("t"), startServerSession(session, { shiftId: null }), endServerSession(session, "rec")];
    const settled = calls.map((p) => p.catch((e) => e));
    await vi.advanceTimersByTimeAsync(24_999);
    expect(stub.requests).toHaveLength(3);
    await vi.advanceTimersByTimeAsync(1);
    for (const error of await Promise.all(settled)) {
      expect(error).toBeInstanceOf(ApiError);
      expect(error).toMatchObject({ status: 408, message: TIMEOUT_MESSAGE });
    }
  });

  it("a renewal never answered fails every caller joined to it at 25 s; the next 401 renews afresh", async () => {
    vi.useFakeTimers();
    await saveSession(session);
    stub.answer(ME, json(401, {}), json(401, {}), json(200, meBody()));
    stub.answer(END, json(401, {}));
    stub.answer(REFRESH, hang(), json(200, { accessToken: "acc-2", refreshToken: "ref-2" }));
    const failures: unknown[] = [];
    for (const call of [loadAccount(session), endServerSession(session, "rec-1")]) call.catch((e) => failures.push(e));
    await vi.advanceTimersByTimeAsync(24_999);
    expect(stub.paths().filter((p) => p === REFRESH)).toHaveLength(1);
    expect(failures).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(failures).toHaveLength(2);
    for (const error of failures) expect(error).toMatchObject({ status: 408, message: TIMEOUT_MESSAGE });
    const { session: used } = await loadAccount(session);
    expect(used.accessToken).toBe("acc-2");
    expect(stub.paths().filter((p) => p === REFRESH)).toHaveLength(2);
  });

  it("a slow body after prompt headers does not time out", async () => {
    vi.useFakeTimers();
    let push!: (text: string) => void;
    stub.answer(ME, () => {
      const stream = new ReadableStream<Uint8Array>({
        start(controller) {
          push = (text) => {
            controller.enqueue(new TextEncoder().encode(text));
            controller.close();
          };
        },
      });
      return new Response(stream, { status: 200 });
    });
    const result = fetchMe("t");
    await vi.advanceTimersByTimeAsync(40_000);
    push(JSON.stringify(meBody()));
    await expect(result).resolves.toMatchObject({ profileId: "p1" });
  });

  it("login has no time limit", async () => {
    vi.useFakeTimers();
    let answer!: (r: Response) => void;
    stub.answer(LOGIN, () => new Promise<Response>((resolve) => (answer = resolve)));
    const pending = loginWithPassword("a", "b").catch((e) => e);
    await vi.advanceTimersByTimeAsync(60_000);
    answer(new Response(JSON.stringify({ error: "late" }), { status: 401 }));
    expect(await pending).toMatchObject({ status: 401, message: "late" });
  });
});

describe("session start and end", () => {
  const recording = (id: string, shiftId?: string | null) =>
    json(200, { recording: { id, shiftId }, maxRecordSeconds: 3600, quota: { remainingSeconds: 10 } });
  const busy = json(409, { error: "Session already active" });

  it("waits 200, 600 and 1,000 ms between attempts on a session 409", async () => {
    vi.useFakeTimers();
    stub.answer(START, busy, busy, busy, recording("rec-1", "s1"));
    const body = { shiftId: "s1", startedAt: "2025-06-02T10:00:00" };
    const result = startServerSession(session, body);
    const counts: number[] = [];
    for (const step of [0, 199, 1, 599, 1, 999, 1]) {
      await vi.advanceTimersByTimeAsync(step);
      counts.push(stub.requests.length);
    }
    expect(counts).toEqual([1, 1, 2, 2, 3, 3, 4]);
    await expect(result).resolves.toEqual({
      recordingId: "rec-1",
      shiftId: "s1",
      maxRecordSeconds: 3600,
      quota: { remainingSeconds: 10 },
      session,
    });
    expect(stub.requests.every((r) => r.headers.authorization === "Bearer acc-1")).toBe(true);
    expect(stub.requests[0].body).toEqual(body);
    expect(stub.requests[0].headers["content-type"]).toBe("application/json");
  });

  it("seven session 409s fail with the first one's message after 7,200 ms", async () => {
    vi.useFakeTimers();
    stub.answer(START, json(409, { error: "Session open (1)" }), json(409, { error: "session open (later)" }));
    const result = startServerSession(session, { shiftId: null }).catch((e) => e);
    await vi.advanceTimersByTimeAsync(7_199);
    expect(stub.requests).toHaveLength(6);
    await vi.advanceTimersByTimeAsync(1);
    expect(stub.requests).toHaveLength(7);
    expect(await result).toMatchObject({ status: 409, message: "Session open (1)" });
  });

  it.each([
    ["a 409 without the word fails at once", [json(409, { error: "Conflict" })], [START], 409],
    ["a 401 on a further attempt fails at once", [busy, json(401, {})], [START, START], 401],
    ["a 409 after the renewal is final", [json(401, {}), busy], [START, REFRESH, START], 409],
  ] as const)("%s", async (_name, answers, paths, status) => {
    vi.useFakeTimers();
    stub.answer(START, ...answers);
    stub.answer(REFRESH, json(200, { accessToken: "acc-2", refreshToken: "ref-2" }));
    const result = startServerSession(session, { shiftId: null }).catch((e) => e);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(await result).toMatchObject({ status });
    expect(stub.paths()).toEqual(paths);
  });

  it("shift id falls back to the request's, then null", async () => {
    stub.answer(START, json(200, { recording: { id: "r" } }));
    await expect(startServerSession(session, { shiftId: null })).resolves.toMatchObject({ shiftId: null, maxRecordSeconds: null, quota: null });
    await expect(startServerSession(session, { shiftId: "s7" })).resolves.toMatchObject({ shiftId: "s7" });
  });

  it("session end succeeds on 200 or 204 with an empty body, default mode cancel", async () => {
    stub.answer(END, { status: 204 }, { status: 200, text: "" });
    await expect(endServerSession(session, "rec-1")).resolves.toEqual({ session });
    await expect(endServerSession(session, "rec-1", "release")).resolves.toEqual({ session });
    expect(stub.requests.map((r) => r.body)).toEqual([
      { recordingId: "rec-1", mode: "cancel" },
      { recordingId: "rec-1", mode: "release" },
    ]);
  });

  it("session end renews once on 401", async () => {
    stub.answer(END, json(401, {}), { status: 204 });
    stub.answer(REFRESH, json(200, { accessToken: "acc-2", refreshToken: "ref-2" }));
    const { session: used } = await endServerSession(session, "rec-1");
    expect(used.accessToken).toBe("acc-2");
    expect(stub.paths()).toEqual([END, REFRESH, END]);
  });
});

describe("update query", () => {
  it.each([
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Edg/120", "windows"],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", "mac"],
    ["DARWIN", "windows"],
  ])("%s asks for %s", (ua, platform) => expect(detectPlatform(ua)).toBe(platform));

  it("returns the answer whole", async () => {
    stub.answer("/api/desktop/update", json(200, { version: "0.3.0", downloadUrl: "https://x", forceUpdate: false, extra: 1 }));
    await expect(fetchUpdateInfo()).resolves.toEqual({ version: "0.3.0", downloadUrl: "https://x", forceUpdate: false, extra: 1 });
    expect(stub.requests[0].url).toMatch(/\/api\/desktop\/update\?platform=(windows|mac)$/);
  });
});
