// Two database change feeds that tell the account hook to reload: the worker's shifts
// and their recordings. Realtime when the service client can subscribe, with retries;
// otherwise, or after the last retry, a slow poll while the page is visible.
import type { RealtimeChannel, SupabaseClient } from "@supabase/supabase-js";
import { supabaseClient, supabaseConfigured } from "../supabase";

export const CHANGE_DEBOUNCE_MS = 300;
export const REALTIME_RETRY_MS = 5_000;
export const REALTIME_MAX_RETRIES = 8;
export const FALLBACK_POLL_MS = 120_000;

export interface FeedSpec {
  channelPrefix: string;
  table: string;
  filterColumn: string;
}

export interface FeedOptions {
  profileId: string;
  accessToken: string;
  refreshToken: string;
  onChange: () => void;
}

export type Dispose = () => void;

/** The parts of the service client a feed uses. */
export type FeedClient = Pick<SupabaseClient, "channel" | "removeChannel"> & {
  auth: Pick<SupabaseClient["auth"], "setSession">;
  realtime: Pick<SupabaseClient["realtime"], "setAuth">;
};

export function startChangeFeed(spec: FeedSpec, options: FeedOptions, client: FeedClient | null): Dispose {
  let disposed = false;
  let debounceTimer: ReturnType<typeof setTimeout> | undefined;
  let retryTimer: ReturnType<typeof setTimeout> | undefined;
  let pollTimer: ReturnType<typeof setInterval> | undefined;
  let channel: RealtimeChannel | null = null;

  function startPolling() {
    if (pollTimer !== undefined || disposed) return;
    pollTimer = setInterval(() => {
      if (document.visibilityState === "visible") options.onChange();
    }, FALLBACK_POLL_MS);
  }

  function stopPolling() {
    if (pollTimer !== undefined) clearInterval(pollTimer);
    pollTimer = undefined;
  }

  function retryOrPoll(attempt: number) {
    if (attempt < REALTIME_MAX_RETRIES) {
      clearTimeout(retryTimer);
      retryTimer = setTimeout(() => void connect(attempt + 1), REALTIME_RETRY_MS);
    } else {
      startPolling();
    }
  }

  function onDatabaseChange() {
    clearTimeout(debounceTimer);
    debounceTimer = setTimeout(() => {
      if (!disposed) options.onChange();
    }, CHANGE_DEBOUNCE_MS);
  }

  async function connect(attempt: number): Promise<void> {
    if (disposed) return;
    if (!client) {
      startPolling();
      return;
    }
    try {
      const { error } = await client.auth.setSession({
        access_token: options.accessToken,
        refresh_token: options.refreshToken,
      });
      if (disposed) return;
      if (error) {
        retryOrPoll(attempt);
        return;
      }
      client.realtime.setAuth(options.accessToken);
      if (channel) {
        const previous = channel;
        channel = null;
        await client.removeChannel(previous);
        if (disposed) return;
      }
      const created = client.channel(`${spec.channelPrefix}${options.profileId}`);
      channel = created;
      created
        .on(
          "postgres_changes",
          {
            event: "*",
            schema: "public",
            table: spec.table,
            filter: `${spec.filterColumn}=eq.${options.profileId}`,
          },
          onDatabaseChange,
        )
        .subscribe((status) => {
          // A channel this feed already replaced reports CLOSED when it is removed;
          // only the current channel's status counts.
          if (disposed || channel !== created) return;
          if (status === "SUBSCRIBED") stopPolling();
          else if (status === "CHANNEL_ERROR" || status === "TIMED_OUT" || status === "CLOSED") retryOrPoll(attempt);
        });
    } catch {
      if (!disposed) retryOrPoll(attempt);
    }
  }

  void connect(0);

  return () => {
    disposed = true;
    clearTimeout(debounceTimer);
    clearTimeout(retryTimer);
    stopPolling();
    if (channel && client) {
      const current = channel;
      channel = null;
      void client.removeChannel(current).catch(() => undefined);
    }
  };
}

function serviceClient(): FeedClient | null {
  return supabaseConfigured ? supabaseClient : null;
}

export const SHIFT_FEED: FeedSpec = { channelPrefix: "desktop-shifts:", table: "shifts", filterColumn: "employee_id" };
export const QUOTA_FEED: FeedSpec = { channelPrefix: "desktop-quota:", table: "recordings", filterColumn: "staff_id" };

export function subscribeShiftChanges(options: {
  profileId: string;
  accessToken: string;
  refreshToken: string;
  onShiftChange: () => void;
}): Dispose {
  return startChangeFeed(SHIFT_FEED, { ...options, onChange: options.onShiftChange }, serviceClient());
}

export function subscribeQuotaChanges(options: {
  profileId: string;
  accessToken: string;
  refreshToken: string;
  onQuotaChange: () => void;
}): Dispose {
  return startChangeFeed(QUOTA_FEED, { ...options, onChange: options.onQuotaChange }, serviceClient());
}
