import { useEffect, useState } from "react";
import { loadAccount } from "../../api/backendClient";
import { beginSignIn, clearSession, signIn } from "../../session/sessionStore";
import { storedSessionFromService, supabaseClient } from "../../supabase";
import { replaceLocation } from "../../app/navigation";
import { BrandLogo } from "../brand/BrandLogo";

const SECOND_QUERY_DELAY_MS = 400;

function wait(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

/** The Google sign-in return page: turns the service session into the desktop session. */
export function AuthCallbackPage() {
  const [status, setStatus] = useState("Finishing Google sign-in…");

  useEffect(() => {
    let cancelled = false;
    const show = (text: string) => {
      if (!cancelled) setStatus(text);
    };

    async function finishGoogleSignIn() {
      const client = supabaseClient;
      if (!client) {
        show("Supabase is not configured.");
        return;
      }
      let { data } = await client.auth.getSession();
      if (!data.session) {
        await wait(SECOND_QUERY_DELAY_MS);
        ({ data } = await client.auth.getSession());
      }
      const record = storedSessionFromService(data.session);
      if (!record) {
        show("Google sign-in failed.");
        return;
      }
      try {
        const signingIn = beginSignIn(record);
        const { me, session } = await loadAccount(record);
        await signIn({ ...session, profileId: me.profileId }, signingIn);
      } catch (failure) {
        await clearSession();
        await client.auth.signOut().catch(() => undefined);
        show(failure instanceof Error ? failure.message : "Signed in, but this account cannot use the desktop app.");
        return;
      }
      if (cancelled) return;
      setStatus("Signed in. Redirecting…");
      replaceLocation("/");
    }

    finishGoogleSignIn().catch(() => show("Google sign-in failed."));
    return () => {
      cancelled = true;
    };
  }, []);

  return (
    <div className="screen login-screen">
      <div className="login-atmosphere" aria-hidden="true" />
      <div className="login-brand">
        <BrandLogo tagline={status} />
      </div>
    </div>
  );
}
