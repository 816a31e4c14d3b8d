import { afterEach, describe, expect, it, vi } from "vitest";
import { installBridgeDouble, type BridgeDouble } from "../support/bridge-double";
import { HIDDEN_CLASS, OBSCURED_EVENT, pauseAnimationsWhenUnseen } from "../../src/lib/pageSeen";

describe("pauseAnimationsWhenUnseen", () => {
  let bridge: BridgeDouble | null = null;
  afterEach(() => {
    bridge?.uninstall();
    bridge = null;
    vi.restoreAllMocks();
  });

  it("marks the page while it is hidden or its window covered, and unmarks it when seen again", async () => {
    bridge = installBridgeDouble();
    let state: DocumentVisibilityState = "visible";
    vi.spyOn(document, "visibilityState", "get").mockImplementation(() => state);
    const show = (next: DocumentVisibilityState) => {
      state = next;
      document.dispatchEvent(new Event("visibilitychange"));
    };
    const stop = pauseAnimationsWhenUnseen();
    await vi.waitFor(() => expect(bridge!.listenerCount(OBSCURED_EVENT)).toBe(1));
    const marked = () => document.documentElement.classList.contains(HIDDEN_CLASS);
    expect(marked()).toBe(false);
    show("hidden");
    expect(marked()).toBe(true);
    show("visible");
    expect(marked()).toBe(false);
    bridge.emit(OBSCURED_EVENT, { obscured: true });
    expect(marked()).toBe(true);
    // Shown from the tray while still covered: still unseen.
    show("hidden");
    show("visible");
    expect(marked()).toBe(true);
    bridge.emit(OBSCURED_EVENT, { obscured: false });
    expect(marked()).toBe(false);
    stop();
    await vi.waitFor(() => expect(bridge!.listenerCount(OBSCURED_EVENT)).toBe(0));
    show("hidden");
    expect(marked()).toBe(false);
  });
});
