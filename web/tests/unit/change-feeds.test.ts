import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { startChangeFeed, SHIFT_FEED, QUOTA_FEED, type FeedClient } from "../../src/account/changeFeeds";

interface FakeChannel {
  name: string;
  listen?: { type: string; filter: Record<string, string>; cb: () => void };
  status?: (status: string) => void;
}

function fakeClient(options: { statusOnSubscribe?: string; setSessionError?: boolean } = {}) {
  const channels: FakeChannel[] = [];
  const client = {
    auth: {
      setSession: vi.fn(async () => ({ data: {}, error: options.setSessionError ? new Error("bad jwt") : null })),
    },
    realtime: { setAuth: vi.fn() },
    channel: vi.fn((name: string) => {
      const ch: FakeChannel & { on: unknown; subscribe: unknown } = {
        name,
        on(type: string, filter: Record<string, string>, cb: () => void) {
          ch.listen = { type, filter, cb };
          return ch;
        },
        subscribe(cb: (status: string) => void) {
          ch.status = cb;
          if (options.statusOnSubscribe) queueMicrotask(() => cb(options.statusOnSubscribe!));
          return ch;
        },
      };
      channels.push(ch);
      return ch;
    }),
    // Removing a channel closes it, which its own status callback hears.
    removeChannel: vi.fn(async (ch: FakeChannel) => {
      ch.status?.("CLOSED");
      return "ok";
    }),
  };
  return { client: client as unknown as FeedClient, raw: client, channels };
}

let visibility = "visible";
beforeEach(() => {
  vi.useFakeTimers();
  visibility = "visible";
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => visibility });
});
afterEach(() => {
  vi.useRealTimers();
});

const opts = (onChange: () => void) => ({ profileId: "p1", accessToken: "acc", refreshToken: "ref", onChange });

describe("change feeds", () => {
  it("subscribes with the member's channel, table and filter", async () => {
    const { client, raw, channels } = fakeClient({ statusOnSubscribe: "SUBSCRIBED" });
    const stop = startChangeFeed(QUOTA_FEED, opts(() => {}), client);
    await vi.advanceTimersByTimeAsync(0);
    expect(raw.auth.setSession).toHaveBeenCalledWith({ access_token: "acc", refresh_token: "ref" });
    expect(raw.realtime.setAuth).toHaveBeenCalledWith("acc");
    expect(channels[0].name).toBe("desktop-quota:p1");
    expect(channels[0].listen).toMatchObject({
      type: "postgres_changes",
      filter: { event: "*", schema: "public", table: "recordings", filter: "staff_id=eq.p1" },
    });
    stop();
    expect(raw.removeChannel).toHaveBeenCalledTimes(1);

    const shift = fakeClient({ statusOnSubscribe: "SUBSCRIBED" });
    startChangeFeed(SHIFT_FEED, opts(() => {}), shift.client)();
    await vi.advanceTimersByTimeAsync(0);
  });

  it("five changes within 300 ms make one call", async () => {
    const { client, channels } = fakeClient({ statusOnSubscribe: "SUBSCRIBED" });
    const onChange = vi.fn();
    startChangeFeed(SHIFT_FEED, opts(onChange), client);
    await vi.advanceTimersByTimeAsync(0);
    for (let i = 0; i < 5; i++) {
      channels[0].listen!.cb();
      await vi.advanceTimersByTimeAsync(50);
    }
    expect(onChange).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(300);
    expect(onChange).toHaveBeenCalledTimes(1);
  });

  it("a channel failing every time: nine attempts 5 s apart, then polling while visible", async () => {
    const { client, raw, channels } = fakeClient({ statusOnSubscribe: "CHANNEL_ERROR" });
    const onChange = vi.fn();
    const stop = startChangeFeed(SHIFT_FEED, opts(onChange), client);
    await vi.advanceTimersByTimeAsync(0);
    expect(channels).toHaveLength(1);
    for (let attempt = 1; attempt <= 8; attempt++) {
      await vi.advanceTimersByTimeAsync(4_999);
      expect(channels).toHaveLength(attempt);
      await vi.advanceTimersByTimeAsync(1);
      expect(channels).toHaveLength(attempt + 1);
    }
    // The closing of replaced channels started no attempts of its own.
    await vi.advanceTimersByTimeAsync(60_000);
    expect(channels).toHaveLength(9);
    expect(raw.removeChannel).toHaveBeenCalledTimes(8);
    expect(onChange).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(onChange).toHaveBeenCalledTimes(1);

    visibility = "hidden";
    await vi.advanceTimersByTimeAsync(120_000);
    expect(onChange).toHaveBeenCalledTimes(1);
    visibility = "visible";

    channels[8].status!("SUBSCRIBED");
    await vi.advanceTimersByTimeAsync(600_000);
    expect(onChange).toHaveBeenCalledTimes(1);
    stop();
  });

  it("a retry that subscribes stays subscribed; closing the replaced channel changes nothing", async () => {
    const { client, channels } = fakeClient();
    const stop = startChangeFeed(SHIFT_FEED, opts(() => {}), client);
    await vi.advanceTimersByTimeAsync(0);
    channels[0].status!("CHANNEL_ERROR");
    await vi.advanceTimersByTimeAsync(5_000);
    expect(channels).toHaveLength(2);
    channels[1].status!("SUBSCRIBED");
    await vi.advanceTimersByTimeAsync(60_000);
    expect(channels).toHaveLength(2);
    stop();
  });

  it("a refused auth session is retried after 5 s", async () => {
    const { client, raw } = fakeClient({ setSessionError: true });
    startChangeFeed(SHIFT_FEED, opts(() => {}), client);
    await vi.advanceTimersByTimeAsync(0);
    expect(raw.auth.setSession).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(raw.auth.setSession).toHaveBeenCalledTimes(2);
    expect(raw.channel).not.toHaveBeenCalled();
  });

  it("without a service client it polls from the start", async () => {
    const onChange = vi.fn();
    const stop = startChangeFeed(SHIFT_FEED, opts(onChange), null);
    await vi.advanceTimersByTimeAsync(240_000);
    expect(onChange).toHaveBeenCalledTimes(2);
    stop();
    await vi.advanceTimersByTimeAsync(240_000);
    expect(onChange).toHaveBeenCalledTimes(2);
  });

  it("after disposal a due retry and pending change do nothing", async () => {
    const { client, raw, channels } = fakeClient({ statusOnSubscribe: "TIMED_OUT" });
    const onChange = vi.fn();
    const stop = startChangeFeed(SHIFT_FEED, opts(onChange), client);
    await vi.advanceTimersByTimeAsync(0);
    channels[0].listen!.cb();
    stop();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(raw.channel).toHaveBeenCalledTimes(1);
    expect(onChange).not.toHaveBeenCalled();
  });

  it("disposal while the auth session is being set stops before any channel", async () => {
    const { client, raw } = fakeClient();
    const stop = startChangeFeed(SHIFT_FEED, opts(() => {}), client);
    stop();
    await vi.advanceTimersByTimeAsync(0);
    expect(raw.channel).not.toHaveBeenCalled();
  });
});
