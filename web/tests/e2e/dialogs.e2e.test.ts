// The modal dialogs in a real browser: focus goes into them when they open and Tab
// never reaches the controls behind them.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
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

async function signIn(page: Page) {
  await page.goto(harness.pageUrl);
  await page.fill('input[name="email"]', SEEDED_WORKER.email);
  await page.fill('input[name="password"]', SEEDED_WORKER.password);
  await page.click('button[type="submit"]');
  await page.locator(".recorder-screen").waitFor();
}

const focusInside = (page: Page, dialog: string) =>
  page.evaluate((dialog) => document.querySelector(dialog)?.contains(document.activeElement) ?? false, dialog);

describe("modal dialogs hold the keyboard", () => {
  it.each([
    ["the cooling reminder", false, ".cooling-fan-overlay"],
    ["Update required", true, ".update-modal-overlay"],
  ])("%s: focus inside from the start, Tab and Shift+Tab stay inside", async (_case, forced, dialog) => {
    if (forced) await harness.backend.control("POST", "update", { version: "9.9.9", downloadUrl: "https://example.com/q.exe", forceUpdate: true });
    const page = await harness.openPage();
    await signIn(page);
    await page.locator(dialog).waitFor();
    await page.waitForFunction((dialog) => document.querySelector(dialog)?.contains(document.activeElement), dialog);
    for (const key of ["Tab", "Tab", "Tab", "Tab", "Shift+Tab", "Shift+Tab", "Shift+Tab", "Shift+Tab", "Shift+Tab"]) {
      await page.keyboard.press(key);
      expect(await focusInside(page, dialog)).toBe(true);
    }
    // Enter where "Sign out" would have been reached signs nobody out.
    await page.keyboard.press("Enter");
    expect(await page.locator(".recorder-screen").count()).toBe(1);
    await page.close();
  });
});
