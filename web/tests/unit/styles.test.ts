// The markup and the style sheet meet only through class names: every class that the
// screens put on their elements needs a rule, and the two static pages keep their
// contracts with the shell (no script; the style nonce placeholder it fills in).
import { readFileSync } from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";

const web = path.resolve(__dirname, "../..");
const css = readFileSync(path.join(web, "src/styles.css"), "utf8");

const CLASSES = {
  frame: "app-shell boot screen login-atmosphere recorder-atmosphere",
  signIn: "login-screen login-brand login-form field password-row ghost-icon form-error btn btn-primary btn-google divider",
  brand:
    "brand-logo brand-logo-inline brand-mark brand-icon brand-copy brand-name brand-name-first brand-name-rest brand-tag brand-inline sm lg inline",
  recorder:
    "recorder-screen recorder-top recorder-top-actions uploads-anchor uploads-nav-btn uploads-badge signout-btn recorder-stage shift-card shift-card-summary status-label pulse-dot timer quota-countdown record-btn record-btn-ring record-btn-core record-btn-label record-hint status-note recorder-foot recorder-laptop-tip user-chip is-recording open active inactive none blocked live start stop stopping",
  uploads:
    "uploads-overlay uploads-backdrop uploads-modal uploads-dropdown-head uploads-head-copy uploads-dropdown-title uploads-dropdown-subtitle uploads-close-btn uploads-toolbar uploads-switch uploads-switch-input uploads-switch-track uploads-switch-thumb uploads-switch-label uploads-switch-title uploads-switch-desc upload-all-btn uploads-dropdown-body uploads-empty uploads-empty-state uploads-empty-title upload-list upload-section upload-section-label upload-row upload-row-top upload-row-copy upload-row-date upload-row-time upload-state upload-progress upload-bar upload-bar-fill upload-progress-value upload-error upload-row-actions upload-action-btn upload-action-btn--primary done error ready uploading processing indeterminate",
  update:
    "update-banner update-banner__button update-modal-overlay update-modal update-modal__eyebrow update-modal__title update-modal__body update-modal__notes update-modal__button update-modal__hint",
  cooling:
    "cooling-fan-overlay cooling-fan-modal cooling-fan-icon cooling-fan-title cooling-fan-copy cooling-fan-timer cooling-fan-dismiss cooling-fan-ok",
};

const selectorHas = (name: string) => new RegExp(`\\.${name.replace(/[-_]/g, "\\$&")}(?![\\w-])`).test(css);

describe("style sheet", () => {
  it.each(Object.entries(CLASSES))("styles every class of the %s markup", (_block, names) => {
    expect(names.split(" ").filter((name) => !selectorHas(name))).toEqual([]);
  });

  it("declares its animations and keeps the layers in their order", () => {
    for (const name of ["fade-rise", "pulse", "ring-breathe", "bar-slide"]) {
      expect(css).toContain(`@keyframes ${name} {`);
    }
    // The z-index of the first rule for the selector that sets one.
    const z = (selector: string) => {
      for (let at = css.indexOf(`${selector} {`); at !== -1; at = css.indexOf(`${selector} {`, at + 1)) {
        const block = css.slice(at, css.indexOf("}", at));
        const found = /z-index:\s*(\d+)/.exec(block);
        if (found) return Number(found[1]);
      }
      return NaN;
    };
    expect([z(".update-banner"), z(".cooling-fan-overlay"), z(".uploads-overlay"), z(".uploads-modal"), z(".update-modal-overlay")]).toEqual([
      1, 120, 10000, 10001, 20000,
    ]);
  });
  it("runs its endless animations on transform and opacity alone", () => {
    // Anything else (an animated box-shadow) repaints the page at every frame
    // for as long as the screen shows it; without a GPU that is a busy core.
    const endless = [...css.matchAll(/animation:\s*([\w-]+)[^;]*\binfinite\b/g)].map((m) => m[1]);
    expect(endless.length).toBeGreaterThan(0);
    for (const name of new Set(endless)) {
      const at = css.indexOf(`@keyframes ${name} {`);
      expect(at, name).toBeGreaterThanOrEqual(0);
      let depth = 0;
      let end = at;
      for (let i = css.indexOf("{", at); i < css.length; i++) {
        if (css[i] === "{") depth++;
        else if (css[i] === "}" && --depth === 0) {
          end = i;
          break;
        }
      }
      const body = css.slice(css.indexOf("{", at) + 1, end).replace(/\/\*[\s\S]*?\*\//g, "");
      const properties = [...body.matchAll(/([\w-]+)\s*:/g)].map((m) => m[1]);
      expect(properties.filter((p) => p !== "transform" && p !== "opacity"), name).toEqual([]);
    }
  });
});

describe("static pages", () => {
  it("the recording frame page has no script and carries the shell's style nonce placeholder", () => {
    const html = readFileSync(path.join(web, "public/recording-indicator.html"), "utf8");
    expect(html).not.toMatch(/<script/i);
    expect(html.match(/<style[^>]*>/g)).toEqual(['<style nonce="__QUORVEL_STYLE_NONCE__">']);
    expect(html).toContain("<title>Recording</title>");
    expect(html).toMatch(/<div class="frame" aria-hidden="true"><\/div>/);
  });

  it("the entry document loads one module script and nothing from elsewhere", () => {
    const html = readFileSync(path.join(web, "index.html"), "utf8");
    expect(html).toContain('<html lang="en">');
    expect(html).toContain("<title>Quorvel</title>");
    expect(html).toContain('<link rel="icon" type="image/svg+xml" href="/app-icon.svg" />');
    expect(html.match(/<script[^>]*>/g)).toEqual(['<script type="module" src="/src/main.tsx">']);
    expect(html).not.toMatch(/https?:\/\//);
    expect(html).not.toMatch(/style=|<style/);
  });
});
