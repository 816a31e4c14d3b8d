// Sign-out is final: the page shell and the real recorder screen, rendered as the
// production build runs the page (no StrictMode), with work of the signed-out session
// still under way when the worker signs out.
import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { AppRoot } from "../../src/app/AppRoot";
import type { RecordedRequest } from "../support/fetch-stub";
import {
  ME,
  REFRESH,
  SESSION,
  SESSION_END,
  advance,
  anytimeMe,
  press,
  sessionEnds,
  settle,
  setUp,
  statusLabel,
  type Setup,
} from "../support/recorder-screen";

vi.mock("../../src/supabase", async (importOriginal) => {
  const real = await importOriginal<typeof import("../../src/supabase")>();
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

const signedIn = () => document.querySelector(".recorder-screen") !== null;
const signInShown = () => document.querySelector(".login-screen") !== null;

/** Signed in and recording; then the access token expires. `refresh` answers the renewal. */
async function recordingThenExpired(refresh: () => Promise<Response>) {
  setup = setUp();
  const { stub, bridge } = setup;
  bridge.state.session = { ...SESSION };
  let valid = new Set([SESSION.accessToken]);
  const guarded = (body: unknown) => (request: RecordedRequest) =>
    new Response(JSON.stringify(valid.has((request.headers.authorization ?? "").slice(7)) ? body : { error: "Unauthorized" }), {
      status: valid.has((request.headers.authorization ?? "").slice(7)) ? 200 : 401,
    });
  stub.answer(ME, guarded(anytimeMe()));
  stub.answer(SESSION_END, guarded({ ok: true }));
  stub.answer(REFRESH, () => refresh());
  render(<AppRoot />);
  await settle();
  expect(signedIn()).toBe(true);
  await press();
  expect(statusLabel()).toBe("Recording");
  bridge.state.stopSegments = 1;
  valid = new Set(["acc-2"]);
  return { stub, bridge };
}

function gate<T>() {
  let open!: (value: T) => void;
  const opened = new Promise<T>((resolve) => (open = resolve));
  return { opened, open };
}

const renewed = () =>
  new Response(JSON.stringify({ accessToken: "acc-2", refreshToken: "ref-2", expiresAt: null }), { status: 200 });

async function signOut() {
  fireEvent.click(document.querySelector(".signout-btn")!);
  await settle();
  // The stop's note, and with it the count of queued uploads, may come before the
  // sign-out: then the question is answered yes.
  const yes = document.querySelector(".confirm-dialog-confirm");
  if (yes) {
    fireEvent.click(yes);
    await settle();
  }
  expect(signInShown()).toBe(true);
}

describe("after Sign out, the signed-out session's late work", () => {
  it.each([
    [
      "a native stop that ends after it, whose session end then renews",
      async () => {
        const stopped = gate<unknown>();
        const mounted = await recordingThenExpired(async () => renewed());
        mounted.bridge.on("stop_native_recording", () => stopped.opened);
        return { ...mounted, late: () => stopped.open({ segmentsAutoQueued: true, segmentsQueued: 1 }), renewedAfter: true };
      },
    ],
    [
      "a renewal begun before it and answered after it",
      async () => {
        const answered = gate<Response>();
        const mounted = await recordingThenExpired(() => answered.opened);
        return { ...mounted, late: () => answered.open(renewed()), renewedAfter: false };
      },
    ],
  ])("%s: stores nothing, hands the native side nothing, shows no signed-in screen", async (_case, arrange) => {
    const { stub, bridge, late, renewedAfter } = await arrange();
    await press();
    await signOut();
    const stores = bridge.callsOf("store_desktop_session").length;
    const handed = bridge.callsOf("set_upload_session").length;
    act(() => late());
    await advance(1_000);
    // No request of the signed-out worker goes out after the sign-out, a renewed token's
    // least of all: the session end waits for that worker's next sign-in.
    expect(sessionEnds(stub)).toEqual(["rec-1 release"]);
    expect(stub.requests.filter((r) => r.path === REFRESH)).toHaveLength(renewedAfter ? 0 : 1);
    expect(stub.requests.some((r) => r.headers.authorization === "Bearer acc-2")).toBe(false);
    expect(JSON.parse(localStorage.getItem("quorvel.recording.unendedSessions")!)).toEqual([
      { id: "rec-1", mode: "release", userId: SESSION.userId },
    ]);
    expect(signInShown()).toBe(true);
    expect(signedIn()).toBe(false);
    expect(bridge.callsOf("store_desktop_session")).toHaveLength(stores);
    expect(bridge.callsOf("set_upload_session")).toHaveLength(handed);
    expect(bridge.state.session).toBeNull();
    expect(bridge.state.uploadSession).toBeNull();
    // A restart starts from the store: still signed out.
    cleanup();
    render(<AppRoot />);
    await settle();
    expect(signInShown()).toBe(true);
  });
});
