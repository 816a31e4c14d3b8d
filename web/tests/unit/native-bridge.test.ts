import { readFileSync } from "node:fs";
import path from "node:path";
import { runInNewContext } from "node:vm";
import { afterEach, describe, expect, it, vi } from "vitest";
import { installBridgeDouble, type BridgeDouble } from "../support/bridge-double";
import { invokeCommand, isDesktopShell, subscribeNativeEvent } from "../../src/native/bridge";
import {
  clearUploadSession,
  getUploadPreferences,
  listUploadJobs,
  pendingUploadCount,
  retryUploadJob,
  setUploadPreferences,
  setUploadSession,
  startAllReadyUploads,
  startUploadJob,
  subscribeUploadEvents,
} from "../../src/native/uploadBridge";
import { API_BASE_URL } from "../../src/config";

let bridge: BridgeDouble | undefined;
afterEach(() => {
  bridge?.uninstall();
  bridge = undefined;
  delete window.__QUORVEL__;
});

/**
 * The script the native shell injects, run on its own with a stand-in message channel;
 * gives the maps it made, so a test can watch its callback table.
 */
function installShellScript(answer: (name: string, args: Record<string, unknown>) => unknown) {
  const source = readFileSync(path.resolve(__dirname, "../../../src/shell/gtk/bridge.js"), "utf8");
  const maps: Map<unknown, unknown>[] = [];
  class WatchedMap<K, V> extends Map<K, V> {
    constructor() {
      super();
      maps.push(this);
    }
  }
  const postMessage = async (message: string) => {
    const { name, payload } = JSON.parse(message) as { name: string; payload: Record<string, unknown> };
    try {
      return `+${JSON.stringify(await answer(name, payload))}`;
    } catch (failure) {
      return `-${String(failure)}`;
    }
  };
  const shellWindow: Record<string, unknown> = { webkit: { messageHandlers: { quorvel: { postMessage } } } };
  runInNewContext(source, { window: shellWindow, Map: WatchedMap, JSON, Object, Promise, ArrayBuffer, String, console });
  window.__QUORVEL__ = shellWindow.__QUORVEL__ as typeof window.__QUORVEL__;
  return maps;
}

describe("desktop bridge", () => {
  it("tells inside from outside on every call", () => {
    expect(isDesktopShell()).toBe(false);
    bridge = installBridgeDouble();
    expect(isDesktopShell()).toBe(true);
  });

  it("passes native rejection texts through unchanged", async () => {
    bridge = installBridgeDouble();
    bridge.on("stop_native_recording", () => {
      throw "No recording is in progress.";
    });
    await expect(invokeCommand("stop_native_recording")).rejects.toBe("No recording is in progress.");
    await expect(invokeCommand("no_such_command")).rejects.toBe("Command no_such_command not found");
  });

  it("subscribes, delivers payloads and releases", async () => {
    bridge = installBridgeDouble();
    const seen: unknown[] = [];
    const release = await subscribeNativeEvent("upload://completed", (e) => seen.push(e.payload));
    expect(bridge.callsOf("shell:event|listen")[0]).toMatchObject({
      event: "upload://completed",
      target: { kind: "Any" },
    });
    bridge.emit("upload://completed", "job-1");
    bridge.emit("upload://failed", { jobId: "x", error: "y" });
    expect(seen).toEqual(["job-1"]);
    release();
    release();
    await vi.waitFor(() => expect(bridge!.listenerCount("upload://completed")).toBe(0));
    expect(bridge.callsOf("shell:event|unlisten")).toHaveLength(1);
    bridge.emit("upload://completed", "job-2");
    expect(seen).toEqual(["job-1"]);
  });

  it("subscribing and releasing a thousand times leaves the shell's callback table as it was", async () => {
    let nextEventId = 1;
    let refuse = false;
    let keptHandler = 0;
    const maps = installShellScript((name, args) => {
      if (name === "shell:event|listen") {
        if (refuse) throw "Command plugin:event|listen not allowed by ACL";
        if (args.event === "test://kept") keptHandler = Number(args.handler);
        return nextEventId++;
      }
      return null;
    });
    expect(maps).toHaveLength(1);
    const table = maps[0];
    const seen: unknown[] = [];
    const kept = await subscribeNativeEvent("test://kept", (e) => seen.push(e.payload));
    const size = table.size;
    for (let i = 0; i < 1000; i++) {
      refuse = i % 2 === 1;
      const subscribed = subscribeNativeEvent("test://ping", () => {});
      if (refuse) await expect(subscribed).rejects.toBe("Command plugin:event|listen not allowed by ACL");
      else (await subscribed)();
    }
    await vi.waitFor(() => expect(table.size).toBe(size));
    const emit = (window.__QUORVEL__ as unknown as { _emit: (e: string, l: number[][], p: unknown) => void })._emit;
    emit("test://kept", [[1, keptHandler]], "still here");
    expect(seen).toEqual(["still here"]);
    kept();
  });

  it("rejects subscriptions outside the shell", async () => {
    await expect(subscribeNativeEvent("x", () => {})).rejects.toThrow();
    await expect(subscribeUploadEvents({ onProgress: () => {} })).rejects.toThrow();
  });
});

describe("upload wrappers", () => {
  it("guarded wrappers answer their fallback outside the shell, unguarded ones fail", async () => {
    await expect(setUploadSession("a", "r")).resolves.toBeUndefined();
    await expect(clearUploadSession()).resolves.toBeUndefined();
    await expect(getUploadPreferences()).resolves.toEqual({ autoUpload: true });
    await expect(listUploadJobs()).resolves.toEqual([]);
    await expect(startAllReadyUploads()).resolves.toBe(0);
    await expect(pendingUploadCount()).resolves.toBe(0);
    await expect(setUploadPreferences(false)).rejects.toThrow();
    await expect(startUploadJob("j")).rejects.toThrow();
    await expect(retryUploadJob("j")).rejects.toThrow();
  });

  it("send the command names and camelCase arguments inside the shell", async () => {
    bridge = installBridgeDouble();
    bridge.state.jobs.push({ id: "j1", status: "ready", percent: 0, lastError: null });
    await setUploadSession("acc", "ref");
    await setUploadPreferences(false);
    await startUploadJob("j1");
    await retryUploadJob("j1");
    await clearUploadSession();
    expect(bridge.calls.map((c) => [c.name, c.args])).toEqual([
      ["set_upload_session", { apiBase: API_BASE_URL, accessToken: "acc", refreshToken: "ref" }],
      ["set_upload_preferences", { autoUpload: false }],
      ["start_upload_job_cmd", { jobId: "j1" }],
      ["retry_upload_job", { jobId: "j1" }],
      ["clear_upload_session", {}],
    ]);
    await expect(startUploadJob("j1")).rejects.toBe("Only ready chunks can be uploaded manually.");
  });

  it("subscribes to the events in the order progress, completed, failed with one release", async () => {
    bridge = installBridgeDouble();
    const got: unknown[] = [];
    const release = await subscribeUploadEvents({
      onFailed: (f) => got.push(["failed", f]),
      onCompleted: (id) => got.push(["completed", id]),
      onProgress: (job) => got.push(["progress", job.id]),
    });
    expect(bridge.callsOf("shell:event|listen").map((a) => a.event)).toEqual([
      "upload://progress",
      "upload://completed",
      "upload://failed",
    ]);
    bridge.emit("upload://progress", { id: "j" });
    bridge.emit("upload://failed", { jobId: "j", error: "boom" });
    expect(got).toEqual([
      ["progress", "j"],
      ["failed", { jobId: "j", error: "boom" }],
    ]);
    release();
    await vi.waitFor(() => expect(bridge!.callsOf("shell:event|unlisten")).toHaveLength(3));
    const none = await subscribeUploadEvents({});
    none();
  });

  it("releases the listens in place when a later one fails", async () => {
    bridge = installBridgeDouble();
    let listens = 0;
    bridge.on("shell:event|listen", () => {
      if (++listens === 2) throw "Command plugin:event|listen not allowed by ACL";
      return listens;
    });
    await expect(subscribeUploadEvents({ onProgress: () => {}, onCompleted: () => {} })).rejects.toBe(
      "Command plugin:event|listen not allowed by ACL",
    );
    await vi.waitFor(() => expect(bridge!.callsOf("shell:event|unlisten")).toEqual([{ event: "upload://progress", eventId: 1 }]));
  });
});
