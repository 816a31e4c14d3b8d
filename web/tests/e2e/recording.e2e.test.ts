import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { Page, Route } from "playwright-core";
import type { BridgeDouble } from "../support/bridge-double";
import { SEEDED_WORKER } from "../support/dev-backend";
import { startPageHarness, type PageHarness } from "./page-harness";

let harness: PageHarness;
beforeAll(async () => {
  harness = await startPageHarness();
});
afterAll(async () => {
  await harness?.close();
});
beforeEach(async () => {
  await harness.backend.control("POST", "reset");
});

type DoubleView = Pick<BridgeDouble, "calls" | "state">;
declare global {
  interface Window {
    __QUORVEL_DOUBLE__?: DoubleView;
  }
}

interface ServerRecording {
  id: string;
  shiftId: string | null;
  status: string;
  sessionEnd?: string | null;
}

async function signIn(page: Page) {
  // The cooling reminder has its own tests; here it would cover the record button.
  await page.addInitScript(() => localStorage.setItem("quorvel:cooling-fan-dismissed", "1"));
  await page.goto(harness.pageUrl);
  await page.fill('input[name="email"]', SEEDED_WORKER.email);
  await page.fill('input[name="password"]', SEEDED_WORKER.password);
  await page.click('button[type="submit"]');
  await page.locator(".recorder-screen .record-btn.start:not([disabled])").waitFor();
}

/** Counts the page's requests in flight; `quiet` resolves once none is. */
function trackRequests(page: Page) {
  let inFlight = 0;
  const waiting: (() => void)[] = [];
  page.on("request", () => inFlight++);
  const settled = () => {
    inFlight--;
    if (inFlight === 0) waiting.splice(0).forEach((wake) => wake());
  };
  page.on("requestfinished", settled);
  page.on("requestfailed", settled);
  return { quiet: () => (inFlight === 0 ? Promise.resolve() : new Promise<void>((wake) => waiting.push(wake))) };
}

const startCalls = (page: Page) =>
  page.evaluate(() => window.__QUORVEL_DOUBLE__!.calls.filter((c) => c.name === "start_native_recording").map((c) => c.args));

describe("recording in the desktop shell", () => {
  it("opens the server session, records natively and closes the session with release", async () => {
    const page = await harness.openPage();
    await signIn(page);

    await page.click(".record-btn");
    await page.locator(".status-label.live").waitFor();
    const [start] = await startCalls(page);
    const recordings = await harness.backend.control<ServerRecording[]>("GET", "recordings");
    expect(recordings).toHaveLength(1);
    expect(start).toMatchObject({
      shiftId: "shift-0001",
      serverRecordingId: recordings[0].id,
      preset: { width: 1280, height: 720, fps: 5, crf: 28 },
      allowIdleRecording: false,
    });
    const keys = await page.evaluate(() => sessionStorage.getItem("quorvel.recording.sessionId"));
    expect(keys).toBe(recordings[0].id);

    await page.evaluate(() => {
      window.__QUORVEL_DOUBLE__!.state.stopSegments = 1;
    });
    await page.click(".record-btn.stop");
    await page.locator(".status-note", { hasText: "Recording saved — uploading in the background." }).waitFor();
    expect(await page.locator(".status-label").textContent()).toBe("Ready");

    const after = await harness.backend.control<ServerRecording[]>("GET", "recordings");
    expect(after.map((r) => [r.id, r.sessionEnd])).toEqual([[recordings[0].id, "release"]]);
    const ends = (await harness.backend.requests()).filter((r) => r.path === "/api/desktop/recordings/session-end");
    expect(ends.map((r) => JSON.parse(r.body ?? "null"))).toEqual([{ recordingId: recordings[0].id, mode: "release" }]);
    expect(await page.evaluate(() => sessionStorage.getItem("quorvel.recording.sessionId"))).toBeNull();
    await page.close();
  });

  it("a start after the access token expired renews once and records", async () => {
    const page = await harness.openPage();
    let inFlight = 0;
    let quiet: (() => void) | null = null;
    page.on("request", () => inFlight++);
    const settled = () => {
      inFlight--;
      if (inFlight === 0) quiet?.();
    };
    page.on("requestfinished", settled);
    page.on("requestfailed", settled);
    await signIn(page);
    // The screen's own loads at mount are over: each would renew with the same refresh token.
    if (inFlight > 0) await new Promise<void>((resolve) => (quiet = resolve));
    // The back end forgets every access token; each refresh token serves once.
    await harness.backend.control("POST", "tokens/expire");

    await page.click(".record-btn");
    await page.locator(".status-label.live").waitFor();
    const [recording] = await harness.backend.control<ServerRecording[]>("GET", "recordings");
    expect((await startCalls(page))[0]).toMatchObject({ serverRecordingId: recording.id });
    const refreshes = (await harness.backend.requests()).filter((r) => r.path === "/api/desktop/auth/refresh");
    expect(refreshes).toHaveLength(1);
    await page.close();
  });

  it("a window restored from the tray with an expired access token stays signed in", async () => {
    const page = await harness.openPage();
    const requests = trackRequests(page);
    await signIn(page);
    await requests.quiet();
    const before = await page.evaluate(() => window.__QUORVEL_DOUBLE__!.state.session!.accessToken as string);
    await harness.backend.control("POST", "tokens/expire");

    // Visibility and focus come together, and each starts an account load.
    await page.evaluate(() => {
      document.dispatchEvent(new Event("visibilitychange"));
      window.dispatchEvent(new Event("focus"));
    });
    // Both loads repeat with the renewed token, then the renewed session loads once more;
    // a sign-out shows the sign-in screen instead.
    const renewedLoads = async () =>
      (await harness.backend.requests()).filter((r) => r.path === "/api/desktop/me" && r.headers.authorization !== `Bearer ${before}`);
    await vi.waitFor(
      async () => expect((await renewedLoads()).length >= 3 || (await page.locator(".login-screen").count()) > 0).toBe(true),
      { timeout: 30_000, interval: 100 },
    );
    expect(await page.locator(".login-screen").count()).toBe(0);
    const held = await page.evaluate(() => window.__QUORVEL_DOUBLE__!.state.session!.accessToken as string);
    const valid = await harness.backend.control<{ access: string[] }>("GET", "tokens");
    expect(valid.access).toContain(held);
    await page.close();
  });

  it("a recording taken up during its start stops at the limit its start brings", async () => {
    const timed = { id: "shift-0001", startTime: "00:00", endTime: "23:59", isAnytime: false, hours: 8, breakMinutes: 0 };
    const quota = { remainingSeconds: 7200, allowsOvertime: false };
    await harness.backend.control("POST", "account", {
      shift: { hasShiftToday: true, canRecordNow: true, activeShift: timed, shifts: [timed], unscheduledAllowed: false },
      quota,
    });
    await harness.backend.control("POST", "faults", {
      path: "/api/desktop/recordings/session-start",
      status: 200,
      body: { recording: { id: "rec-limit", shiftId: "shift-0001" }, maxRecordSeconds: 3, quota },
    });
    const page = await harness.openPage();
    const requests = trackRequests(page);
    await signIn(page);
    // The native start has begun the capture but its answer is late.
    await page.evaluate(() => {
      const double = window.__QUORVEL_DOUBLE__ as unknown as BridgeDouble & { finishStart?: (path: string) => void };
      double.on("start_native_recording", () => {
        double.state.recordingActive = true;
        return new Promise((resolve) => (double.finishStart = resolve));
      });
    });
    await page.click(".record-btn");
    await vi.waitFor(async () => expect(await startCalls(page)).toHaveLength(1));
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page.locator(".status-label.live").waitFor();
    // The focus load's answer has come: nothing but the start's own answer changes now.
    await requests.quiet();
    await page.evaluate(() => {
      const double = window.__QUORVEL_DOUBLE__ as unknown as BridgeDouble & { finishStart: (path: string) => void };
      double.state.stopSegments = 1;
      double.finishStart("/tmp/quorvel-capture.mkv");
    });

    // The limit is 3 s; the stop's note follows it.
    await page.locator(".status-note", { hasText: "Recording saved — uploading in the background." }).waitFor({ timeout: 20_000 });
    const calls = await page.evaluate(() => window.__QUORVEL_DOUBLE__!.calls.map((c) => c.name));
    expect(calls.filter((name) => name === "stop_native_recording")).toHaveLength(1);
    const ends = (await harness.backend.requests()).filter((r) => r.path === "/api/desktop/recordings/session-end");
    expect(ends.map((r) => JSON.parse(r.body ?? "null"))).toEqual([{ recordingId: "rec-limit", mode: "release" }]);
    await page.close();
  });

  it("a reload during a recording takes it up and the stop closes the same session", async () => {
    const page = await harness.openPage();
    await signIn(page);
    await page.click(".record-btn");
    await page.locator(".status-label.live").waitFor();
    const [recording] = await harness.backend.control<ServerRecording[]>("GET", "recordings");

    // The double lives in the page and starts afresh on reload: give it what the
    // native side keeps across a reload, the stored session and the held recording.
    const held = await page.evaluate(() => window.__QUORVEL_DOUBLE__!.state.session);
    await page.addInitScript((session) => {
      const w = window as unknown as { __QUORVEL_DOUBLE__?: DoubleView };
      if (!w.__QUORVEL_DOUBLE__) return;
      w.__QUORVEL_DOUBLE__.state.session = session;
      w.__QUORVEL_DOUBLE__.state.recordingActive = true;
      w.__QUORVEL_DOUBLE__.state.stopSegments = 2;
    }, held);
    await page.reload();
    await page.locator(".status-label.live").waitFor();
    expect(await startCalls(page)).toEqual([]);

    await page.click(".record-btn.stop");
    await page.locator(".status-note", { hasText: "Recording saved — uploading in the background." }).waitFor();
    const after = await harness.backend.control<ServerRecording[]>("GET", "recordings");
    expect(after.map((r) => [r.id, r.sessionEnd])).toEqual([[recording.id, "release"]]);
    await page.close();
  });
});

describe("the notes after an idle stop", () => {
  const REASON = "Recording stopped — screen was locked (idle).";
  const note = (page: Page) => page.locator(".status-note").textContent();

  /** The native side has finished the recording and queued its one segment. */
  const idleStop = (page: Page) =>
    page.evaluate(() => {
      const double = window.__QUORVEL_DOUBLE__ as unknown as BridgeDouble;
      double.state.recordingActive = false;
      double.state.jobs.push({ id: "segment-0", status: "pending", percent: 0 });
      double.emit("recording://idle-stop", { reason: "screen_locked", segmentsQueued: 1 });
    });
  const uploaded = (page: Page) =>
    page.evaluate(() => {
      const double = window.__QUORVEL_DOUBLE__ as unknown as BridgeDouble;
      double.emit("upload://progress", { id: "segment-0", status: "uploading", percent: 100 });
      double.state.jobs = [];
      double.emit("upload://completed", "segment-0");
    });

  it.each([
    ["after the idle stop's note", false],
    ["while the idle stop closes the server session", true],
  ])("the reason stands when the upload completes %s", async (_when, duringSessionEnd) => {
    const page = await harness.openPage();
    await signIn(page);
    await page.click(".record-btn");
    await page.locator(".status-label.live").waitFor();
    const [recording] = await harness.backend.control<ServerRecording[]>("GET", "recordings");

    let reached!: () => void;
    const held = new Promise<void>((resolve) => (reached = resolve));
    let sessionEnd: Route | null = null;
    if (duringSessionEnd) {
      await page.route("**/api/desktop/recordings/session-end", (route) => {
        sessionEnd = route;
        reached();
      });
    }
    await idleStop(page);
    if (duringSessionEnd) {
      await held;
      await uploaded(page);
      await sessionEnd!.fallback();
    } else {
      await page.locator(".status-note", { hasText: `${REASON} Saved and queued for upload.` }).waitFor();
      await uploaded(page);
    }

    await page.locator(".status-note", { hasText: "Upload completed." }).waitFor();
    expect(await note(page)).toBe(`${REASON} Upload completed.`);
    expect(await page.locator(".status-label").textContent()).toBe("Ready");
    await vi.waitFor(async () => {
      const after = await harness.backend.control<ServerRecording[]>("GET", "recordings");
      expect(after.map((r) => [r.id, r.sessionEnd])).toEqual([[recording.id, "release"]]);
    });
    // The idle stop's own note follows its last question to the native side; it must not hide the upload's.
    await vi.waitFor(async () =>
      expect(await page.evaluate(() => window.__QUORVEL_DOUBLE__!.calls.some((c) => c.name === "get_upload_preferences"))).toBe(true),
    );
    expect(await note(page)).toBe(`${REASON} Upload completed.`);
    await page.close();
  });
});

describe("renewals shared with the native side", () => {
  it("a renewal the native side has under way when the page meets the expired token is shared: one redemption, and its session", async () => {
    const page = await harness.openPage();
    const requests = trackRequests(page);
    await signIn(page);
    await requests.quiet();
    await harness.backend.control("POST", "tokens/expire");
    const refreshesBefore = (await harness.backend.requests()).filter((r) => r.path === "/api/desktop/auth/refresh").length;

    // The upload worker meets the expired token first; its refresh is held on its way.
    let held!: (route: Route) => void;
    const nativeRefresh = new Promise<Route>((resolve) => (held = resolve));
    await page.route("**/api/desktop/auth/refresh", (route) => held(route));
    await page.evaluate(() => {
      void (window.__QUORVEL_DOUBLE__ as unknown as BridgeDouble).renewAsNative();
    });
    const route = await nativeRefresh;
    // The page meets it too, and asks the native owner while that refresh runs.
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await vi.waitFor(async () =>
      expect(await page.evaluate(() => window.__QUORVEL_DOUBLE__!.calls.filter((c) => c.name === "renew_desktop_session").length)).toBeGreaterThan(0),
    );
    await route.fallback();

    const state = () => page.evaluate(() => window.__QUORVEL_DOUBLE__!.state);
    await vi.waitFor(
      async () => {
        const { session } = await state();
        const loads = (await harness.backend.requests()).filter(
          (r) => r.path === "/api/desktop/me" && r.headers.authorization === `Bearer ${String(session?.accessToken)}`,
        );
        expect(loads.length > 0 || (await page.locator(".login-screen").count()) > 0).toBe(true);
      },
      { timeout: 30_000, interval: 100 },
    );
    await requests.quiet();
    expect(await page.locator(".login-screen").count()).toBe(0);
    expect((await harness.backend.requests()).filter((r) => r.path === "/api/desktop/auth/refresh")).toHaveLength(refreshesBefore + 1);
    const { session, uploadSession } = await state();
    expect(uploadSession).toMatchObject({ accessToken: session!.accessToken, refreshToken: session!.refreshToken });
    await page.close();
  });
});

describe("a session that outlives a renewal or a sign-out", () => {
  const ends = async () =>
    (await harness.backend.requests()).filter((r) => r.path === "/api/desktop/recordings/session-end");
  const handedToNative = (page: Page) =>
    page.evaluate(
      () => window.__QUORVEL_DOUBLE__!.calls.filter((c) => c.name === "set_upload_session" || c.name === "store_desktop_session").length,
    );

  /** Nothing stored or handed on since `handedBefore`; then the page goes, and a restart shows the sign-in screen. */
  async function signedOutForGood(page: Page, handedBefore: number) {
    const state = await page.evaluate(() => ({
      session: window.__QUORVEL_DOUBLE__!.state.session,
      uploadSession: window.__QUORVEL_DOUBLE__!.state.uploadSession,
    }));
    expect({ ...state, handed: await handedToNative(page) }).toEqual({ session: null, uploadSession: null, handed: handedBefore });
    await page.close();

    // A restart: the native side keeps what it stored, which is nothing.
    const restarted = await harness.openPage({ session: state.session });
    await restarted.goto(harness.pageUrl);
    await restarted.locator(".login-screen").waitFor();
    expect(await restarted.locator(".recorder-screen").count()).toBe(0);
    await restarted.close();
  }

  it("a Stop whose renewal is never answered ends, and the next Start records", { timeout: 120_000 }, async () => {
    const page = await harness.openPage();
    const requests = trackRequests(page);
    await signIn(page);
    await page.click(".record-btn");
    await page.locator(".status-label.live").waitFor();
    await requests.quiet();
    await page.evaluate(() => {
      window.__QUORVEL_DOUBLE__!.state.stopSegments = 1;
    });
    await harness.backend.control("POST", "faults", { path: "/api/desktop/auth/refresh", stall: true });
    await harness.backend.control("POST", "tokens/expire");

    // The session end waits on the renewal in the background; the next Start renews afresh once it has given up.
    const givenUp = page.waitForEvent("requestfailed", { predicate: (r) => r.url().endsWith("/api/desktop/auth/refresh"), timeout: 60_000 });
    await page.click(".record-btn.stop");
    await page.locator(".status-note", { hasText: "Recording saved — uploading in the background." }).waitFor({ timeout: 60_000 });
    expect(await ends()).toHaveLength(1);
    await givenUp;

    await page.click(".record-btn.start:not([disabled])");
    await page.locator(".status-label.live").waitFor({ timeout: 30_000 });
    expect(await startCalls(page)).toHaveLength(2);
    expect(await page.locator(".login-screen").count()).toBe(0);
    await page.close();
  });

  it("a native renewal answered while Sign out clears the upload session stays signed out after a restart", async () => {
    const page = await harness.openPage();
    const requests = trackRequests(page);
    await signIn(page);
    await requests.quiet();
    const spent = await page.evaluate(() => window.__QUORVEL_DOUBLE__!.state.session!.refreshToken as string);
    // The native upload side's own refresh, whose event reaches the page during Sign out's last step.
    const native = await fetch(`${harness.backend.url}/api/desktop/auth/refresh`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ refreshToken: spent }),
    }).then((r) => r.json() as Promise<{ accessToken: string; refreshToken: string }>);
    await page.evaluate((tokens) => {
      const double = window.__QUORVEL_DOUBLE__ as unknown as BridgeDouble;
      double.on("clear_upload_session", () => {
        double.emit("session://tokens-refreshed", tokens);
        double.state.uploadSession = null;
        return null;
      });
    }, { accessToken: native.accessToken, refreshToken: native.refreshToken });
    const handedBefore = await handedToNative(page);

    await page.click(".signout-btn");
    await page.locator(".login-screen").waitFor();
    await vi.waitFor(async () =>
      expect(await page.evaluate(() => window.__QUORVEL_DOUBLE__!.calls.filter((c) => c.name === "clear_upload_session").length)).toBeGreaterThan(0),
    );
    await requests.quiet();
    await signedOutForGood(page, handedBefore);
  });

  it("Stop, then Sign out with an expired token, stays signed out after a restart; the worker's next sign-in releases the session", async () => {
    const page = await harness.openPage();
    const requests = trackRequests(page);
    await signIn(page);
    await page.click(".record-btn");
    await page.locator(".status-label.live").waitFor();
    const [recording] = await harness.backend.control<ServerRecording[]>("GET", "recordings");
    await requests.quiet();
    // The native stop is still running when the worker signs out.
    await page.evaluate(() => {
      const double = window.__QUORVEL_DOUBLE__ as unknown as BridgeDouble & { finishStop?: (result: unknown) => void };
      double.on("stop_native_recording", () => {
        double.state.recordingActive = false;
        return new Promise((resolve) => (double.finishStop = resolve));
      });
    });
    await harness.backend.control("POST", "tokens/expire");
    await page.click(".record-btn.stop");
    await vi.waitFor(async () =>
      expect(await page.evaluate(() => window.__QUORVEL_DOUBLE__!.calls.some((c) => c.name === "stop_native_recording"))).toBe(true),
    );
    await page.click(".signout-btn");
    await page.locator(".login-screen").waitFor();
    const handedBefore = await handedToNative(page);

    await page.evaluate(() =>
      (window.__QUORVEL_DOUBLE__ as unknown as { finishStop: (result: unknown) => void }).finishStop({
        fileSizeBytes: 0,
        mimeType: "video/mp4",
        segmentsAutoQueued: true,
        segmentsQueued: 1,
      }),
    );
    // The session end meets the expired token; the signed-out worker's token is not
    // redeemed, so the end waits for that worker.
    await vi.waitFor(async () => expect(await ends()).toHaveLength(1), { timeout: 30_000, interval: 100 });
    await requests.quiet();
    expect((await harness.backend.control<ServerRecording[]>("GET", "recordings")).find((r) => r.id === recording.id)?.sessionEnd ?? null).toBeNull();
    expect(await page.locator(".login-screen").count()).toBe(1);
    expect(await page.locator(".recorder-screen").count()).toBe(0);
    await signedOutForGood(page, handedBefore);

    const again = await harness.openPage();
    await signIn(again);
    await vi.waitFor(
      async () => {
        const after = await harness.backend.control<ServerRecording[]>("GET", "recordings");
        expect(after.find((r) => r.id === recording.id)?.sessionEnd).toBe("release");
      },
      { timeout: 30_000, interval: 100 },
    );
    await again.close();
  });
});

describe("a stop's note and its server session's end", () => {
  it("the note shows once the native stop has answered; the session end lands later", async () => {
    const page = await harness.openPage();
    const requests = trackRequests(page);
    // Counts, in the page, the session ends that have had an answer or given up.
    await page.addInitScript(() => {
      const w = window as unknown as { __endsSettled: number };
      const real = window.fetch.bind(window);
      w.__endsSettled = 0;
      window.fetch = (input, init) => {
        const answer = real(input, init);
        if (String(input instanceof Request ? input.url : input).includes("/recordings/session-end")) {
          answer.then(
            () => w.__endsSettled++,
            () => w.__endsSettled++,
          );
        }
        return answer;
      };
    });
    await signIn(page);
    await page.click(".record-btn");
    await page.locator(".status-label.live").waitFor();
    const [recording] = await harness.backend.control<ServerRecording[]>("GET", "recordings");
    await requests.quiet();
    await page.evaluate(() => {
      window.__QUORVEL_DOUBLE__!.state.stopSegments = 1;
    });
    await harness.backend.control("POST", "faults", { path: "/api/desktop/recordings/session-end", hold: true });

    await page.click(".record-btn.stop");
    await page.locator(".status-note", { hasText: "Recording saved — uploading in the background." }).waitFor();
    expect(await page.locator(".status-label").textContent()).toBe("Ready");
    expect(await page.evaluate(() => (window as unknown as { __endsSettled: number }).__endsSettled)).toBe(0);
    expect(await harness.backend.control<{ held: number }>("GET", "held")).toEqual({ held: 1 });
    expect((await harness.backend.control<ServerRecording[]>("GET", "recordings"))[0].sessionEnd ?? null).toBeNull();

    await harness.backend.control("POST", "release");
    await vi.waitFor(
      async () => {
        const after = await harness.backend.control<ServerRecording[]>("GET", "recordings");
        expect(after.map((r) => [r.id, r.sessionEnd])).toEqual([[recording.id, "release"]]);
      },
      { timeout: 30_000, interval: 100 },
    );
    await page.close();
  });
});
