// The recorder screen's moving parts, the clock and its two endless animations,
// step together on one 200 ms grid from the recording's start, and not at all
// while nobody can see the page.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup } from "@testing-library/react";
import { advance, mount, press, setUp, statusLabel, timer, type Setup } from "../support/recorder-screen";

vi.mock("../../src/supabase", async (importOriginal) => {
  const real = await importOriginal<typeof import("../../src/supabase")>();
  return { ...real, supabaseClient: null, supabaseConfigured: false };
});

interface Step {
  name: string;
  value: number;
  sinceStart: number;
  clock: string;
}

const OBSCURED_EVENT = "window://obscured";

let setup: Setup | null = null;
let steps: Step[] = [];
let visibility: DocumentVisibilityState = "visible";
let startMs = 0;

// The engine's running CSS animations, as the page finds them: the two endless
// ones of the recorder screen and one that is not the page's to step.
function fakeAnimations() {
  return ["pulse", "ring-breathe", "fade-rise"].map((name) => {
    let current: number | null = 0;
    return {
      animationName: name,
      get currentTime() {
        return current;
      },
      set currentTime(value: number | null) {
        current = value;
        steps.push({
          name,
          value: value as number,
          sinceStart: Date.now() - startMs,
          clock: document.querySelector(".timer")!.textContent!,
        });
      },
    };
  });
}

beforeEach(() => {
  steps = [];
  visibility = "visible";
  vi.spyOn(document, "visibilityState", "get").mockImplementation(() => visibility);
  const animations = fakeAnimations();
  Object.defineProperty(document, "getAnimations", { configurable: true, value: () => animations });
});

afterEach(() => {
  cleanup();
  setup?.stub.restore();
  setup?.bridge.uninstall();
  setup = null;
  delete (document as Partial<Document>).getAnimations;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function recording() {
  setup = setUp();
  await mount(setup);
  startMs = Date.now();
  await press();
  expect(statusLabel()).toBe("Recording");
  return setup;
}

const clockAt = (ms: number) => `00:00:${String(Math.floor(ms / 1000)).padStart(2, "0")}`;

describe("one grid for the clock and the animations", () => {
  it("steps both animations five times a second, with the clock's seconds on the same steps", async () => {
    await recording();
    expect(document.documentElement.classList.contains("stepped-animations")).toBe(true);
    const clockChanges: number[] = [];
    const observer = new MutationObserver(() => clockChanges.push(Date.now() - startMs));
    observer.observe(document.querySelector(".timer")!, { childList: true, characterData: true, subtree: true });
    steps = [];
    await advance(3_000);
    observer.disconnect();

    expect(steps.some((s) => s.name === "fade-rise")).toBe(false);
    for (const name of ["pulse", "ring-breathe"]) {
      const mine = steps.filter((s) => s.name === name);
      expect(mine.map((s) => s.value)).toEqual([200, 400, 600, 800, 1000, 1200, 1400, 1600, 1800, 2000, 2200, 2400, 2600, 2800, 3000]);
      // Each set at its own step, the clock already showing that step's second.
      for (const s of mine) {
        expect(s.sinceStart).toBe(s.value);
        expect(s.clock).toBe(clockAt(s.value));
      }
    }
    // The clock changes on steps only: no second holds a paint of its own.
    expect(clockChanges).toEqual([1000, 2000, 3000]);
    expect(timer()).toBe("00:00:03");
  });

  it("stops when recording stops", async () => {
    const { bridge } = await recording();
    bridge.state.stopSegments = 1;
    await advance(1_000);
    await press();
    expect(statusLabel()).toBe("Ready");
    expect(document.documentElement.classList.contains("stepped-animations")).toBe(false);
    steps = [];
    await advance(2_000);
    expect(steps).toEqual([]);
  });
});

describe("nothing steps while nobody sees the page", () => {
  const hide = {
    "hidden to the tray or minimised": {
      unseen: () => {
        visibility = "hidden";
        document.dispatchEvent(new Event("visibilitychange"));
      },
      seen: () => {
        visibility = "visible";
        document.dispatchEvent(new Event("visibilitychange"));
      },
    },
    "covered by other windows": {
      unseen: () => setup!.bridge.emit(OBSCURED_EVENT, { obscured: true }),
      seen: () => setup!.bridge.emit(OBSCURED_EVENT, { obscured: false }),
    },
  };

  it.each(Object.entries(hide))("%s: the right time and frame the moment it is seen again", async (_how, { unseen, seen }) => {
    const { bridge } = await recording();
    expect(bridge.listenerCount(OBSCURED_EVENT)).toBe(1);
    await advance(1_300);
    act(unseen);
    steps = [];
    await advance(5_000);
    expect(steps).toEqual([]);
    expect(timer()).toBe("00:00:01");

    act(seen);
    expect(timer()).toBe("00:00:06");
    expect(steps.map((s) => [s.name, s.value, s.clock])).toEqual([
      ["pulse", 6200, "00:00:06"],
      ["ring-breathe", 6200, "00:00:06"],
    ]);
    // And back on the grid: the next step comes when it is due.
    await advance(100);
    expect(steps.filter((s) => s.name === "pulse").map((s) => [s.value, s.sinceStart])).toEqual([
      [6200, 6300],
      [6400, 6400],
    ]);
  });
});
