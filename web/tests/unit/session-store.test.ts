import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  beginPageLoad,
  clearSession,
  loadSession,
  patchSessionProfileId,
  saveSession,
  SESSION_KEY,
} from "../../src/session/sessionStore";
import type { StoredSession } from "../../src/session/types";
import { refreshSessionTokens } from "../../src/api/backendClient";
import { installFetchStub, json } from "../support/fetch-stub";
import { API_BASE_URL } from "../../src/config";
import { installBridgeDouble, type BridgeDouble } from "../support/bridge-double";
import {
  ACCOUNT_CACHE_KEY,
  cacheAccount,
  cachePreset,
  PRESET_CACHE_KEY,
  readCachedAccount,
  readCachedPreset,
} from "../../src/cache/caches";
import type { AccountModel } from "../../src/api/types";

const session: StoredSession = {
  accessToken: "a",
  refreshToken: "r",
  expiresAt: 10,
  email: "w@example.com",
  userId: "u",
  profileId: null,
};

let bridge: BridgeDouble | undefined;
beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
  // Each test is a page load of its own: no sign-in of an earlier one is held.
  beginPageLoad();
});
afterEach(() => {
  bridge?.uninstall();
  bridge = undefined;
});

describe("outside the desktop shell", () => {
  it("keeps the session in local storage, members in order, absent ones left out", async () => {
    await saveSession({ accessToken: "a", refreshToken: "r", email: "e", userId: "u", firstName: undefined });
    expect(localStorage.getItem(SESSION_KEY)).toBe('{"accessToken":"a","refreshToken":"r","email":"e","userId":"u"}');
    expect(await loadSession()).toEqual({ accessToken: "a", refreshToken: "r", email: "e", userId: "u" });
    await clearSession();
    expect(localStorage.getItem(SESSION_KEY)).toBeNull();
    expect(await loadSession()).toBeNull();
  });

  it.each([
    ["null"],
    ["not json"],
    [""],
    ['{"accessToken":"a","email":"e"}'],
    ['{"accessToken":"a","refreshToken":"r","email":""}'],
    ['"text"'],
  ])("stored %j loads as no session", async (raw) => {
    localStorage.setItem(SESSION_KEY, raw);
    expect(await loadSession()).toBeNull();
  });

  it("a refused local-storage write fails the save", async () => {
    const spy = vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("quota", "QuotaExceededError");
    });
    await expect(saveSession(session)).rejects.toThrow("quota");
    spy.mockRestore();
  });
});

describe("inside the desktop shell", () => {
  it("saves through the two commands in order and loads from the native side only", async () => {
    bridge = installBridgeDouble();
    localStorage.setItem(SESSION_KEY, JSON.stringify(session));
    expect(await loadSession()).toBeNull();

    await saveSession(session);
    expect(bridge.names(true)).toEqual(["load_desktop_session", "store_desktop_session", "set_upload_session"]);
    expect(bridge.callsOf("store_desktop_session")[0]).toEqual({ apiBase: API_BASE_URL, session });
    expect(bridge.callsOf("set_upload_session")[0]).toEqual({ apiBase: API_BASE_URL, accessToken: "a", refreshToken: "r", userId: "u" });
    expect(await loadSession()).toEqual({ ...session, firstName: null, lastName: null });
  });

  it("a native session without e-mail, or a failing load, is no session", async () => {
    bridge = installBridgeDouble({ session: { ...session, email: "" } });
    expect(await loadSession()).toBeNull();
    bridge.on("load_desktop_session", () => {
      throw "unreadable";
    });
    expect(await loadSession()).toBeNull();
  });

  it("a refused store fails the save with the native text and skips the upload session", async () => {
    bridge = installBridgeDouble();
    const error = await saveSession({ ...session, expiresAt: 1.5 }).catch((e) => e);
    expect(typeof error).toBe("string");
    expect(error).toContain("session");
    expect(bridge.callsOf("set_upload_session")).toHaveLength(0);
  });

  it("a refused upload session fails the save after the session was stored", async () => {
    bridge = installBridgeDouble();
    bridge.on("set_upload_session", () => {
      throw "no";
    });
    await expect(saveSession(session)).rejects.toBe("no");
    expect(bridge.state.session).toMatchObject({ accessToken: "a" });
  });

  it("clear completes even when the native side cannot delete its files", async () => {
    bridge = installBridgeDouble({ session });
    bridge.on("clear_desktop_session", () => {
      throw "Permission denied (os error 13)";
    });
    await expect(clearSession()).resolves.toBeUndefined();
  });
});

describe("profile id patch", () => {
  it("writes nothing without a session or with the same id", async () => {
    bridge = installBridgeDouble();
    await patchSessionProfileId("p1");
    bridge.state.session = { ...session, profileId: "p1", firstName: null, lastName: null };
    await patchSessionProfileId("p1");
    expect(bridge.callsOf("store_desktop_session")).toHaveLength(0);
  });

  it("writes the session back with the new id and every other member unchanged", async () => {
    bridge = installBridgeDouble({ session: { ...session, firstName: "F", lastName: null } });
    await patchSessionProfileId("p2");
    expect(bridge.callsOf("store_desktop_session")[0].session).toEqual({
      ...session,
      firstName: "F",
      lastName: null,
      profileId: "p2",
    });
  });
});

describe("a profile id patch against what reaches the store meanwhile", () => {
  const other: StoredSession = { ...session, accessToken: "b", refreshToken: "rb", userId: "ub", email: "b@example.com" };

  /** The patch's own load: it reads the store at once and answers when released. */
  function holdFirstLoad(double: BridgeDouble) {
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    double.on("load_desktop_session", () => {
      double.off("load_desktop_session");
      const read = double.state.session ? { ...double.state.session } : null;
      return gate.then(() => read);
    });
    return release;
  }

  it.each([
    [
      "a renewal",
      async () => {
        const stub = installFetchStub();
        stub.answer("/api/desktop/auth/refresh", json(200, { accessToken: "a2", refreshToken: "r2", expiresAt: 20 }));
        await refreshSessionTokens("r").finally(() => stub.restore());
      },
      { ...session, accessToken: "a2", refreshToken: "r2", expiresAt: 20, profileId: "p2" },
    ],
    ["a sign-out", () => clearSession(), null],
    ["another worker's sign-in", () => saveSession(other), other],
  ])("only changes the profile id: %s made while it waited stays", async (_what, meanwhile, expected) => {
    bridge = installBridgeDouble({ session: { ...session } });
    const release = holdFirstLoad(bridge);
    const patched = patchSessionProfileId("p2", "u");
    const made = meanwhile();
    // Everything already due runs: unserialised, the other write lands before the patch's.
    for (let i = 0; i < 10; i++) await new Promise((resolve) => setTimeout(resolve, 0));
    release();
    await Promise.all([patched, made]);
    if (expected) expect(bridge.state.session).toMatchObject(expected);
    else expect(bridge.state.session).toBeNull();
    expect(bridge.state.uploadSession?.refreshToken ?? null).toBe(expected?.refreshToken ?? null);
  });

  it("leaves another worker's stored session alone", async () => {
    bridge = installBridgeDouble({ session: { ...other } });
    await patchSessionProfileId("p2", "u");
    expect(bridge.callsOf("store_desktop_session")).toHaveLength(0);
  });
});

describe("a sign-out against answers that come after it", () => {
  it("a load answered after it does not bring the signed-out tokens back: their late renewal is refused and stores nothing", async () => {
    bridge = installBridgeDouble({ session: { ...session } });
    await loadSession();
    let answer!: () => void;
    const gate = new Promise<void>((resolve) => (answer = resolve));
    bridge.on("load_desktop_session", () => {
      bridge!.off("load_desktop_session");
      const read = { ...bridge!.state.session };
      return gate.then(() => read);
    });
    const late = loadSession();
    await clearSession();
    answer();
    await late;
    const stub = installFetchStub();
    stub.answer("/api/desktop/auth/refresh", json(200, { accessToken: "a2", refreshToken: "r2", expiresAt: 20 }));
    await expect(refreshSessionTokens("r").finally(() => stub.restore())).rejects.toMatchObject({
      status: 401,
      message: "This session is no longer signed in.",
    });
    expect(stub.requests).toHaveLength(0);
    expect(bridge.state.session).toBeNull();
    expect(bridge.callsOf("set_upload_session")).toHaveLength(0);
  });

  it("a save that is never answered fails at its time limit; the writes after it and the sign-out go on", async () => {
    vi.useFakeTimers();
    try {
      bridge = installBridgeDouble();
      let answerStore!: () => void;
      bridge.on("store_desktop_session", () => {
        bridge!.off("store_desktop_session");
        return new Promise((resolve) => (answerStore = () => resolve(null)));
      });
      const hung = saveSession(session).then(
        () => "saved",
        () => "failed",
      );
      await vi.advanceTimersByTimeAsync(0);
      expect(bridge.callsOf("store_desktop_session")).toHaveLength(1);
      let cleared = false;
      void clearSession().then(() => (cleared = true));
      await vi.advanceTimersByTimeAsync(60_000);
      expect(await hung).toBe("failed");
      expect(cleared).toBe(true);
      expect(bridge.callsOf("clear_desktop_session")).toHaveLength(1);
      // Its answer, when it comes at last, hands the native side nothing, and the sign-out still holds.
      answerStore();
      await vi.advanceTimersByTimeAsync(0);
      expect(bridge.callsOf("set_upload_session")).toHaveLength(0);
      expect(bridge.callsOf("clear_desktop_session")).toHaveLength(2);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("caches", () => {
  const me = { profileId: "A", email: "a@x", recordingQuality: "balanced" } as unknown as AccountModel;

  it("an account cached for profile A is not used for profile B", () => {
    cacheAccount(me);
    const stored = JSON.parse(localStorage.getItem(ACCOUNT_CACHE_KEY)!);
    expect(Object.keys(stored)).toEqual(["profileId", "me", "cachedAt"]);
    expect(readCachedAccount("A")).toEqual(me);
    expect(readCachedAccount("B")).toBeNull();
  });

  it("a value that is not JSON reads as no cache and is replaced by the next write", () => {
    localStorage.setItem(ACCOUNT_CACHE_KEY, "{oops");
    expect(readCachedAccount("A")).toBeNull();
    cacheAccount(me);
    expect(readCachedAccount("A")).toEqual(me);
    sessionStorage.setItem(PRESET_CACHE_KEY, "null");
    expect(readCachedPreset("A")).toBeNull();
  });

  it("the preset record is written unchanged to session storage", () => {
    const record = { profileId: "A", quality: "q", preset: { width: 1, height: 2, fps: 3, crf: 4 }, version: null, cachedAt: 5 };
    cachePreset(record);
    expect(sessionStorage.getItem(PRESET_CACHE_KEY)).toBe(JSON.stringify(record));
    expect(readCachedPreset("A")).toEqual(record);
    expect(readCachedPreset("B")).toBeNull();
  });
});
