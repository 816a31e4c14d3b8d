// The page's one client of the hosted sign-in and change-feed service, made once
// when the script loads. Without the public client key there is none: no Google
// sign-in, no change feeds.
import { createClient, type Session, type SupabaseClient } from "@supabase/supabase-js";
import { SUPABASE_ANON_KEY, SUPABASE_URL } from "./config";
import type { StoredSession } from "./session/types";

export const supabaseConfigured: boolean = SUPABASE_ANON_KEY !== "";

function makeClient(): SupabaseClient | null {
  if (!supabaseConfigured) return null;
  try {
    return createClient(SUPABASE_URL, SUPABASE_ANON_KEY, {
      auth: {
        // In memory only: every load of the page starts without a service session.
        persistSession: false,
        autoRefreshToken: false,
        detectSessionInUrl: true,
      },
    });
  } catch (error) {
    // A key without a usable project address: behave as if nothing were configured.
    console.error("Supabase client unavailable:", error);
    return null;
  }
}

export const supabaseClient: SupabaseClient | null = makeClient();

/**
 * The page's own scheme, host and port followed by "/auth/callback", read at each call.
 * Built from the parts rather than `location.origin`, which a custom scheme may report
 * as the opaque "null".
 */
export function oauthRedirectUrl(): string {
  return `${window.location.protocol}//${window.location.host}/auth/callback`;
}

/** A service session counts with both tokens and a user; it then maps field by field. */
export function storedSessionFromService(session: Session | null | undefined): StoredSession | null {
  if (!session || !session.access_token || !session.refresh_token || !session.user) return null;
  return {
    accessToken: session.access_token,
    refreshToken: session.refresh_token,
    expiresAt: session.expires_at ?? null,
    email: session.user.email ?? "",
    userId: session.user.id,
  };
}
