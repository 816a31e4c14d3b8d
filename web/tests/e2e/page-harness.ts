// What a whole-page test needs: the built page served from loopback (paths that name
// no file get the main page, as the desktop shell does), the development back end, and
// a fresh headless Chromium whose pages carry the desktop bridge double.
import { execFileSync } from "node:child_process";
import { createReadStream, existsSync, mkdtempSync, rmSync, statSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type BrowserContext, type Page } from "playwright-core";
import { bridgeDoubleScript, type BridgeDoubleOptions } from "../support/bridge-double";
import { startDevBackend, type DevBackend } from "../support/dev-backend";

const WEB = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
/** The back end address a page built without settings talks to. */
const BUILT_IN_BACKEND = "http://127.0.0.1:3000";

const CHROMIUM_FLAGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".json": "application/json",
};

export interface PageHarness {
  pageUrl: string;
  backend: DevBackend;
  context: BrowserContext;
  openPage(bridge?: BridgeDoubleOptions | false): Promise<Page>;
  close(): Promise<void>;
}

function buildPage(): { dist: string; cleanup: () => void } {
  const given = process.env.QUORVEL_PAGE_DIST;
  if (given && existsSync(path.join(given, "index.html"))) return { dist: given, cleanup: () => {} };
  const dist = mkdtempSync(path.join(tmpdir(), "quorvel-page-"));
  execFileSync(process.execPath, [path.join(WEB, "node_modules/vite/bin/vite.js"), "build", "--outDir", dist, "--emptyOutDir", "--logLevel", "warn"], {
    cwd: WEB,
    stdio: "inherit",
    env: { ...process.env, API_BASE_URL: "", SUPABASE_URL: "", SUPABASE_ANON_KEY: "" },
  });
  return { dist, cleanup: () => rmSync(dist, { recursive: true, force: true }) };
}

function serve(dist: string): Promise<Server> {
  const server = createServer((req, res) => {
    const pathname = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    let file = path.join(dist, path.normalize(pathname).replace(/^(\.\.[/\\])+/, ""));
    if (!file.startsWith(dist) || !existsSync(file) || statSync(file).isDirectory()) file = path.join(dist, "index.html");
    res.writeHead(200, { "Content-Type": TYPES[path.extname(file)] ?? "application/octet-stream" });
    createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

export async function startPageHarness(): Promise<PageHarness> {
  const { dist, cleanup } = buildPage();
  const server = await serve(dist);
  const pageUrl = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  const backend = await startDevBackend();
  const profile = mkdtempSync(path.join(tmpdir(), "quorvel-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.QUORVEL_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_FLAGS,
  });

  // The built page talks to the development default; send that to this run's back end.
  // The real back end answers the page's cross-origin requests itself.
  await context.route(`${BUILT_IN_BACKEND}/**`, async (route) => {
    const request = route.request();
    const cors = {
      "access-control-allow-origin": "*",
      "access-control-allow-headers": "*",
      "access-control-allow-methods": "GET, POST, OPTIONS",
    };
    if (request.method() === "OPTIONS") {
      await route.fulfill({ status: 204, headers: cors });
      return;
    }
    let response;
    try {
      // No limit of our own: the page waits on the back end as the web view lets it.
      response = await route.fetch({ url: request.url().replace(BUILT_IN_BACKEND, backend.url), timeout: 0 });
    } catch {
      // Never answered (a stalled fault), or the page gave up on it.
      await route.abort().catch(() => undefined);
      return;
    }
    await route.fulfill({ response, headers: { ...response.headers(), ...cors } });
  });

  return {
    pageUrl,
    backend,
    context,
    async openPage(bridge: BridgeDoubleOptions | false = {}) {
      const page = await context.newPage();
      if (bridge !== false) await page.addInitScript(bridgeDoubleScript, bridge);
      return page;
    },
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
      await backend.stop();
      await new Promise((resolve) => server.close(resolve));
      cleanup();
    },
  };
}
