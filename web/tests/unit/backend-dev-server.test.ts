// The back-end client against the development back end on loopback.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { SEEDED_WORKER, startDevBackend, type DevBackend } from "../support/dev-backend";

let backend: DevBackend;
let client: typeof import("../../src/api/backendClient");
let store: typeof import("../../src/session/sessionStore");

beforeAll(async () => {
  backend = await startDevBackend();
  vi.stubEnv("API_BASE_URL", `${backend.url}/`);
  vi.resetModules();
  client = await import("../../src/api/backendClient");
  store = await import("../../src/session/sessionStore");
});
afterAll(async () => {
  vi.unstubAllEnvs();
  await backend?.stop();
});
beforeEach(async () => {
  localStorage.clear();
  await backend.control("POST", "reset");
});
afterEach(() => {
  vi.useRealTimers();
});

const paths = async () => (await backend.requests()).map((r) => `${r.method} ${r.path}`);

describe("against the development back end", () => {
  it("signs the seeded worker in and loads the account with the clock headers", async () => {
    const session = await client.loginWithPassword(SEEDED_WORKER.email, SEEDED_WORKER.password);
    expect(session).toMatchObject({ email: SEEDED_WORKER.email, userId: "user-0001", profileId: SEEDED_WORKER.profileId });
    expect(await store.loadSession()).toEqual(session);
    const { me, session: used } = await client.loadAccount(session);
    expect(used).toBe(session);
    expect(me.profileId).toBe(SEEDED_WORKER.profileId);
    const [login, meRequest] = await backend.requests();
    expect(login.path).toBe("/api/desktop/auth/login");
    expect(login.headers).not.toHaveProperty("x-client-local-date");
    expect(meRequest.headers.authorization).toBe(`Bearer ${session.accessToken}`);
    expect(meRequest.headers["x-client-local-date"]).toMatch(/^\d{4}-\d\d-\d\d$/);
    expect(meRequest.headers["x-client-local-minutes"]).toMatch(/^\d{1,4}$/);
    expect(meRequest.headers["x-client-timezone-offset"]).toMatch(/^-?\d+$/);
  });

  it("refuses a wrong password with the back end's text", async () => {
    await expect(client.loginWithPassword(SEEDED_WORKER.email, "nope")).rejects.toMatchObject({
      status: 401,
      message: "Invalid email or password.",
    });
    expect(await paths()).toEqual(["POST /api/desktop/auth/login"]);
  });

  it("an expired access token is renewed once and the call repeated", async () => {
    const session = await client.loginWithPassword(SEEDED_WORKER.email, SEEDED_WORKER.password);
    await backend.control("POST", "tokens/expire");
    await backend.control("DELETE", "requests");
    const { session: renewed } = await client.loadAccount(session);
    expect(renewed.accessToken).not.toBe(session.accessToken);
    expect(renewed.email).toBe(SEEDED_WORKER.email);
    expect(await paths()).toEqual(["GET /api/desktop/me", "POST /api/desktop/auth/refresh", "GET /api/desktop/me"]);
    expect(await store.loadSession()).toEqual(renewed);
  });

  it("a refused renewal reaches the caller as its 401", async () => {
    const session = await client.loginWithPassword(SEEDED_WORKER.email, SEEDED_WORKER.password);
    await backend.control("POST", "tokens/expire");
    await backend.control("POST", "tokens/revoke-refresh");
    await expect(client.loadAccount(session)).rejects.toMatchObject({ status: 401, message: "Invalid refresh token" });
    expect(await store.loadSession()).toEqual(session);
  });

  it("session start waits out a session conflict, then opens; session end closes", async () => {
    const session = await client.loginWithPassword(SEEDED_WORKER.email, SEEDED_WORKER.password);
    await backend.control("POST", "faults", {
      path: "/api/desktop/recordings/session-start",
      status: 409,
      body: { error: "A recording session is already open" },
      times: 2,
    });
    await backend.control("DELETE", "requests");
    const opened = await client.startServerSession(session, { shiftId: "shift-0001", startedAt: "2025-06-02T10:00:00" });
    expect(opened.recordingId).toBeTruthy();
    expect(opened.shiftId).toBe("shift-0001");
    const starts = (await backend.requests()).filter((r) => r.path === "/api/desktop/recordings/session-start");
    expect(starts).toHaveLength(3);
    expect(starts[1].time - starts[0].time).toBeGreaterThanOrEqual(190);
    expect(starts[2].time - starts[1].time).toBeGreaterThanOrEqual(590);
    expect(JSON.parse(starts[0].body!)).toEqual({ shiftId: "shift-0001", startedAt: "2025-06-02T10:00:00" });
    await expect(client.endServerSession(session, opened.recordingId, "release")).resolves.toEqual({ session });
  });

  it("an error status without text gives the generic message", async () => {
    await backend.control("POST", "faults", { path: "/api/desktop/me", status: 502, body: "<html>bad gateway</html>" });
    await expect(client.fetchMe("dev-access-token")).rejects.toMatchObject({ status: 502, message: "Request failed (502)" });
  });

  it("a back end that never answers on me gives the 408 after 25 s", async () => {
    await backend.control("POST", "faults", { path: "/api/desktop/me", stall: true });
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const pending = client.fetchMe("dev-access-token").catch((e) => e);
    await vi.advanceTimersByTimeAsync(client.REQUEST_TIMEOUT_MS);
    expect(await pending).toMatchObject({ status: 408, message: client.TIMEOUT_MESSAGE });
  });

  it("recording settings and the update query", async () => {
    await expect(client.fetchRecordingPreset("dev-access-token")).resolves.toEqual({
      quality: "balanced",
      preset: { width: 1280, height: 720, fps: 5, crf: 28, label: "Recommended" },
      allowIdleRecording: false,
      version: 1,
    });
    await expect(client.fetchUpdateInfo()).resolves.toMatchObject({ version: "0.2.22" });
    const update = (await backend.requests()).at(-1)!;
    expect(update.headers).not.toHaveProperty("authorization");
  });
});
