import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { installFetchStub, json, type FetchStub } from "../support/fetch-stub";
import { installBridgeDouble, type BridgeDouble } from "../support/bridge-double";
import type { StoredSession } from "../../src/session/types";

const fake = vi.hoisted(() => ({ client: null as unknown, configured: false }));
vi.mock("../../src/supabase", async (importOriginal) => {
  const real = await importOriginal<typeof import("../../src/supabase")>();
  return {
    ...real,
    get supabaseClient() {
      return fake.client;
    },
    get supabaseConfigured() {
      return fake.configured;
    },
  };
});
// The recorder screen has its own tests; here it only shows what the shell hands it.
vi.mock("../../src/components/recorder/RecorderScreen", () => ({
  RecorderScreen: (props: {
    session: StoredSession;
    initialMe: { profileId: string } | null;
    onLogout: () => void;
    onSessionUpdate: (s: StoredSession) => void;
  }) => (
    <div data-testid="recorder">
      <span data-testid="token">{props.session.accessToken}</span>
      <span data-testid="me">{props.initialMe ? props.initialMe.profileId : "none"}</span>
      <button onClick={props.onLogout}>logout</button>
      <button onClick={() => props.onSessionUpdate({ ...props.session, accessToken: "from-screen" })}>update</button>
    </div>
  ),
}));

import { AppRoot } from "../../src/app/AppRoot";
import { clearSession } from "../../src/session/sessionStore";
import { cacheAccount, readCachedAccount } from "../../src/cache/caches";
import type { AccountModel } from "../../src/api/types";
import { meBody } from "../support/fixtures";

const ME = "/api/desktop/me";
const REFRESH = "/api/desktop/auth/refresh";
const LOGIN = "/api/desktop/auth/login";

const stored: StoredSession = {
  accessToken: "acc-1",
  refreshToken: "ref-1",
  expiresAt: 1,
  email: "w@example.com",
  userId: "u1",
  profileId: "p1",
  firstName: null,
  lastName: null,
};

let stub: FetchStub;
let bridge: BridgeDouble;
beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
  stub = installFetchStub();
  bridge = installBridgeDouble();
  fake.client = null;
  fake.configured = false;
});
afterEach(() => {
  cleanup();
  stub.restore();
  bridge.uninstall();
});

function serviceClient(session: unknown) {
  return {
    auth: {
      getSession: vi.fn(async () => ({ data: { session }, error: null })),
      signOut: vi.fn(async () => {
        order.push("signOut");
        return { error: null };
      }),
    },
  };
}
let order: string[] = [];

async function booted() {
  await waitFor(() => expect(document.querySelector(".boot")).toBeNull());
}

describe("start-up", () => {
  it("shows the empty boot element, then the sign-in screen without any request", async () => {
    let answer!: (v: unknown) => void;
    bridge.on("load_desktop_session", () => new Promise((resolve) => (answer = resolve)));
    const { container } = render(<AppRoot />);
    const boot = container.querySelector(".boot")!;
    expect(boot.tagName).toBe("DIV");
    expect(boot.childNodes).toHaveLength(0);
    await waitFor(() => expect(answer).toBeDefined());
    await act(async () => answer(null));
    await booted();
    expect(container.querySelector(".app-shell > .login-screen")).toBeTruthy();
    expect(stub.requests).toHaveLength(0);
  });

  it("restores a stored session: loads, caches, saves again and shows the account", async () => {
    bridge.state.session = { ...stored };
    stub.answer(ME, json(200, meBody()));
    render(<AppRoot />);
    expect(await screen.findByTestId("recorder")).toBeTruthy();
    expect(screen.getByTestId("me").textContent).toBe("p1");
    expect(readCachedAccount("p1")?.profileId).toBe("p1");
    expect(bridge.callsOf("store_desktop_session")).toHaveLength(1);
    expect(bridge.state.uploadSession).toMatchObject({ accessToken: "acc-1", refreshToken: "ref-1" });
  });

  it("a refused renewal at start-up deletes the session and never asks the service", async () => {
    bridge.state.session = { ...stored };
    fake.configured = true;
    fake.client = serviceClient({ access_token: "x", refresh_token: "y", user: { id: "g" } });
    stub.answer(ME, json(401, {}));
    stub.answer(REFRESH, json(401, { error: "Refresh token revoked" }));
    const { container } = render(<AppRoot />);
    await booted();
    expect(container.querySelector(".login-screen")).toBeTruthy();
    expect(bridge.names(true)).toContain("clear_desktop_session");
    expect(bridge.state.session).toBeNull();
    expect((fake.client as ReturnType<typeof serviceClient>).auth.getSession).not.toHaveBeenCalled();
  });

  it("a renewal followed by a 500 keeps the session as read, with the renewed tokens the store has", async () => {
    bridge.state.session = { ...stored };
    stub.answer(ME, json(401, {}), json(500, {}));
    stub.answer(REFRESH, json(200, { accessToken: "acc-2", refreshToken: "ref-2" }));
    render(<AppRoot />);
    expect((await screen.findByTestId("token")).textContent).toBe("acc-2");
    expect(bridge.state.session).toMatchObject({ accessToken: "acc-2" });
  });

  it("tokens the native side renewed while the page started stay signed in, with one redemption in all", async () => {
    bridge.state.session = { ...stored };
    // The upload worker meets the expired token first: its renewal lands, and its event
    // goes out, while the page's read of the stored session is on its way.
    bridge.on("load_desktop_session", async () => {
      bridge.off("load_desktop_session");
      const read = { ...bridge.state.session };
      await bridge.renewAsNative();
      return read;
    });
    const valid = (r: { headers: Record<string, string> }) => r.headers.authorization === "Bearer acc-2";
    stub.answer(ME, (r) => (valid(r) ? new Response(JSON.stringify(meBody())) : new Response("{}", { status: 401 })));
    stub.answer(REFRESH, json(200, { accessToken: "acc-2", refreshToken: "ref-2" }), json(401, { error: "Invalid refresh token" }));
    const { container } = render(<AppRoot />);
    expect((await screen.findByTestId("token")).textContent).toBe("acc-2");
    expect(container.querySelector(".login-screen")).toBeNull();
    expect(stub.paths().filter((p) => p === REFRESH)).toHaveLength(1);
    expect(bridge.state.session).toMatchObject({ accessToken: "acc-2", refreshToken: "ref-2", userId: "u1" });
  });

  it.each([
    ["same profile cached", "p1", "p1", "p1"],
    ["other profile cached", "p1", "p2", "none"],
    ["no profile id in the session", null, "p1", "none"],
  ])("network failure with %s", async (_n, profileId, cachedProfile, shown) => {
    bridge.state.session = { ...stored, profileId };
    cacheAccount({ profileId: cachedProfile } as AccountModel);
    render(<AppRoot />);
    expect((await screen.findByTestId("me")).textContent).toBe(shown);
    expect(screen.getByTestId("token").textContent).toBe("acc-1");
  });

  it("outside the desktop shell a stored session comes from local storage", async () => {
    bridge.uninstall();
    localStorage.setItem("quorvel.desktop.session", JSON.stringify(stored));
    stub.answer(ME, json(200, meBody()));
    render(<AppRoot />);
    expect((await screen.findByTestId("me")).textContent).toBe("p1");
  });
});

describe("start-up with the service's session", () => {
  const serviceSession = { access_token: "g-acc", refresh_token: "g-ref", expires_at: 99, user: { id: "g-user", email: "g@example.com" } };

  it("takes a counting session, loads the account and saves it", async () => {
    fake.configured = true;
    fake.client = serviceClient(serviceSession);
    stub.answer(ME, json(200, meBody()));
    render(<AppRoot />);
    expect((await screen.findByTestId("token")).textContent).toBe("g-acc");
    expect(stub.requests[0].headers.authorization).toBe("Bearer g-acc");
    expect(bridge.callsOf("store_desktop_session")[0].session).toEqual({
      accessToken: "g-acc",
      refreshToken: "g-ref",
      expiresAt: 99,
      email: "g@example.com",
      userId: "g-user",
    });
  });

  it("a 401 signs the service out, then clears the stored session", async () => {
    order = [];
    fake.configured = true;
    fake.client = serviceClient(serviceSession);
    bridge.on("clear_desktop_session", () => {
      order.push("clear_desktop_session");
      return null;
    });
    stub.answer(ME, json(401, {}));
    stub.answer(REFRESH, json(401, {}));
    const { container } = render(<AppRoot />);
    await booted();
    expect(container.querySelector(".login-screen")).toBeTruthy();
    expect(order).toEqual(["signOut", "clear_desktop_session"]);
  });

  it("another failure holds the record in memory without saving it", async () => {
    fake.configured = true;
    fake.client = serviceClient(serviceSession);
    stub.answer(ME, json(503, {}));
    render(<AppRoot />);
    expect((await screen.findByTestId("token")).textContent).toBe("g-acc");
    expect(screen.getByTestId("me").textContent).toBe("none");
    expect(bridge.callsOf("store_desktop_session")).toHaveLength(0);
  });

  it("a session without a refresh token does not count", async () => {
    fake.configured = true;
    fake.client = serviceClient({ ...serviceSession, refresh_token: "" });
    const { container } = render(<AppRoot />);
    await booted();
    expect(container.querySelector(".login-screen")).toBeTruthy();
    expect(stub.requests).toHaveLength(0);
  });
});

describe("while signed in", () => {
  const renewal = (spent: string, accessToken: string, refreshToken: string, userId = "u1") => ({
    accessToken,
    refreshToken,
    spentRefreshToken: spent,
    userId,
  });

  it("a native token renewal of the held tokens replaces exactly the two tokens; the native side stored it", async () => {
    bridge.state.session = { ...stored };
    stub.answer(ME, json(200, meBody()));
    render(<AppRoot />);
    await screen.findByTestId("recorder");
    await waitFor(() => expect(bridge.listenerCount("session://tokens-refreshed")).toBe(1));
    const saves = bridge.callsOf("store_desktop_session").length;
    act(() => bridge.emit("session://tokens-refreshed", renewal("ref-1", "n-acc", "n-ref")));
    expect(screen.getByTestId("token").textContent).toBe("n-acc");
    await clearSession();
    expect(bridge.callsOf("store_desktop_session")).toHaveLength(saves);
  });

  it("two renewals close together apply in order", async () => {
    bridge.state.session = { ...stored };
    stub.answer(ME, json(200, meBody()));
    render(<AppRoot />);
    await screen.findByTestId("recorder");
    await waitFor(() => expect(bridge.listenerCount("session://tokens-refreshed")).toBe(1));
    act(() => {
      bridge.emit("session://tokens-refreshed", renewal("ref-1", "a1", "r1"));
      bridge.emit("session://tokens-refreshed", renewal("r1", "a2", "r2"));
    });
    expect(screen.getByTestId("token").textContent).toBe("a2");
  });

  it.each([
    ["of a token the session no longer holds", renewal("ref-0", "x-acc", "x-ref")],
    ["for another account", renewal("ref-1", "x-acc", "x-ref", "u2")],
    ["that names no spent token", { accessToken: "x-acc", refreshToken: "x-ref" }],
  ])("a native renewal %s is dropped", async (_case, payload) => {
    bridge.state.session = { ...stored };
    stub.answer(ME, json(200, meBody()));
    render(<AppRoot />);
    await screen.findByTestId("recorder");
    await waitFor(() => expect(bridge.listenerCount("session://tokens-refreshed")).toBe(1));
    act(() => bridge.emit("session://tokens-refreshed", payload));
    expect(screen.getByTestId("token").textContent).toBe("acc-1");
  });

  it("a renewal while signed out is dropped", async () => {
    const { container } = render(<AppRoot />);
    await booted();
    await waitFor(() => expect(bridge.listenerCount("session://tokens-refreshed")).toBe(1));
    act(() => bridge.emit("session://tokens-refreshed", { accessToken: "n", refreshToken: "n" }));
    expect(container.querySelector(".login-screen")).toBeTruthy();
    expect(bridge.callsOf("store_desktop_session")).toHaveLength(0);
  });

  it("releases its subscription when it goes", async () => {
    const view = render(<AppRoot />);
    await booted();
    await waitFor(() => expect(bridge.listenerCount("session://tokens-refreshed")).toBe(1));
    view.unmount();
    await waitFor(() => expect(bridge.listenerCount("session://tokens-refreshed")).toBe(0));
  });

  it("the screen's session update replaces the held session without saving", async () => {
    const user = userEvent.setup();
    bridge.state.session = { ...stored };
    stub.answer(ME, json(200, meBody()));
    render(<AppRoot />);
    await screen.findByTestId("recorder");
    const saves = bridge.callsOf("store_desktop_session").length;
    await user.click(screen.getByText("update"));
    expect(screen.getByTestId("token").textContent).toBe("from-screen");
    expect(bridge.callsOf("store_desktop_session")).toHaveLength(saves);
  });

  it("sign-out: clear the session, then the upload session, then the service, then the sign-in screen", async () => {
    const user = userEvent.setup();
    order = [];
    bridge.state.session = { ...stored };
    fake.configured = true;
    fake.client = serviceClient(null);
    bridge.on("clear_desktop_session", () => {
      order.push("clear_desktop_session");
      return null;
    });
    bridge.on("clear_upload_session", () => {
      order.push("clear_upload_session");
      return null;
    });
    stub.answer(ME, json(200, meBody()));
    const { container } = render(<AppRoot />);
    await screen.findByTestId("recorder");
    await user.click(screen.getByText("logout"));
    await waitFor(() => expect(container.querySelector(".login-screen")).toBeTruthy());
    expect(order).toEqual(["clear_desktop_session", "clear_upload_session", "signOut"]);
  });
});

describe("a native renewal during Sign out", () => {
  it("one that lands while the upload session is cleared is neither stored nor handed to the native side", async () => {
    const user = userEvent.setup();
    bridge.state.session = { ...stored };
    stub.answer(ME, json(200, meBody()));
    // The native side's own refresh answers while the shell's last step runs.
    bridge.on("clear_upload_session", async () => {
      bridge.emit("session://tokens-refreshed", { accessToken: "acc-during", refreshToken: "ref-during" });
      await new Promise((resolve) => setTimeout(resolve, 0));
      bridge.state.uploadSession = null;
      return null;
    });
    const { container } = render(<AppRoot />);
    await screen.findByTestId("recorder");
    await waitFor(() => expect(bridge.listenerCount("session://tokens-refreshed")).toBe(1));
    const saves = bridge.callsOf("store_desktop_session").length;
    const handed = bridge.callsOf("set_upload_session").length;
    await user.click(screen.getByText("logout"));
    await waitFor(() => expect(container.querySelector(".login-screen")).toBeTruthy());
    // Writes go one at a time: once a later one is through, a save the event started is too.
    await clearSession();
    expect(bridge.callsOf("store_desktop_session")).toHaveLength(saves);
    expect(bridge.callsOf("set_upload_session")).toHaveLength(handed);
  });
});

describe("password sign-in hand-over", () => {
  async function signIn() {
    const user = userEvent.setup();
    await user.type(screen.getByRole("textbox"), "w@example.com");
    await user.type(screen.getByPlaceholderText("Enter your password"), "pw{Enter}");
  }
  const login = json(200, {
    accessToken: "acc-1",
    refreshToken: "ref-1",
    user: { id: "u1", email: "w@example.com" },
    profile: { id: "p1", email: "w@example.com" },
  });

  it("loads the account and shows the recorder screen with it", async () => {
    stub.answer(LOGIN, login);
    stub.answer(ME, json(200, meBody()));
    render(<AppRoot />);
    await booted();
    await signIn();
    expect((await screen.findByTestId("me")).textContent).toBe("p1");
    expect(readCachedAccount("p1")).not.toBeNull();
  });

  it("a store that answers after 11 s signs the worker in, and no failure is told", async () => {
    vi.useFakeTimers();
    try {
      stub.answer(LOGIN, login);
      stub.answer(ME, json(200, meBody()));
      bridge.delayOnce("store_desktop_session", 11_000);
      render(<AppRoot />);
      await act(() => vi.advanceTimersByTimeAsync(0));
      fireEvent.change(screen.getByRole("textbox"), { target: { value: "w@example.com" } });
      fireEvent.change(screen.getByPlaceholderText("Enter your password"), { target: { value: "pw" } });
      fireEvent.submit(document.querySelector("form")!);
      await act(() => vi.advanceTimersByTimeAsync(10_500));
      expect(screen.queryByText("Sign in failed.")).toBeNull();
      await act(() => vi.advanceTimersByTimeAsync(1_000));
      await act(() => vi.advanceTimersByTimeAsync(0));
      expect(screen.getByTestId("token").textContent).toBe("acc-1");
      expect(screen.queryByText("Sign in failed.")).toBeNull();
      expect(bridge.state.session).toMatchObject({ accessToken: "acc-1", userId: "u1" });
    } finally {
      vi.useRealTimers();
    }
  });

  it("an account refused after its renewal still shows the recorder screen, without an account", async () => {
    stub.answer(LOGIN, login);
    stub.answer(ME, json(401, {}));
    stub.answer(REFRESH, json(401, {}));
    render(<AppRoot />);
    await booted();
    await signIn();
    expect((await screen.findByTestId("me")).textContent).toBe("none");
    expect(screen.getByTestId("token").textContent).toBe("acc-1");
  });

  it("a native renewal of the signed-out worker's tokens does not reach the next worker's session", async () => {
    bridge.state.session = { ...stored };
    stub.answer(ME, json(200, meBody()));
    stub.answer(LOGIN, json(200, { accessToken: "acc-b", refreshToken: "ref-b", user: { id: "u2", email: "b@example.com" }, profile: { id: "p2" } }));
    render(<AppRoot />);
    await userEvent.setup().click(await screen.findByText("logout"));
    await waitFor(() => expect(document.querySelector(".login-screen")).toBeTruthy());
    await signIn();
    await waitFor(() => expect(screen.getByTestId("token").textContent).toBe("acc-b"));
    const saves = bridge.callsOf("store_desktop_session").length;
    // The back end kept the refresh token it was sent, so the payload carries it back.
    act(() => bridge.emit("session://tokens-refreshed", { accessToken: "acc-late", refreshToken: stored.refreshToken }));
    // And one that rotated the token, naming the token it spent and the worker it was for.
    act(() =>
      bridge.emit("session://tokens-refreshed", {
        accessToken: "acc-a2",
        refreshToken: "ref-a2",
        spentRefreshToken: stored.refreshToken,
        userId: stored.userId,
      }),
    );
    expect(screen.getByTestId("token").textContent).toBe("acc-b");
    expect(bridge.callsOf("store_desktop_session")).toHaveLength(saves);
    expect(bridge.state.uploadSession).toMatchObject({ accessToken: "acc-b", refreshToken: "ref-b" });
  });
});
