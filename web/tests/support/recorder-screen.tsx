// Mounts the recorder screen against the bridge double and the fetch stub, with fake
// timers. Test files mock "../../src/supabase" themselves (vi.mock is per file).
import { act, fireEvent, render, screen, type RenderResult } from "@testing-library/react";
import { vi, type Mock } from "vitest";
import { RecorderScreen } from "../../src/components/recorder/RecorderScreen";
import type { StoredSession } from "../../src/session/types";
import { installBridgeDouble, type BridgeDouble } from "./bridge-double";
import { installFetchStub, json, type FetchStub } from "./fetch-stub";
import { meBody } from "./fixtures";

export const ME = "/api/desktop/me";
export const PRESET = "/api/desktop/recording-preset";
export const SESSION_START = "/api/desktop/recordings/session-start";
export const SESSION_END = "/api/desktop/recordings/session-end";
export const REFRESH = "/api/desktop/auth/refresh";

export const SESSION: StoredSession = {
  accessToken: "acc-1",
  refreshToken: "ref-1",
  expiresAt: null,
  email: "w@example.com",
  userId: "u1",
  profileId: "p1",
  firstName: null,
  lastName: null,
};

export const KEYS = ["quorvel.recording.startedAt", "quorvel.recording.sessionId", "quorvel.recording.maxSeconds"];
export const storedKeys = () => KEYS.map((key) => sessionStorage.getItem(key));

const DAY = { startTime: "00:00", endTime: "23:59", hours: 8, breakMinutes: 0 };

/** An anytime shift running now: recordings are flexible. */
export function anytimeMe(extra: Record<string, unknown> = {}) {
  const shift = { id: "shift-1", isAnytime: true, ...DAY };
  return meBody({
    shift: { hasShiftToday: true, canRecordNow: true, activeShift: shift, shifts: [shift], unscheduledAllowed: false },
    quota: { remainingSeconds: 1800, allowsOvertime: false },
    ...extra,
  });
}

/** A timed shift running now: recordings are held to the server's limit. */
export function timedMe(extra: Record<string, unknown> = {}, shiftExtra: Record<string, unknown> = {}) {
  const shift = { id: "shift-1", isAnytime: false, ...DAY };
  return meBody({
    shift: {
      hasShiftToday: true,
      canRecordNow: true,
      activeShift: shift,
      shifts: [shift],
      unscheduledAllowed: false,
      ...shiftExtra,
    },
    quota: { remainingSeconds: 7200, allowsOvertime: false },
    ...extra,
  });
}

export function sessionStartBody(extra: Record<string, unknown> = {}) {
  return {
    recording: { id: "rec-1", shiftId: "shift-1" },
    maxRecordSeconds: 3600,
    quota: { remainingSeconds: 1800, allowsOvertime: false },
    ...extra,
  };
}

export const PRESET_BODY = {
  quality: "high",
  preset: { width: 1600, height: 900, fps: 8, crf: 26, label: "Mid" },
  allowIdleRecording: true,
  version: 4,
};

export interface Mounted {
  bridge: BridgeDouble;
  stub: FetchStub;
  view: RenderResult;
  onLogout: Mock<() => void>;
  onSessionUpdate: Mock<(session: StoredSession) => void>;
}

export interface Setup {
  bridge: BridgeDouble;
  stub: FetchStub;
}

/** Bridge double and fetch stub with a working back end: account, preset, session calls. */
export function setUp(me: unknown = anytimeMe()): Setup {
  localStorage.clear();
  sessionStorage.clear();
  // The reminder belongs to its own tests.
  localStorage.setItem("quorvel:cooling-fan-dismissed", "1");
  // The monotonic clock moves with the timers; setting the system time does not move it.
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date", "performance"] });
  vi.setSystemTime(new Date("2025-06-02T10:00:00"));
  const bridge = installBridgeDouble();
  const stub = installFetchStub();
  stub.answer(ME, json(200, me));
  stub.answer(PRESET, json(200, PRESET_BODY));
  stub.answer(SESSION_START, json(200, sessionStartBody()));
  stub.answer(SESSION_END, json(200, { ok: true }));
  return { bridge, stub };
}

/** Lets every answer that is due arrive, without moving the clock. */
export async function settle(rounds = 12) {
  for (let i = 0; i < rounds; i++) await act(() => vi.advanceTimersByTimeAsync(0));
}

export async function advance(ms: number) {
  await act(() => vi.advanceTimersByTimeAsync(ms));
  await settle();
}

export async function mount({ bridge, stub }: Setup, session: StoredSession = SESSION): Promise<Mounted> {
  // The screen shows a signed-in worker: the native side holds that worker's session.
  if (bridge.state.session?.refreshToken !== session.refreshToken) bridge.state.session = { ...session };
  const onLogout = vi.fn<() => void>();
  const onSessionUpdate = vi.fn<(session: StoredSession) => void>();
  const view = render(
    <RecorderScreen session={session} initialMe={null} onLogout={onLogout} onSessionUpdate={onSessionUpdate} />,
  );
  await settle();
  return { bridge, stub, view, onLogout, onSessionUpdate };
}

export const recordButton = () => document.querySelector<HTMLButtonElement>(".record-btn")!;
export const statusLabel = () => document.querySelector(".status-label")!.textContent;
export const note = () => document.querySelector(".status-note")?.textContent ?? null;
export const timer = () => document.querySelector(".timer")!.textContent;

export async function press() {
  fireEvent.click(recordButton());
  await settle();
}

/** Session-end calls as "id mode". */
export function sessionEnds(stub: FetchStub): string[] {
  return stub.requests
    .filter((r) => r.path === SESSION_END)
    .map((r) => {
      const body = r.body as { recordingId: string; mode: string };
      return `${body.recordingId} ${body.mode}`;
    });
}

export { screen };
