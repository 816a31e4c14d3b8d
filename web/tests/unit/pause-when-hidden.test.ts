import { afterEach, describe, expect, it, vi } from "vitest";
import { HIDDEN_CLASS, pauseAnimationsWhenHidden } from "../../src/lib/pauseWhenHidden";

describe("pauseAnimationsWhenHidden", () => {
  afterEach(() => vi.restoreAllMocks());

  it("marks the page while it is hidden and unmarks it when shown again", () => {
    let state: DocumentVisibilityState = "visible";
    vi.spyOn(document, "visibilityState", "get").mockImplementation(() => state);
    const stop = pauseAnimationsWhenHidden();
    const marked = () => document.documentElement.classList.contains(HIDDEN_CLASS);
    expect(marked()).toBe(false);
    state = "hidden";
    document.dispatchEvent(new Event("visibilitychange"));
    expect(marked()).toBe(true);
    state = "visible";
    document.dispatchEvent(new Event("visibilitychange"));
    expect(marked()).toBe(false);
    stop();
    state = "hidden";
    document.dispatchEvent(new Event("visibilitychange"));
    expect(marked()).toBe(false);
  });
});
