// Google sign-in through the real service client, against a fake of the service's
// auth endpoints on loopback.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanup, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { FAKE_ANON_KEY, startFakeAuthService, type FakeAuthService } from "../support/fake-auth-service";
import { installFetchStub, json, type FetchStub } from "../support/fetch-stub";
import { installBridgeDouble, type BridgeDouble } from "../support/bridge-double";
import { meBody } from "../support/fixtures";

const nav = vi.hoisted(() => ({ assign: vi.fn(), replace: vi.fn() }));
vi.mock("../../src/app/navigation", () => ({ assignLocation: nav.assign, replaceLocation: nav.replace }));

let auth: FakeAuthService;
let stub: FetchStub;
let bridge: BridgeDouble;

beforeAll(async () => {
  auth = await startFakeAuthService();
});
afterAll(async () => {
  await auth.close();
});
beforeEach(() => {
  vi.stubEnv("SUPABASE_URL", auth.url);
  vi.stubEnv("SUPABASE_ANON_KEY", FAKE_ANON_KEY);
  vi.resetModules();
  auth.requests.length = 0;
  auth.users.clear();
  nav.assign.mockReset();
  nav.replace.mockReset();
  stub = installFetchStub();
  bridge = installBridgeDouble();
});
afterEach(() => {
  cleanup();
  stub.restore();
  bridge.uninstall();
  vi.unstubAllEnvs();
  window.history.replaceState(null, "", "/");
});

/** Loads the page's modules afresh, as a new load of the page at `address` would. */
async function loadPageAt(address: string) {
  window.history.replaceState(null, "", address);
  const login = await import("../../src/components/login/LoginScreen");
  const callback = await import("../../src/components/login/AuthCallbackPage");
  return { LoginScreen: login.LoginScreen, AuthCallbackPage: callback.AuthCallbackPage };
}

describe("Google sign-in", () => {
  it("the button leaves for the service's Google address with the return address", async () => {
    const { LoginScreen } = await loadPageAt("/");
    const user = userEvent.setup();
    render(<LoginScreen onLogin={() => {}} />);
    await user.click(screen.getByRole("button", { name: /Continue with Google/ }));
    await waitFor(() => expect(nav.assign).toHaveBeenCalledTimes(1));
    const target = new URL(nav.assign.mock.calls[0][0] as string);
    expect(`${target.origin}${target.pathname}`).toBe(`${auth.url}/auth/v1/authorize`);
    expect(target.searchParams.get("provider")).toBe("google");
    expect(target.searchParams.get("redirect_to")).toBe(`${window.location.origin}/auth/callback`);
    expect(screen.getByRole("button", { name: "Signing in…" })).toBeTruthy();
  });

  it("the return page takes the session from its address, checks the account, saves and goes to /", async () => {
    auth.users.set("g-access", { id: "g-user", email: "g@example.com" });
    stub.answer("/api/desktop/me", json(200, meBody()));
    const expiresAt = Math.floor(Date.now() / 1000) + 3600;
    const { AuthCallbackPage } = await loadPageAt(
      `/auth/callback#access_token=g-access&refresh_token=g-refresh&expires_in=3600&expires_at=${expiresAt}&token_type=bearer`,
    );
    const { container } = render(<AuthCallbackPage />);
    expect(container.querySelector(".login-brand .brand-tag")?.textContent).toBe("Finishing Google sign-in…");
    await waitFor(() => expect(nav.replace).toHaveBeenCalledWith("/"));
    expect(screen.getByText("Signed in. Redirecting…")).toBeTruthy();
    expect(auth.requests.some((r) => r.path === "/auth/v1/user" && r.authorization === "Bearer g-access")).toBe(true);
    expect(stub.requests[0].headers.authorization).toBe("Bearer g-access");
    expect(bridge.state.session).toEqual({
      accessToken: "g-access",
      refreshToken: "g-refresh",
      expiresAt,
      email: "g@example.com",
      userId: "g-user",
      profileId: "p1",
      firstName: null,
      lastName: null,
    });
  });

  it("an account the back end refuses: its message, no session left anywhere", async () => {
    auth.users.set("g-access", { id: "g-user", email: "g@example.com" });
    stub.answer("/api/desktop/me", json(403, { error: "This Google account is not linked to a worker." }));
    const { AuthCallbackPage } = await loadPageAt(
      "/auth/callback#access_token=g-access&refresh_token=g-refresh&expires_in=3600&token_type=bearer",
    );
    render(<AuthCallbackPage />);
    expect(await screen.findByText("This Google account is not linked to a worker.")).toBeTruthy();
    await waitFor(() => expect(auth.requests.some((r) => r.path === "/auth/v1/logout")).toBe(true));
    expect(bridge.names(true)).toContain("clear_desktop_session");
    expect(nav.replace).not.toHaveBeenCalled();
  });

  it("a rejected save (a native text, no error object) gives the account text", async () => {
    auth.users.set("g-access", { id: "g-user" });
    stub.answer("/api/desktop/me", json(200, meBody()));
    bridge.on("store_desktop_session", () => {
      throw "Failed to write desktop-session.json";
    });
    const { AuthCallbackPage } = await loadPageAt("/auth/callback#access_token=g-access&refresh_token=g-refresh&expires_in=3600&token_type=bearer");
    render(<AuthCallbackPage />);
    expect(await screen.findByText("Signed in, but this account cannot use the desktop app.")).toBeTruthy();
  });

  it("the return page goes on when only its second session query, 400 ms later, answers a session", async () => {
    stub.answer("/api/desktop/me", json(200, meBody()));
    const { AuthCallbackPage } = await loadPageAt("/auth/callback");
    const { supabaseClient } = await import("../../src/supabase");
    const service = { access_token: "g-late", refresh_token: "g-refresh", expires_at: 1900000000, user: { id: "g-user", email: "g@example.com" } };
    const asked: number[] = [];
    vi.spyOn(supabaseClient!.auth, "getSession").mockImplementation(async () => {
      asked.push(Date.now());
      return { data: { session: asked.length === 1 ? null : service }, error: null } as never;
    });
    render(<AuthCallbackPage />);
    await waitFor(() => expect(nav.replace).toHaveBeenCalledWith("/"), { timeout: 3000 });
    expect(asked).toHaveLength(2);
    expect(asked[1] - asked[0]).toBeGreaterThanOrEqual(400);
    expect(stub.requests[0].headers.authorization).toBe("Bearer g-late");
    expect(bridge.state.session).toMatchObject({ accessToken: "g-late", userId: "g-user", profileId: "p1" });
  });

  it("no sign-in result in the address: failed after the second query, nothing cleared", async () => {
    const { AuthCallbackPage } = await loadPageAt("/auth/callback");
    render(<AuthCallbackPage />);
    expect(await screen.findByText("Google sign-in failed.", {}, { timeout: 3000 })).toBeTruthy();
    expect(bridge.names(true)).not.toContain("clear_desktop_session");
    expect(auth.requests.some((r) => r.path === "/auth/v1/logout")).toBe(false);
  });
});

describe("without the service", () => {
  it("the return page says the service is not configured", async () => {
    vi.stubEnv("SUPABASE_ANON_KEY", "");
    vi.resetModules();
    const { AuthCallbackPage } = await loadPageAt("/auth/callback");
    render(<AuthCallbackPage />);
    expect(await screen.findByText("Supabase is not configured.")).toBeTruthy();
  });
});
