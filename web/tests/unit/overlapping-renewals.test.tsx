// Operations that meet an expired access token together, rendered as the production
// build runs the page (no StrictMode), against a back end that lets each refresh token
// serve once: every caller must end up with the one renewal's session.
import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { useState } from "react";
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

/** Access tokens valid until expired; each refresh token redeems once, for a new pair. */
function rotatingBackend({ stub }: Setup) {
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
  stub.answer(REFRESH, (request) => {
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
async function mountShell() {
  setup = setUp();
  setup.bridge.state.session = { ...SESSION };
  const backend = rotatingBackend(setup);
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
  backend.expireAccessTokens();
  return { ...backend, onLogout, held, bridge: setup.bridge };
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
