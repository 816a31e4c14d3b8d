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

type DoubleView = Pick<BridgeDouble, "calls" | "state">;
declare global {
  interface Window {
    __QUORVEL_DOUBLE__?: DoubleView;
  }
}

/** Controls whose computed font family is not the page's, as "class: family". */
function controlsOffTheFace(page: Page) {
  return page.evaluate(() => {
    const face = getComputedStyle(document.body).fontFamily;
    return Array.from(document.querySelectorAll("button, input, select, textarea"))
      .filter((el) => getComputedStyle(el).fontFamily !== face)
      .map((el) => `${el.className || el.tagName}: ${getComputedStyle(el).fontFamily}`);
  });
}

describe("sign-in in the desktop shell", () => {
  it("every control of the sign-in screen, the recorder screen, the cooling reminder and the uploads dialog uses the page's face", async () => {
    const page = await harness.openPage();
    await page.goto(harness.pageUrl);
    await page.locator(".login-screen").waitFor();
    expect(await controlsOffTheFace(page)).toEqual([]);
    await page.fill('input[name="email"]', SEEDED_WORKER.email);
    await page.fill('input[name="password"]', SEEDED_WORKER.password);
    await page.click('button[type="submit"]');
    await page.locator(".cooling-fan-ok").waitFor();
    expect(await page.locator("button, input").count()).toBeGreaterThan(4);
    expect(await controlsOffTheFace(page)).toEqual([]);
    await page.locator(".cooling-fan-ok:not([disabled])").click();
    await page.click(".uploads-nav-btn");
    await page.locator(".uploads-modal").waitFor();
    expect(await controlsOffTheFace(page)).toEqual([]);
    await page.close();
  });

  it("signs the seeded worker in and hands the session to the native side", async () => {
    const page = await harness.openPage();
    await page.goto(harness.pageUrl);
    await page.locator(".login-screen").waitFor();
    await page.fill('input[name="email"]', `  ${SEEDED_WORKER.email} `);
    await page.fill('input[name="password"]', SEEDED_WORKER.password);
    await page.click('button[type="submit"]');
    await page.locator(".recorder-screen").waitFor();
    expect(await page.locator(".user-chip").textContent()).toBe(SEEDED_WORKER.email);

    const native = await page.evaluate(() => {
      const d = window.__QUORVEL_DOUBLE__!;
      return { names: d.calls.map((c) => c.name), state: d.state };
    });
    expect(native.names.filter((n) => n === "store_desktop_session").length).toBeGreaterThanOrEqual(1);
    expect(native.state.session).toMatchObject({ email: SEEDED_WORKER.email, userId: "user-0001", profileId: SEEDED_WORKER.profileId });
    expect(native.state.uploadSession?.apiBase).toBe("http://127.0.0.1:3000");
    expect(native.names).toContain("shell:event|listen");

    const paths = (await harness.backend.requests()).map((r) => `${r.method} ${r.path}`);
    expect(paths[0]).toBe("POST /api/desktop/auth/login");
    expect(paths).toContain("GET /api/desktop/me");
    await page.close();
  });

  it("starts signed in from a stored native session, and signs out", async () => {
    const page = await harness.openPage({
      session: {
        accessToken: "dev-access-token",
        refreshToken: "dev-refresh-token",
        expiresAt: null,
        email: SEEDED_WORKER.email,
        userId: "user-0001",
        profileId: SEEDED_WORKER.profileId,
        firstName: "Dev",
        lastName: "Worker",
      },
    });
    // The cooling reminder would cover the sign-out button.
    await page.addInitScript(() => localStorage.setItem("quorvel:cooling-fan-dismissed", "1"));
    await page.goto(harness.pageUrl);
    await page.locator(".recorder-screen .shift-card").waitFor();
    await page.click(".signout-btn");
    await page.locator(".login-screen").waitFor();
    const state = await page.evaluate(() => window.__QUORVEL_DOUBLE__!.state);
    expect(state.session).toBeNull();
    expect(state.uploadSession).toBeNull();
    await page.close();
  });

  it("shows the back end's refusal in the form's error line", async () => {
    const page = await harness.openPage();
    await page.goto(harness.pageUrl);
    await page.fill('input[name="email"]', SEEDED_WORKER.email);
    await page.fill('input[name="password"]', "wrong");
    await page.press('input[name="password"]', "Enter");
    await page.locator(".form-error").waitFor();
    expect(await page.locator(".form-error").textContent()).toBe("Invalid email or password.");
    await page.close();
  });
});

describe("outside the desktop shell", () => {
  it("keeps the session in local storage and the return page reports the missing service", async () => {
    const page = await harness.openPage(false);
    await page.goto(harness.pageUrl);
    await page.fill('input[name="email"]', SEEDED_WORKER.email);
    await page.fill('input[name="password"]', SEEDED_WORKER.password);
    await page.click('button[type="submit"]');
    await page.locator(".recorder-screen").waitFor();
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("quorvel.desktop.session") ?? "null"));
    expect(stored).toMatchObject({ email: SEEDED_WORKER.email, profileId: SEEDED_WORKER.profileId });

    await page.reload();
    await page.locator(".recorder-screen").waitFor();

    await page.goto(`${harness.pageUrl}/auth/callback`);
    await page.locator(".login-brand .brand-tag", { hasText: "Supabase is not configured." }).waitFor();
    await page.close();
  });
});
