// The page at the main window's smallest size (720 x 480): every screen keeps its note
// and its controls inside the window, and the stage keeps clear of the header.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import type { BridgeDouble } from "../support/bridge-double";
import { SEEDED_WORKER } from "../support/dev-backend";
import { startPageHarness, type PageHarness } from "./page-harness";

let harness: PageHarness;
beforeAll(async () => {
  harness = await startPageHarness();
});
afterAll(async () => {
  await harness?.close();
});
beforeEach(async () => {
  await harness.backend.control("POST", "reset");
});


const LONG_ERROR = "Drive upload failed (HTTP 503). The service is unavailable; Quorvel retries this part by itself shortly.";

async function signIn(page: Page) {
  await page.addInitScript(() => localStorage.setItem("quorvel:cooling-fan-dismissed", "1"));
  await page.setViewportSize({ width: 720, height: 480 });
  await page.goto(harness.pageUrl);
  await page.fill('input[name="email"]', SEEDED_WORKER.email);
  await page.fill('input[name="password"]', SEEDED_WORKER.password);
  await page.click('button[type="submit"]');
  await page.locator(".recorder-screen .record-btn.start:not([disabled])").waitFor();
}

/** What of each element lies outside the window or outside the part of its scroller in view. */
function outOfView(page: Page, selectors: string[]) {
  return page.evaluate((selectors) => {
    const problems: string[] = [];
    for (const selector of selectors) {
      const element = document.querySelector(selector);
      if (!element) {
        problems.push(`${selector}: missing`);
        continue;
      }
      const box = element.getBoundingClientRect();
      let view = { top: 0, bottom: window.innerHeight, left: 0, right: window.innerWidth };
      for (let up = element.parentElement; up; up = up.parentElement) {
        const style = getComputedStyle(up);
        if (!/(auto|scroll|hidden)/.test(style.overflowY)) continue;
        const clip = up.getBoundingClientRect();
        view = {
          top: Math.max(view.top, clip.top),
          bottom: Math.min(view.bottom, clip.bottom),
          left: Math.max(view.left, clip.left),
          right: Math.min(view.right, clip.right),
        };
      }
      if (box.top < view.top - 0.5 || box.bottom > view.bottom + 0.5 || box.left < view.left - 0.5 || box.right > view.right + 0.5)
        problems.push(`${selector}: ${Math.round(box.top)}–${Math.round(box.bottom)} outside ${Math.round(view.top)}–${Math.round(view.bottom)}`);
    }
    return problems;
  }, selectors);
}

/** Entry animations move boxes by a few pixels: measure once they have run.
 * One cancelled meanwhile (its element re-rendered) rejects `finished`; it no
 * longer moves anything either. */
const settledAnimations = (page: Page) =>
  page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((a) => a.effect?.getComputedTiming().iterations !== Infinity)
        .map((a) => a.finished.catch(() => undefined)),
    ),
  );

/** Pixels between the header's bottom and the shift card's top. */
const headerGap = (page: Page) =>
  page.evaluate(
    () =>
      document.querySelector(".shift-card")!.getBoundingClientRect().top -
      document.querySelector(".recorder-top")!.getBoundingClientRect().bottom,
  );

const RECORDER = [".uploads-nav-btn", ".signout-btn", ".shift-card", ".timer", ".record-btn", ".record-hint", ".status-note"];

describe("the uploads dialog at the default size (780 x 520)", () => {
  it("shows at least three rows of ready parts at a time", async () => {
    const page = await harness.openPage();
    await signIn(page);
    await page.setViewportSize({ width: 780, height: 520 });
    await page.evaluate(() => {
      const state = (window as unknown as { __QUORVEL_DOUBLE__: BridgeDouble }).__QUORVEL_DOUBLE__.state;
      state.uploadPreferences = { autoUpload: false };
      state.jobs = [8, 9, 10, 11, 12].map((hour) => ({
        id: `job-${hour}`,
        label: "x",
        durationSeconds: 3600,
        startedAt: `2025-03-07T${String(hour).padStart(2, "0")}:00:00`,
        endedAt: `2025-03-07T${String(hour + 1).padStart(2, "0")}:00:00`,
        status: "ready",
        percent: 0,
        lastError: null,
      }));
    });
    await page.click(".uploads-nav-btn");
    await page.locator(".upload-row").nth(4).waitFor();
    await settledAnimations(page);
    const whole = await page.evaluate(() => {
      const body = document.querySelector(".uploads-dropdown-body")!.getBoundingClientRect();
      return [...document.querySelectorAll(".upload-row")].filter((row) => {
        const box = row.getBoundingClientRect();
        return box.top >= body.top - 0.5 && box.bottom <= body.bottom + 0.5;
      }).length;
    });
    expect(whole).toBeGreaterThanOrEqual(3);
    await page.close();
  });
});

describe("at 720 x 480", () => {
  it.each([
    ["idle with a note", false, false],
    ["idle with a note under the update banner", true, false],
    ["recording against a quota", false, true],
  ])("the recorder screen %s keeps everything in view", async (_case, banner, recording) => {
    if (banner) await harness.backend.control("POST", "update", { version: "9.9.9", downloadUrl: "https://example.com/q.exe", forceUpdate: false, releaseNotes: "Faster uploads" });
    const page = await harness.openPage();
    await signIn(page);
    if (banner) await page.locator(".update-banner").waitFor();
    if (recording) {
      await page.click(".record-btn");
      await page.locator(".quota-countdown").waitFor();
    } else {
      await page.evaluate((error) => (window as unknown as { __QUORVEL_DOUBLE__: BridgeDouble }).__QUORVEL_DOUBLE__.emit("upload://failed", { jobId: "j1", error }), LONG_ERROR);
      await page.locator(".status-note").waitFor();
    }
    const shown = recording ? [...RECORDER.filter((s) => s !== ".status-note"), ".quota-countdown"] : RECORDER;
    await settledAnimations(page);
    expect(await outOfView(page, shown)).toEqual([]);
    expect(await headerGap(page)).toBeGreaterThanOrEqual(12);
    await page.close();
  });

  it("the sign-in screen keeps its error line and its buttons in view", async () => {
    const page = await harness.openPage();
    await page.setViewportSize({ width: 720, height: 480 });
    await page.goto(harness.pageUrl);
    await page.fill('input[name="email"]', SEEDED_WORKER.email);
    await page.fill('input[name="password"]', "not-the-password");
    await page.click('button[type="submit"]');
    await page.locator(".form-error").waitFor();
    await settledAnimations(page);
    expect(await outOfView(page, ['button[type="submit"]', ".form-error", ".btn-google"])).toEqual([]);
    await page.close();
  });
});
