import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, renderHook } from "@testing-library/react";
import { installFetchStub, json, type FetchStub } from "../support/fetch-stub";
import { meBody } from "../support/fixtures";
import type { StoredSession } from "../../src/session/types";

vi.mock("../../src/supabase", async (importOriginal) => {
  const real = await importOriginal<typeof import("../../src/supabase")>();
  return { ...real, supabaseClient: null, supabaseConfigured: false };
});

import { useAccount } from "../../src/account/useAccount";
import { cacheAccount, readCachedAccount, readCachedPreset } from "../../src/cache/caches";
import type { AccountModel } from "../../src/api/types";

const ME = "/api/desktop/me";
const REFRESH = "/api/desktop/auth/refresh";
const session: StoredSession = { accessToken: "acc-1", refreshToken: "ref-1", email: "w@example.com", userId: "u1", profileId: "p1" };

const savedTz = process.env.TZ;
let stub: FetchStub;
beforeEach(() => {
  process.env.TZ = "Europe/Berlin";
  localStorage.clear();
  sessionStorage.clear();
  stub = installFetchStub();
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
  vi.setSystemTime(new Date("2025-06-02T10:00:00"));
});
afterEach(() => {
  cleanup();
  stub.restore();
  vi.useRealTimers();
  process.env.TZ = savedTz;
});

/** Fallback polls of the change feeds run only while visible; timer tests hide the page. */
function hidePage() {
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
}
afterEach(() => {
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "visible" });
});

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));

/** A back-end answer that the test releases when it likes. */
function deferred() {
  let release!: (answer: Response) => void;
  const answer = () => new Promise<Response>((resolve) => (release = resolve));
  return { answer, release: (status: number, body: unknown) => release(new Response(JSON.stringify(body), { status })) };
}

function timedDay(extra: Record<string, unknown> = {}) {
  return meBody({
    schedule: { useAgencyTimezone: false, timezone: "Europe/Berlin", timezoneLabel: "Berlin" },
    quota: null,
    shift: {
      hasShiftToday: true,
      canRecordNow: true,
      activeShift: { id: "s1", isAnytime: false },
      shifts: [{ id: "s1", startTime: "09:00", endTime: "17:00", isAnytime: false, hours: 8, breakMinutes: 30, extra: "dropped" }],
    },
    ...extra,
  });
}

function mount(initialMe: AccountModel | null = null, s: StoredSession = session) {
  const onUnauthorized = vi.fn();
  const onSessionUpdate = vi.fn();
  const hook = renderHook((props: { session: StoredSession }) => useAccount(props.session, onUnauthorized, onSessionUpdate, initialMe), {
    initialProps: { session: s },
  });
  return { ...hook, onUnauthorized, onSessionUpdate };
}

describe("useAccount", () => {
  it("without an initial model: loading, then the answer as received, cached both ways", async () => {
    stub.answer(ME, json(200, timedDay()));
    const { result } = mount();
    expect(result.current.loading).toBe(true);
    expect(result.current.me).toBeNull();
    await flush();
    expect(result.current.loading).toBe(false);
    expect(result.current.me?.shift.activeShift?.id).toBe("s1");
    expect(readCachedAccount("p1")?.recordingQuality).toBe("high");
    const preset = readCachedPreset("p1")!;
    expect(Object.keys(preset)).toEqual(["profileId", "quality", "preset", "version", "cachedAt"]);
    expect(preset).toMatchObject({ quality: "high", version: null });
  });

  it("two overlapping loads: only the later answer is shown and cached", async () => {
    const first = deferred();
    const second = deferred();
    stub.answer(ME, first.answer, second.answer);
    const { result } = mount();
    await flush();
    act(() => {
      window.dispatchEvent(new Event("focus"));
    });
    await flush();
    expect(stub.requests).toHaveLength(2);
    second.release(200, timedDay({ profile: { id: "p-late", email: "x" } }));
    await flush();
    first.release(200, timedDay({ profile: { id: "p-early", email: "x" } }));
    await flush();
    expect(result.current.me?.profileId).toBe("p-late");
    expect(readCachedAccount("p-late")).not.toBeNull();
    expect(readCachedAccount("p-early")).toBeNull();
  });

  it("refresh resolves with its own model even when overtaken", async () => {
    const first = deferred();
    stub.answer(ME, json(200, timedDay()));
    const { result } = mount();
    await flush();
    stub.answer(ME, first.answer, json(200, timedDay({ profile: { id: "p-new", email: "x" } })));
    let overtaken!: Promise<AccountModel>;
    act(() => {
      overtaken = result.current.refresh({ silent: true });
    });
    await act(() => result.current.refresh({ silent: true }).then(() => undefined));
    first.release(200, timedDay({ profile: { id: "p-old", email: "x" } }));
    await expect(overtaken).resolves.toMatchObject({ profileId: "p-old" });
    await flush();
    expect(result.current.me?.profileId).toBe("p-new");
  });

  it("a 401 that survives the renewal signs out, unless the load was overtaken", async () => {
    const stale = deferred();
    stub.answer(ME, stale.answer, json(200, timedDay()));
    stub.answer(REFRESH, json(401, {}));
    const { result, onUnauthorized } = mount();
    await flush();
    await act(() => result.current.refresh({ silent: true }).then(() => undefined));
    stale.release(401, {});
    await flush();
    expect(onUnauthorized).not.toHaveBeenCalled();

    stub.answer(ME, json(401, {}));
    await act(() => result.current.refresh({ silent: true }).catch(() => undefined));
    expect(onUnauthorized).toHaveBeenCalledTimes(1);
  });

  it("a first load failing shows its text; a later focus load clears it", async () => {
    const { result } = mount();
    await flush();
    expect(result.current.loading).toBe(false);
    expect(result.current.me).toBeNull();
    expect(result.current.error).toMatch(/Failed to fetch/);
    stub.answer(ME, json(200, timedDay()));
    act(() => {
      document.dispatchEvent(new Event("visibilitychange"));
    });
    await flush();
    expect(result.current.error).toBeNull();
    expect(result.current.me).not.toBeNull();
    stub.answer(ME, json(500, {}));
    await act(() => result.current.refresh().catch(() => undefined));
    expect(result.current.error).toBeNull();
    expect(result.current.me).not.toBeNull();
  });

  it("an initial model from the cache: no loading, a silent load, and the boundary timer from the cached shifts", async () => {
    const cached = timedDay();
    stub.answer(ME, json(200, cached));
    const { result: loaded, unmount } = mount();
    await flush();
    unmount();
    stub.requests.length = 0;

    const hanging = deferred();
    stub.answer(ME, hanging.answer);
    vi.setSystemTime(new Date("2025-06-02T16:59:00"));
    const { result } = mount(null);
    expect(result.current.loading).toBe(false);
    expect(result.current.me?.profileId).toBe(loaded.current.me?.profileId);
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(result.current.me?.recordingAllowed).toBe(false);
    expect(result.current.me?.recordingBlockedReason).toBe("outside_window");
    expect(result.current.me?.shift.shifts[0]).not.toHaveProperty("extra");
    expect(stub.requests).toHaveLength(1);
  });

  it("a shift ending at 17:00 closes recording at 17:00 without a back-end call", async () => {
    hidePage();
    vi.setSystemTime(new Date("2025-06-02T16:00:00"));
    stub.answer(ME, json(200, timedDay()));
    const { result } = mount();
    await flush();
    expect(result.current.me?.recordingAllowed).toBe(true);
    await act(() => vi.advanceTimersByTimeAsync(3_599_000));
    expect(result.current.me?.recordingAllowed).toBe(true);
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect(result.current.me?.recordingAllowed).toBe(false);
    expect(result.current.me?.recordingMessage).toMatch(/^Your shift ended at /);
    expect(stub.requests).toHaveLength(1);
    // Midnight reloads from the back end.
    await act(() => vi.advanceTimersByTimeAsync(7 * 3600_000));
    expect(stub.requests).toHaveLength(2);
  });

  it("an answer without a schedule runs in agency time: a silent load every minute, no recompute", async () => {
    hidePage();
    vi.setSystemTime(new Date("2025-06-02T16:59:30"));
    stub.answer(ME, json(200, timedDay({ schedule: undefined })));
    const { result } = mount();
    await flush();
    await act(() => vi.advanceTimersByTimeAsync(59_000));
    expect(stub.requests).toHaveLength(1);
    expect(result.current.me?.recordingAllowed).toBe(true);
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect(stub.requests).toHaveLength(2);
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(stub.requests).toHaveLength(3);
    expect(result.current.me?.recordingAllowed).toBe(true);
    expect(result.current.loading).toBe(false);
  });

  it.each([
    ["answered", json(200, timedDay()), 4],
    ["failed", json(500, { error: "down" }), 2],
  ])("midnight starts a silent load and nothing else; once %s, the next timer runs only after an answer", async (_case, atMidnight, loads) => {
    hidePage();
    vi.setSystemTime(new Date("2025-06-02T23:59:00"));
    stub.answer(ME, json(200, timedDay()), atMidnight);
    const { result } = mount();
    await flush();
    const shown = result.current.me;
    await act(() => vi.advanceTimersByTimeAsync(59_999));
    expect(stub.requests).toHaveLength(1);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(stub.requests).toHaveLength(2);
    expect(result.current.loading).toBe(false);
    expect(result.current.error).toBeNull();
    if (loads === 2) expect(result.current.me).toBe(shown); // not recomputed for the new day
    // Two more days: the 09:00 and 17:00 boundaries recompute, each midnight loads.
    await act(() => vi.advanceTimersByTimeAsync(48 * 3600_000));
    expect(stub.requests).toHaveLength(loads);
  });

  it("focus and visibility events while the page is hidden start no load", async () => {
    stub.answer(ME, json(200, timedDay()));
    mount();
    await flush();
    hidePage();
    act(() => {
      window.dispatchEvent(new Event("focus"));
      document.dispatchEvent(new Event("visibilitychange"));
    });
    await flush();
    expect(stub.requests).toHaveLength(1);
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "visible" });
    act(() => {
      document.dispatchEvent(new Event("visibilitychange"));
    });
    await flush();
    expect(stub.requests).toHaveLength(2);
  });

  it("an answer with a renewed session hands it up and the new tokens load again", async () => {
    stub.answer(ME, json(401, {}), json(200, timedDay()));
    stub.answer(REFRESH, json(200, { accessToken: "acc-2", refreshToken: "ref-2" }));
    const { onSessionUpdate, rerender } = mount();
    await flush();
    expect(onSessionUpdate).toHaveBeenCalledTimes(1);
    const renewed = onSessionUpdate.mock.calls[0][0] as StoredSession;
    expect(renewed.accessToken).toBe("acc-2");
    rerender({ session: renewed });
    await flush();
    expect(stub.paths()).toEqual([ME, REFRESH, ME, ME]);
    expect(stub.requests[3].headers.authorization).toBe("Bearer acc-2");
    expect(onSessionUpdate).toHaveBeenCalledTimes(1);
  });

  it("after unmount a pending answer changes nothing", async () => {
    const late = deferred();
    stub.answer(ME, late.answer);
    const { result, unmount } = mount();
    await flush();
    unmount();
    late.release(200, timedDay());
    await flush();
    expect(result.current.me).toBeNull();
    expect(readCachedAccount("p1")).toBeNull();
  });

  it("an initial model given by the shell is used as it is", async () => {
    cacheAccount({ profileId: "p1", recordingQuality: "cached" } as AccountModel);
    const given = { ...(timedDay() as unknown as AccountModel), profileId: "p1", recordingQuality: "given" } as AccountModel;
    stub.answer(ME, deferred().answer);
    const { result } = mount(given);
    expect(result.current.me?.recordingQuality).toBe("given");
  });
});
