import { useState, type FormEvent } from "react";
import { ApiError, loginWithPassword } from "../../api/backendClient";
import type { StoredSession } from "../../session/types";
import { oauthRedirectUrl, supabaseClient, supabaseConfigured } from "../../supabase";
import { assignLocation } from "../../app/navigation";
import { BrandLogo } from "../brand/BrandLogo";
import { GoogleMark } from "./GoogleMark";

export const GOOGLE_NOT_CONFIGURED =
  "Google sign-in is not configured. Set SUPABASE_URL and SUPABASE_ANON_KEY when building the app.";

export interface LoginScreenProps {
  onLogin: (session: StoredSession) => unknown;
}

export function LoginScreen({ onLogin }: LoginScreenProps) {
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [passwordShown, setPasswordShown] = useState(false);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);

  async function handlePasswordSignIn(event: FormEvent<HTMLFormElement>) {
    event.preventDefault();
    setError("");
    const trimmed = email.trim();
    if (trimmed === "" || password === "") {
      setError("Enter your email and password.");
      return;
    }
    setBusy(true);
    try {
      const session = await loginWithPassword(trimmed, password);
      await onLogin(session);
    } catch (failure) {
      setError(failure instanceof ApiError ? failure.message : "Sign in failed.");
    } finally {
      setBusy(false);
    }
  }

  async function handleGoogleSignIn() {
    setError("");
    if (!supabaseConfigured || !supabaseClient) {
      setError(GOOGLE_NOT_CONFIGURED);
      return;
    }
    setBusy(true);
    try {
      const { data, error: oauthError } = await supabaseClient.auth.signInWithOAuth({
        provider: "google",
        // The page leaves for the address itself, below.
        options: { redirectTo: oauthRedirectUrl(), skipBrowserRedirect: true },
      });
      if (oauthError) {
        setError(oauthError.message);
        setBusy(false);
        return;
      }
      assignLocation(data.url as string);
    } catch (failure) {
      setError(failure instanceof Error ? failure.message : "Google sign-in failed.");
      setBusy(false);
    }
  }

  return (
    <div className="screen login-screen">
      <div className="login-atmosphere" aria-hidden="true" />
      <header className="login-brand">
        <BrandLogo tagline="Sign in to start recording" />
      </header>
      <form className="login-form" noValidate onSubmit={handlePasswordSignIn}>
        <label className="field">
          <span>Email</span>
          <input
            type="email"
            name="email"
            autoComplete="email"
            placeholder="you@company.com"
            value={email}
            onChange={(e) => setEmail(e.target.value)}
            disabled={busy}
          />
        </label>
        <label className="field">
          <span>Password</span>
          <div className="password-row">
            <input
              type={passwordShown ? "text" : "password"}
              name="password"
              autoComplete="current-password"
              placeholder="Enter your password"
              value={password}
              onChange={(e) => setPassword(e.target.value)}
              disabled={busy}
            />
            <button
              type="button"
              className="ghost-icon"
              aria-label={passwordShown ? "Hide password" : "Show password"}
              onClick={() => setPasswordShown((shown) => !shown)}
            >
              {passwordShown ? "Hide" : "Show"}
            </button>
          </div>
        </label>
        {error !== "" && <p className="form-error">{error}</p>}
        <button type="submit" className="btn btn-primary" disabled={busy}>
          {busy ? "Signing in…" : "Sign In"}
        </button>
      </form>
      <div className="divider">
        <span>or</span>
      </div>
      <button type="button" className="btn btn-google" disabled={busy} onClick={handleGoogleSignIn}>
        <GoogleMark />
        Continue with Google
      </button>
    </div>
  );
}
