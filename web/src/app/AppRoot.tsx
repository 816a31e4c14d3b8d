import { useCallback, useEffect, useRef, useState } from "react";
import { loadAccount } from "../api/backendClient";
import type { AccountModel } from "../api/types";
import { cacheAccount, readCachedAccount } from "../cache/caches";
import { clearUploadSession, subscribeTokensRefreshed } from "../native/uploadBridge";
import { belongsToEndedSession, clearSession, loadSession, saveSession } from "../session/sessionStore";
import type { StoredSession } from "../session/types";
import { storedSessionFromService, supabaseClient } from "../supabase";
import { LoginScreen } from "../components/login/LoginScreen";
import { RecorderScreen } from "../components/recorder/RecorderScreen";
import { isUnauthorized } from "./isUnauthorized";

interface Held {
  session: StoredSession | null;
  me: AccountModel | null;
}

const NOTHING: Held = { session: null, me: null };

/** Loads the account for a session, caches it and saves the session it came back with. */
async function takeAccount(session: StoredSession): Promise<Held> {
  const loaded = await loadAccount(session);
  cacheAccount(loaded.me);
  await saveSession(loaded.session);
  return { session: loaded.session, me: loaded.me };
}

/** The start-up restore: the stored session first, else the service client's session. */
export async function bootSession(): Promise<Held> {
  const stored = await loadSession();
  if (stored) {
    try {
      return await takeAccount(stored);
    } catch (error) {
      if (isUnauthorized(error)) {
        await clearSession();
        return NOTHING;
      }
      return { session: stored, me: stored.profileId ? readCachedAccount(stored.profileId) : null };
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
  try {
    return await takeAccount(record);
  } catch (error) {
    if (isUnauthorized(error)) {
      await supabaseClient.auth.signOut().catch(() => undefined);
      await clearSession();
      return NOTHING;
    }
    // Held in memory only: the native upload worker gets no tokens from it.
    return { session: record, me: null };
  }
}

export function AppRoot() {
  const [session, setSession] = useState<StoredSession | null>(null);
  const [me, setMe] = useState<AccountModel | null>(null);
  const [booted, setBooted] = useState(false);
  // The latest held session, so that renewals arriving close together apply in order.
  const held = useRef<StoredSession | null>(null);

  const holdSession = useCallback((next: StoredSession | null) => {
    held.current = next;
    setSession(next);
  }, []);

  // A renewal belongs to the held sign-in only: after a sign-out, the screen's flows and
  // account loads that outlive it still hand up what their calls renewed.
  const takeRenewal = useCallback(
    (next: StoredSession) => {
      if (!held.current || belongsToEndedSession(next.refreshToken)) return;
      holdSession(next);
    },
    [holdSession],
  );

  useEffect(() => {
    let cancelled = false;
    bootSession().then(
      (result) => {
        if (cancelled) return;
        setMe(result.me);
        holdSession(result.session);
        setBooted(true);
      },
      () => {
        if (!cancelled) setBooted(true);
      },
    );
    return () => {
      cancelled = true;
    };
  }, [holdSession]);

  useEffect(() => {
    let gone = false;
    let release: (() => void) | undefined;
    subscribeTokensRefreshed((tokens) => {
      const current = held.current;
      // The payload names no account; tokens of a signed-out session are known by their
      // refresh token, which a renewal that does not rotate it hands back unchanged.
      if (!current || belongsToEndedSession(tokens.refreshToken)) return;
      const next = { ...current, accessToken: tokens.accessToken, refreshToken: tokens.refreshToken };
      holdSession(next);
      saveSession(next).catch(() => undefined);
    }).then(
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
  }, [holdSession]);

  const handleLogin = useCallback(
    async (record: StoredSession) => {
      try {
        await saveSession(record);
      } catch {
        return;
      }
      try {
        const result = await takeAccount(record);
        setMe(result.me);
        holdSession(result.session);
      } catch {
        // The recorder screen loads the account itself.
        setMe(null);
        holdSession(record);
      }
    },
    [holdSession],
  );

  const logout = useCallback(async () => {
    await clearSession(held.current);
    await clearUploadSession();
    if (supabaseClient) await supabaseClient.auth.signOut().catch(() => undefined);
    setMe(null);
    holdSession(null);
  }, [holdSession]);

  if (!booted) return <div className="boot" />;

  return (
    <div className="app-shell">
      {session ? (
        <RecorderScreen
          session={session}
          initialMe={me}
          onLogout={() => {
            void logout();
          }}
          onSessionUpdate={takeRenewal}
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
