import { useCallback, useEffect, useState, useSyncExternalStore } from "react";
import { loadAccount } from "../api/backendClient";
import type { AccountModel } from "../api/types";
import { cacheAccount, readCachedAccount } from "../cache/caches";
import { subscribeTokensRefreshed } from "../native/uploadBridge";
import {
  beginPageLoad,
  beginSignIn,
  clearSession,
  heldSession,
  holdSession,
  restoreSession,
  saveSession,
  signedOutSince,
  signIn,
  signOut,
  takeNativeRenewal,
  takeRenewal,
  watchHeldSession,
  type Lineage,
} from "../session/sessionStore";
import type { StoredSession } from "../session/types";
import { storedSessionFromService, supabaseClient } from "../supabase";
import { LoginScreen } from "../components/login/LoginScreen";
import { RecorderScreen } from "../components/recorder/RecorderScreen";
import { isUnauthorized } from "./isUnauthorized";

interface Held {
  lineage: Lineage | null;
  session: StoredSession | null;
  me: AccountModel | null;
}

const NOTHING: Held = { lineage: null, session: null, me: null };

/** Loads the account for a session of `lineage`, caches it and saves the session it came back with. */
async function takeAccount(lineage: Lineage, session: StoredSession): Promise<Held> {
  const loaded = await loadAccount(session);
  cacheAccount(loaded.me);
  await saveSession(loaded.session, lineage);
  return { lineage, session: loaded.session, me: loaded.me };
}

/** The start-up restore: the stored session first, else the service client's session. */
export async function bootSession(): Promise<Held> {
  const restored = await restoreSession();
  if (restored) {
    const { lineage, session: stored } = restored;
    try {
      return await takeAccount(lineage, stored);
    } catch (error) {
      if (isUnauthorized(error)) {
        await clearSession();
        return NOTHING;
      }
      return { lineage, session: stored, me: stored.profileId ? readCachedAccount(stored.profileId) : null };
    }
  }
  if (!supabaseClient) return NOTHING;
  let record: StoredSession | null;
  try {
    const { data } = await supabaseClient.auth.getSession();
    record = storedSessionFromService(data.session);
  } catch {
    record = null;
  }
  if (!record) return NOTHING;
  const lineage = beginSignIn(record);
  try {
    return await takeAccount(lineage, record);
  } catch (error) {
    if (isUnauthorized(error)) {
      await supabaseClient.auth.signOut().catch(() => undefined);
      await clearSession();
      return NOTHING;
    }
    // Held in memory only: the native upload worker gets no tokens from it.
    return { lineage, session: record, me: null };
  }
}

export function AppRoot() {
  // The session owner holds the session; the shell shows what it holds.
  const { phase, lineage, session } = useSyncExternalStore(watchHeldSession, heldSession);
  const [me, setMe] = useState<AccountModel | null>(null);
  const [booted, setBooted] = useState(false);

  useEffect(() => {
    let cancelled = false;
    beginPageLoad();
    bootSession().then(
      (result) => {
        if (cancelled) return;
        setMe(result.me);
        if (result.lineage) holdSession(result.lineage, result.session);
        setBooted(true);
      },
      () => {
        if (!cancelled) setBooted(true);
      },
    );
    return () => {
      cancelled = true;
    };
  }, []);

  useEffect(() => {
    let gone = false;
    let release: (() => void) | undefined;
    subscribeTokensRefreshed(takeNativeRenewal).then(
      (unsubscribe) => {
        if (gone) unsubscribe();
        else release = unsubscribe;
      },
      () => undefined, // outside the desktop shell there are no native renewals
    );
    return () => {
      gone = true;
      release?.();
    };
  }, []);

  const handleLogin = useCallback(async (record: StoredSession) => {
    let signedIn: Lineage;
    try {
      signedIn = await signIn(record);
    } catch {
      return;
    }
    try {
      const result = await takeAccount(signedIn, record);
      setMe(result.me);
      holdSession(signedIn, result.session);
    } catch {
      // The recorder screen loads the account itself.
      setMe(null);
      holdSession(signedIn, record);
    }
  }, []);

  // The sign-out of the sign-in that `ending` names; a later sign-in is not touched.
  const logout = useCallback(async (ending: Lineage) => {
    await signOut(ending);
    if (supabaseClient && signedOutSince(ending)) await supabaseClient.auth.signOut().catch(() => undefined);
    if (signedOutSince(ending)) setMe(null);
  }, []);

  if (!booted) return <div className="boot" />;

  return (
    <div className="app-shell">
      {phase === "signed-in" && lineage && session ? (
        <RecorderScreen
          key={lineage.id}
          session={session}
          initialMe={me}
          onLogout={() => {
            void logout(lineage);
          }}
          onSessionUpdate={(next) => takeRenewal(lineage, next)}
        />
      ) : (
        <LoginScreen
          onLogin={(record) => {
            void handleLogin(record);
          }}
        />
      )}
    </div>
  );
}
