import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { installFetchStub, json, type FetchStub } from "../support/fetch-stub";

const fake = vi.hoisted(() => ({ client: null as unknown, configured: false }));
const nav = vi.hoisted(() => ({ assign: vi.fn(), replace: vi.fn() }));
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
vi.mock("../../src/app/navigation", () => ({ assignLocation: nav.assign, replaceLocation: nav.replace }));

import { GOOGLE_NOT_CONFIGURED, LoginScreen } from "../../src/components/login/LoginScreen";

const LOGIN = "/api/desktop/auth/login";
const okLogin = json(200, {
  accessToken: "a",
  refreshToken: "r",
  user: { id: "u", email: "w@example.com" },
  profile: { id: "p", email: "w@example.com", firstName: null, lastName: null },
});

let stub: FetchStub;
beforeEach(() => {
  localStorage.clear();
  stub = installFetchStub();
  fake.client = null;
  fake.configured = false;
  nav.assign.mockReset();
});
afterEach(() => {
  cleanup();
  stub.restore();
});

function fields() {
  return {
    email: screen.getByRole("textbox") as HTMLInputElement,
    password: screen.getByPlaceholderText("Enter your password") as HTMLInputElement,
    submit: screen.getByRole("button", { name: /Sign In|Signing in…/ }) as HTMLButtonElement,
    google: screen.getByRole("button", { name: /Continue with Google/ }) as HTMLButtonElement,
  };
}

describe("password sign-in", () => {
  it("renders the form as marked up", () => {
    const { container } = render(<LoginScreen onLogin={() => {}} />);
    const root = container.firstElementChild!;
    expect(root.className).toBe("screen login-screen");
    expect(root.firstElementChild?.className).toBe("login-atmosphere");
    expect(root.querySelector("header.login-brand .brand-tag")?.textContent).toBe("Sign in to start recording");
    const form = root.querySelector("form.login-form") as HTMLFormElement;
    expect(form.noValidate).toBe(true);
    expect(root.querySelector(".divider > span")?.textContent).toBe("or");
    expect(fields().google.className).toBe("btn btn-google");
    expect(fields().google.querySelector("svg")?.getAttribute("viewBox")).toBe("0 0 24 24");
    expect(root.querySelector(".form-error")).toBeNull();
  });

  it.each([
    ["", "pw"],
    ["   ", "pw"],
    ["w@example.com", ""],
  ])("email %j and password %j: asks for both and sends nothing", async (email, password) => {
    const user = userEvent.setup();
    render(<LoginScreen onLogin={() => {}} />);
    if (email) await user.type(fields().email, email);
    if (password) await user.type(fields().password, password);
    await user.click(fields().submit);
    expect(screen.getByText("Enter your email and password.").className).toBe("form-error");
    expect(stub.requests).toHaveLength(0);
  });

  it("trims the e-mail, sends the password as typed and hands the session up", async () => {
    const user = userEvent.setup();
    const onLogin = vi.fn();
    stub.answer(LOGIN, okLogin);
    render(<LoginScreen onLogin={onLogin} />);
    await user.type(fields().email, "  w@example.com ");
    await user.type(fields().password, "   {Enter}");
    await waitFor(() => expect(onLogin).toHaveBeenCalledTimes(1));
    expect(stub.requests[0].body).toEqual({ email: "w@example.com", password: "   " });
    // An email input sanitises its own value, so the spaces cannot stay in the field.
    expect(onLogin.mock.calls[0][0]).toMatchObject({ accessToken: "a", email: "w@example.com" });
  });

  it.each([
    ["the back end's refusal text", () => json(401, { error: "Invalid email or password." }), "Invalid email or password."],
    ["a status without text", () => ({ status: 503 }), "Request failed (503)"],
    ["no connection", null, "Sign in failed."],
  ] as const)("shows %s and is usable again", async (_name, answer, text) => {
    const user = userEvent.setup();
    if (answer) stub.answer(LOGIN, answer());
    render(<LoginScreen onLogin={() => {}} />);
    await user.type(fields().email, "w@example.com");
    await user.type(fields().password, "pw");
    await user.click(fields().submit);
    expect(await screen.findByText(text)).toBeTruthy();
    expect(fields().submit.disabled).toBe(false);
    expect(fields().email.value).toBe("w@example.com");
  });

  it("a failing onLogin shows as a sign-in failure", async () => {
    const user = userEvent.setup();
    stub.answer(LOGIN, okLogin);
    render(<LoginScreen onLogin={() => Promise.reject(new Error("boom"))} />);
    await user.type(fields().email, "w@example.com");
    await user.type(fields().password, "pw{Enter}");
    expect(await screen.findByText("Sign in failed.")).toBeTruthy();
  });

  it("is busy while the request hangs; the show toggle still works and does not submit", async () => {
    const user = userEvent.setup();
    let answer!: (r: Response) => void;
    stub.answer(LOGIN, () => new Promise<Response>((resolve) => (answer = resolve)));
    render(<LoginScreen onLogin={() => {}} />);
    await user.type(fields().email, "w@example.com");
    await user.type(fields().password, "pw");
    await user.click(fields().submit);
    const f = fields();
    expect(f.submit.textContent).toBe("Signing in…");
    expect([f.email.disabled, f.password.disabled, f.submit.disabled, f.google.disabled]).toEqual([true, true, true, true]);
    const toggle = screen.getByRole("button", { name: "Show password" });
    await user.click(toggle);
    expect(f.password.type).toBe("text");
    expect(toggle.textContent).toBe("Hide");
    expect(toggle.getAttribute("aria-label")).toBe("Hide password");
    expect(stub.requests).toHaveLength(1);
    await act(async () => answer(new Response(JSON.stringify({ error: "late" }), { status: 401 })));
    expect(await screen.findByText("late")).toBeTruthy();
  });
});

describe("Google sign-in", () => {
  it("without the service: the not-configured text, not busy, no navigation", async () => {
    const user = userEvent.setup();
    render(<LoginScreen onLogin={() => {}} />);
    await user.click(fields().google);
    expect(screen.getByText(GOOGLE_NOT_CONFIGURED)).toBeTruthy();
    expect(GOOGLE_NOT_CONFIGURED.startsWith("Google sign-in is not configured.")).toBe(true);
    expect(GOOGLE_NOT_CONFIGURED).toMatch(/SUPABASE_URL.*SUPABASE_ANON_KEY/);
    expect(fields().submit.disabled).toBe(false);
    expect(nav.assign).not.toHaveBeenCalled();
  });

  it.each([
    ["an error answer", async () => ({ data: { url: null }, error: { message: "provider disabled" } }), "provider disabled"],
    ["a thrown error", async () => { throw new Error("offline"); }, "offline"],
    ["a thrown non-error", async () => { throw "weird"; }, "Google sign-in failed."],
  ] as const)("%s shows its text and ends busy", async (_n, signIn, text) => {
    const user = userEvent.setup();
    fake.configured = true;
    fake.client = { auth: { signInWithOAuth: signIn } };
    render(<LoginScreen onLogin={() => {}} />);
    await user.click(fields().google);
    expect(await screen.findByText(text)).toBeTruthy();
    expect(fields().google.disabled).toBe(false);
  });

  it("navigates to the service's address and stays busy", async () => {
    const user = userEvent.setup();
    const signInWithOAuth = vi.fn(async () => ({ data: { url: "https://auth.example/authorize" }, error: null }));
    fake.configured = true;
    fake.client = { auth: { signInWithOAuth } };
    render(<LoginScreen onLogin={() => {}} />);
    await user.click(fields().google);
    await waitFor(() => expect(nav.assign).toHaveBeenCalledWith("https://auth.example/authorize"));
    expect(signInWithOAuth.mock.calls[0]).toEqual([
      { provider: "google", options: { redirectTo: `${window.location.origin}/auth/callback`, skipBrowserRedirect: true } },
    ]);
    expect(fields().submit.textContent).toBe("Signing in…");
    expect(fields().google.disabled).toBe(true);
  });
});
