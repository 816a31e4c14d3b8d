// Operations that meet an expired access token together, rendered as the production
// build runs the page (no StrictMode), against a back end that lets each refresh token
// serve once: every caller must end up with the one renewal's session.
import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { useState } from "react";
import { TIMEOUT_MESSAGE } from "../../src/api/backendClient";
import { RecorderScreen } from "../../src/components/recorder/RecorderScreen";
import type { StoredSession } from "../../src/session/types";
import type { RecordedRequest } from "../support/fetch-stub";
import {
  ME,
  PRESET,
  PRESET_BODY,
  REFRESH,
  SESSION,
  SESSION_END,
  SESSION_START,
  advance,
  anytimeMe,
  note,
  sessionEnds,
  recordButton,
  sessionStartBody,
  setUp,
  statusLabel,
  type Setup,
} from "../support/recorder-screen";

vi.mock("../../src/supabase", async (importOriginal) => {
  const real = await importOriginal<typeof import("../../src/supabase")>();
  // No service client: both change feeds poll.
  return { ...real, supabaseClient: null, supabaseConfigured: false };
});

let setup: Setup | null = null;
afterEach(() => {
  cleanup();
  setup?.stub.restore();
  setup?.bridge.uninstall();
  setup = null;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

/** Answers take a few milliseconds, as over a network, so that callers overlap. */
const answer = (status: number, body: unknown) =>
  new Promise<Response>((resolve) => setTimeout(() => resolve(new Response(JSON.stringify(body), { status })), 5));

/** Access tokens valid until expired; each refresh token redeems once, for a new pair.
 * The first `unanswered` refreshes get no answer at all (and spend nothing). */
function rotatingBackend({ stub }: Setup, unanswered = 0) {
  const valid = new Set([SESSION.accessToken]);
  const unspent = new Set([SESSION.refreshToken]);
  let issued = 1;
  const guarded = (body: unknown) => (request: RecordedRequest) =>
    valid.has((request.headers.authorization ?? "").replace(/^Bearer /, ""))
      ? answer(200, body)
      : answer(401, { error: "Unauthorized" });
  stub.answer(ME, guarded(anytimeMe()));
  stub.answer(PRESET, guarded(PRESET_BODY));
  stub.answer(SESSION_START, guarded(sessionStartBody()));
  stub.answer(SESSION_END, guarded({ ok: true }));
  stub.answer(REFRESH, (request, signal) => {
    if (unanswered-- > 0) {
      return new Promise<Response>((_resolve, reject) =>
        signal?.addEventListener("abort", () => reject(new DOMException("The operation was aborted.", "AbortError"))),
      );
    }
    const { refreshToken } = request.body as { refreshToken: string };
    if (!unspent.delete(refreshToken)) return answer(401, { error: "Invalid refresh token" });
    issued++;
    valid.add(`acc-${issued}`);
    unspent.add(`ref-${issued}`);
    return answer(200, { accessToken: `acc-${issued}`, refreshToken: `ref-${issued}`, expiresAt: null });
  });
  return {
    expireAccessTokens: () => valid.clear(),
    refreshes: () => stub.requests.filter((r) => r.path === REFRESH).map((r) => (r.body as { refreshToken: string }).refreshToken),
  };
}

/** The recorder screen under a holder that takes renewed sessions, as the page shell does. */
async function mountShell({ unanswered = 0, expired = true } = {}) {
  setup = setUp();
  setup.bridge.state.session = { ...SESSION };
  const backend = rotatingBackend(setup, unanswered);
  const onLogout = vi.fn();
  const held: StoredSession[] = [];
  function Shell() {
    const [session, setSession] = useState(SESSION);
    return (
      <RecorderScreen
        session={session}
        initialMe={null}
        onLogout={onLogout}
        onSessionUpdate={(next) => {
          held.push(next);
          setSession(next);
        }}
      />
    );
  }
  render(<Shell />);
  await advance(1_000);
  expect(statusLabel()).toBe("Ready");
  if (expired) backend.expireAccessTokens();
  return { ...backend, onLogout, held, bridge: setup.bridge, stub: setup.stub };
}

describe("overlapping renewals share one", () => {
  it("a window restored from the tray (visibility and focus together) stays signed in", async () => {
    const { onLogout, held, refreshes, bridge } = await mountShell();
    await act(async () => {
      document.dispatchEvent(new Event("visibilitychange"));
      window.dispatchEvent(new Event("focus"));
    });
    await advance(1_000);
    expect(onLogout).not.toHaveBeenCalled();
    expect(refreshes()).toEqual(["ref-1"]);
    expect(held.map((s) => s.accessToken)).toEqual(["acc-2"]);
    expect(bridge.state.session).toMatchObject({ accessToken: "acc-2", refreshToken: "ref-2", email: SESSION.email });
  });

  it("the two change feeds' polls firing together stay signed in", async () => {
    const { onLogout, held, refreshes } = await mountShell();
    await advance(120_000);
    expect(onLogout).not.toHaveBeenCalled();
    expect(refreshes()).toEqual(["ref-1"]);
    expect(held.map((s) => s.accessToken)).toEqual(["acc-2"]);
  });

  it("a click on Start in a window without focus stays signed in and starts", async () => {
    const { onLogout, refreshes, bridge } = await mountShell();
    await act(async () => {
      window.dispatchEvent(new Event("focus"));
      fireEvent.click(recordButton());
    });
    await advance(1_000);
    expect(onLogout).not.toHaveBeenCalled();
    expect(refreshes()).toEqual(["ref-1"]);
    expect(bridge.callsOf("start_native_recording")).toHaveLength(1);
    expect(statusLabel()).toBe("Recording");
  });
});

describe("a renewal that is never answered", () => {
  it("a Stop waiting on it ends at the renewal's time limit, and the next Start renews afresh and records", async () => {
    const { onLogout, refreshes, bridge, stub, expireAccessTokens } = await mountShell({ unanswered: 1, expired: false });
    bridge.state.stopSegments = 1;
    fireEvent.click(recordButton());
    await advance(1_000);
    expect(statusLabel()).toBe("Recording");
    expireAccessTokens();
    fireEvent.click(recordButton());
    await advance(24_000);
    expect(refreshes()).toEqual(["ref-1"]);
    await advance(1_000);
    // Attempted once with the expired token; the renewal gave nothing to repeat it with.
    expect(sessionEnds(stub)).toEqual(["rec-1 release"]);
    fireEvent.click(recordButton());
    await advance(1_000);
    expect(statusLabel()).toBe("Recording");
    expect(bridge.callsOf("start_native_recording")).toHaveLength(2);
    expect(refreshes()).toEqual(["ref-1", "ref-1"]);
    expect(onLogout).not.toHaveBeenCalled();
  });

  it("a Start waiting on it leaves Starting with the renewal's failure, and the next Start records", async () => {
    const { onLogout, bridge } = await mountShell({ unanswered: 1 });
    fireEvent.click(recordButton());
    await advance(1_000);
    expect(statusLabel()).toBe("Starting");
    await advance(25_000);
    expect(statusLabel()).toBe("Ready");
    expect(note()).toBe(TIMEOUT_MESSAGE);
    expect(recordButton().disabled).toBe(false);
    expect(bridge.callsOf("start_native_recording")).toHaveLength(0);
    fireEvent.click(recordButton());
    await advance(1_000);
    expect(statusLabel()).toBe("Recording");
    expect(onLogout).not.toHaveBeenCalled();
  });
});
