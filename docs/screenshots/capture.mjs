// Renders the uploads dialog, the update views and the cooling reminder in Debian's
// Chromium at the main window's default and smallest sizes, and writes PNGs here.
// Run from anywhere: node docs/screenshots/capture.mjs
// Everything stays on loopback: the page comes from a Vite server on 127.0.0.1 with an
// ephemeral port, and the desktop bridge is the test double.
import { createRequire } from "node:module";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const webDir = path.resolve(here, "../../web");
const require = createRequire(path.join(webDir, "package.json"));
const load = (name) => import(pathToFileURL(require.resolve(name)).href);
const { createServer } = await load("vite");
const { chromium } = require("playwright-core");

const HARNESS = "/__screens/main.tsx";

const harnessSource = `
import { createElement as h, Fragment, useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import "/src/styles.css";
import { installBridgeDouble } from "/tests/support/bridge-double.ts";
import { UploadsPanel } from "/src/components/uploads/index.ts";
import { UpdateBanner, UpdateRequiredModal } from "/src/components/update/index.ts";
import { CoolingReminderModal } from "/src/components/reminders/index.ts";
import { LoginScreen } from "/src/components/login/LoginScreen.tsx";

const scene = new URLSearchParams(location.search).get("scene");
const bridge = installBridgeDouble();
const job = (id, status, extra = {}) => ({
  id, label: "x", durationSeconds: 3600, startedAt: "2025-03-07T09:00:00", endedAt: "2025-03-07T10:00:00",
  status, percent: 0, lastError: null, attempts: 0, ...extra,
});
if (scene === "uploads") {
  bridge.state.uploadPreferences = { autoUpload: false };
  bridge.state.jobs = [
    job("a", "ready", { startedAt: "2025-03-07T08:00:00", endedAt: "2025-03-07T09:00:00" }),
    job("b", "ready", { startedAt: "2025-03-07T10:00:00", endedAt: "2025-03-07T10:42:17", durationSeconds: 2537 }),
    job("c", "uploading", { percent: 42, startedAt: "2025-03-06T13:00:00", endedAt: "2025-03-06T14:00:00" }),
    job("d", "uploading", { startedAt: "2025-03-06T14:00:00", endedAt: "2025-03-06T15:00:00" }),
    job("e", "failed", { lastError: "Drive upload failed (HTTP 503). Retrying soon.", attempts: 2 }),
    job("f", "finalizing", { percent: 99 }),
  ];
}

function RecorderScreen({ children }) {
  return h("div", { className: "screen recorder-screen" },
    h("div", { className: "recorder-atmosphere", "aria-hidden": "true" }),
    h("header", { className: "recorder-top" },
      h("div", { className: "brand-inline" },
        h("div", { className: "brand-logo brand-logo-inline" },
          h("div", { className: "brand-mark sm", "aria-hidden": "true" },
            h("svg", { className: "brand-icon sm", viewBox: "0 0 24 24", fill: "none", stroke: "currentColor", strokeWidth: 2 },
              h("rect", { x: 3, y: 4, width: 18, height: 12, rx: 2 }),
              h("path", { d: "M7 20h10M12 16v4", strokeLinecap: "round" }),
              h("circle", { cx: 12, cy: 10, r: 2, fill: "currentColor", stroke: "none" }))),
          h("div", { className: "brand-copy" },
            h("p", { className: "brand-name sm inline" },
              h("span", { className: "brand-name-first" }, "Quor"),
              h("span", { className: "brand-name-rest" }, "vel"))))),
      h("div", { className: "recorder-top-actions" },
        h("div", { className: "uploads-anchor" },
          h("button", { type: "button", className: "uploads-nav-btn" + (scene === "uploads" ? " open" : "") },
            "Uploads", h("span", { className: "uploads-badge" }, "4")),
          scene === "uploads" && h(UploadsPanel, { onClose: () => {} })),
        h("button", { type: "button", className: "signout-btn" }, "Sign out"))),
    children,
    h("main", { className: "recorder-stage" },
      h("div", { className: "shift-card active" },
        h("p", { className: "shift-card-summary" }, "Shift 09:00–17:00 · 6h 12m left")),
      h("p", { className: "status-label" }, "Ready"),
      h("p", { className: "timer", "aria-live": "polite" }, "00:00:00"),
      h("button", { type: "button", className: "record-btn start", "aria-label": "Start recording" },
        h("span", { className: "record-btn-ring", "aria-hidden": "true" }),
        h("span", { className: "record-btn-core", "aria-hidden": "true" }),
        h("span", { className: "record-btn-label" }, "Start")),
      h("p", { className: "record-hint" }, "Tap to start · shift times use UTC"),
      h("p", { className: "status-note" }, "Recording stopped unexpectedly. Recording saved — uploading in the background.")),
    h("footer", { className: "recorder-foot" },
      h("p", { className: "recorder-laptop-tip" }, "Cooling fan is recommended for laptop users."),
      h("span", { className: "user-chip", title: "worker@example.com" }, "worker@example.com")));
}

function Scene() {
  const open = () => {};
  switch (scene) {
    case "update-banner":
      return h(RecorderScreen, null,
        h(UpdateBanner, { version: "0.3.0", releaseNotes: "Faster uploads", onOpenUpdate: open }));
    case "update-required":
      return h(RecorderScreen, null,
        h(UpdateRequiredModal, { currentVersion: "0.2.22", latestVersion: "0.3.0",
          releaseNotes: "Fixes a capture stall on multi-monitor setups.", onOpenUpdate: open }));
    case "cooling-countdown":
      return h(RecorderScreen, null, h(CoolingReminderModal, { secondsRemaining: 3, onConfirm: open }));
    case "cooling-ready":
      return h(RecorderScreen, null, h(CoolingReminderModal, { secondsRemaining: 0, onConfirm: open }));
    case "sign-in":
      return h(LoginScreen, { onLogin: open });
    default:
      return h(RecorderScreen, null);
  }
}

createRoot(document.getElementById("root")).render(h("div", { className: "app-shell" }, h(Scene)));
`;

const harnessPlugin = {
  name: "screens-harness",
  resolveId(id) {
    return id === HARNESS ? id : null;
  },
  load(id) {
    return id === HARNESS ? harnessSource : null;
  },
  configureServer(server) {
    server.middlewares.use((req, res, next) => {
      if (!req.url?.startsWith("/__screens.html")) return next();
      res.setHeader("Content-Type", "text/html");
      res.end(
        `<!doctype html><html lang="en"><head><meta charset="UTF-8" /><title>Quorvel</title>` +
          `<script type="module" src="/@vite/client"></script>` +
          `<script type="module" src="${HARNESS}"></script></head><body><div id="root"></div></body></html>`,
      );
    });
  },
};

const scenes = ["recorder", "sign-in", "uploads", "update-banner", "update-required", "cooling-countdown", "cooling-ready"];
// Width, height and device pixels per CSS pixel: the default size, the smallest, and
// the smallest at 200 % scaling.
const sizes = [
  [780, 520, 1],
  [720, 480, 1],
  [720, 480, 2],
];
const shotName = (name, width, height, scale) => `${name}-${width}x${height}${scale === 1 ? "" : `@${scale}x`}.png`;

const server = await createServer({
  configFile: path.join(webDir, "vite.config.ts"),
  root: webDir,
  logLevel: "warn",
  server: { host: "127.0.0.1", port: 0, strictPort: false, hmr: false },
  plugins: [harnessPlugin],
});
const problems = [];
const contexts = [];
try {
  await server.listen();
  const base = server.resolvedUrls.local[0].replace(/\/$/, "");
  for (const [width, height, scale] of sizes) {
    const profile = mkdtempSync(path.join(tmpdir(), "quorvel-shots-"));
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: "/usr/bin/chromium",
      headless: true,
      args: [
        "--no-sandbox",
        "--disable-gpu",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--no-first-run",
      ],
      viewport: { width, height },
      deviceScaleFactor: scale,
      reducedMotion: "reduce",
    });
    contexts.push({ context, profile });
    // Nothing leaves the machine: only the loopback server answers.
    await context.route("**/*", (route) =>
      route.request().url().startsWith(base) ? route.continue() : route.abort(),
    );
    const page = context.pages()[0] ?? (await context.newPage());
    page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
    for (const scene of scenes) {
      await page.goto(`${base}/__screens.html?scene=${scene}`);
      await page.waitForSelector(".screen");
      if (scene === "uploads") await page.waitForSelector(".upload-row");
      // Entry animations move boxes by a few pixels; measure once they have run.
      await page.evaluate(() =>
        Promise.all(
          document
            .getAnimations()
            .filter((a) => a.effect?.getComputedTiming().iterations !== Infinity)
            .map((a) => a.finished),
        ),
      );
      // Nothing may reach past the window unless a box that clips or scrolls holds it.
      // (The viewport's scrollHeight lags behind composited entry animations.)
      const outside = await page.evaluate(() => {
        const clipped = (el) => {
          for (let p = el.parentElement; p && p !== document.body; p = p.parentElement) {
            if (getComputedStyle(p).overflow !== "visible") return true;
          }
          return false;
        };
        return Array.from(document.body.querySelectorAll("*"))
          .filter((el) => {
            const r = el.getBoundingClientRect();
            return (r.bottom > innerHeight + 0.5 || r.right > innerWidth + 0.5) && !clipped(el);
          })
          .map((el) => el.className || el.tagName);
      });
      const where = `${scene} ${width}x${height}@${scale}x`;
      if (outside.length) problems.push(`${where}: reaches past the window: ${outside.join(", ")}`);
      if (scene === "uploads") {
        const box = await page.locator(".uploads-modal").boundingBox();
        console.log(`${where}: dialog ${Math.round(box.width)}x${Math.round(box.height)}`);
      }
      await page.screenshot({ path: path.join(here, shotName(scene, width, height, scale)) });
      if (scene === "uploads") {
        // The dialog's body scrolls by itself: bring the "In progress" section to its top.
        await page.locator(".uploads-dropdown-body").evaluate((el) => {
          const second = el.querySelectorAll(".upload-section")[1];
          el.scrollTo(0, second.offsetTop - el.offsetTop);
        });
        await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
        await page.screenshot({ path: path.join(here, shotName("uploads-scrolled", width, height, scale)) });
      }
    }
  }
} finally {
  for (const { context, profile } of contexts) {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  }
  await server.close();
}
if (problems.length) {
  console.error(problems.join("\n"));
  process.exit(1);
}
console.log("screenshots written to", here);
