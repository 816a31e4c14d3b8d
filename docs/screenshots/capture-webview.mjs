// Screenshots of the program itself: the built `quorvel` in its own web view, driven by
// WebKitWebDriver (--automation) under tests/support/with-session, signed in against the
// development back end on an ephemeral loopback port. Writes webview-*.png here.
//   node docs/screenshots/capture-webview.mjs [path/to/quorvel]   (default build/debug/quorvel)
//   QUORVEL_SHOTS_SCALE=2 node docs/screenshots/capture-webview.mjs   (200 % scaling: webview-*@2x.png)
// The page is embedded in the program: rebuild it after changing the style sheet.
// It fails, naming the shot, when the window scrolls or a clipping box cuts a child off.
// The page is built to talk to http://127.0.0.1:3000 and the program's policy admits only
// that; the page's fetch is therefore replaced, through the WebDriver session, by one that
// hands each request to this script, which sends it to this run's back end.
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "../..");
const binary = path.resolve(process.argv[2] ?? path.join(root, "build/debug/quorvel"));

// Device pixels per logical pixel, as GDK_SCALE gives the program.
const scale = Number(process.env.QUORVEL_SHOTS_SCALE ?? "1");

if (!process.env.QUORVEL_SHOTS_IN_SESSION) {
  // A screen that holds the smallest window at this scale.
  const screen = process.env.QUORVEL_TEST_SCREEN ?? (scale === 1 ? undefined : `${800 * scale}x${550 * scale}x24`);
  const run = spawnSync(path.join(root, "tests/support/with-session"), [process.execPath, fileURLToPath(import.meta.url), binary], {
    stdio: "inherit",
    env: { ...process.env, QUORVEL_SHOTS_IN_SESSION: "1", ...(screen ? { QUORVEL_TEST_SCREEN: screen } : {}) },
  });
  process.exit(run.status ?? 1);
}

const BUILT_IN_BACKEND = "http://127.0.0.1:3000";
const IDENTIFIER = "com.venno.quorvel-desktop";
const sizes =
  scale === 1
    ? [
        [780, 520],
        [720, 480],
      ]
    : [[720, 480]];
const suffix = scale === 1 ? "" : `@${scale}x`;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const problems = [];
const children = [];

function freePort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function start(command, args) {
  const child = spawn(command, args, { stdio: ["ignore", "pipe", "inherit"] });
  children.push(child);
  return child;
}

// --- The upload queue the program finds at start: two ready chunks and one given up. ---
function seedQueue() {
  const dataDir = path.join(process.env.XDG_DATA_HOME, IDENTIFIER);
  const job = (id, status, startedAt, endedAt, durationSeconds, extra = {}) => ({
    id,
    label: "",
    localPath: path.join(dataDir, "pending", id, "recording.mp4"),
    mimeType: "video/mp4",
    fileSizeBytes: 52428800,
    durationSeconds,
    startedAt,
    endedAt,
    shiftId: "shift-0001",
    status,
    recordingId: null,
    uploadUrl: null,
    uploadUrlCreatedAt: null,
    driveFileId: null,
    bytesUploaded: 0,
    attempts: 0,
    lastError: null,
    nextRetryAt: null,
    createdAt: String(Date.parse(endedAt)),
    percent: 0,
    timeRegistered: false,
    segmentIndex: null,
    ...extra,
  });
  const jobs = [
    job("job-a", "ready", "2025-03-07T08:00:00", "2025-03-07T09:00:00", 3600),
    job("job-b", "ready", "2025-03-07T10:00:00", "2025-03-07T10:42:17", 2537),
    // Five attempts: the worker has given it up and leaves it alone.
    job("job-c", "failed", "2025-03-06T13:00:00", "2025-03-06T14:00:00", 3600, {
      attempts: 5,
      lastError: "Drive upload failed (HTTP 503). Retrying soon.",
    }),
  ];
  for (const j of jobs) {
    j.label = `${j.startedAt.slice(0, 10)} · ${j.startedAt.slice(11, 16)}–${j.endedAt.slice(11, 16)} · ${j.durationSeconds}s`;
    mkdirSync(path.join(dataDir, "pending", j.id), { recursive: true });
    writeFileSync(path.join(dataDir, "pending", j.id, "job.json"), JSON.stringify(j, null, 2));
  }
  // No automatic uploads: nothing is pending, so the worker sends nothing anywhere.
  writeFileSync(path.join(dataDir, "upload-preferences.json"), JSON.stringify({ autoUpload: false }, null, 2));
}

// --- The development back end. ---
async function startBackend() {
  const child = start(process.execPath, [path.join(root, "tests/dev-backend/server.js"), "--port", "0"]);
  const first = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once("line", resolve);
    child.once("exit", () => reject(new Error("the development back end ended")));
  });
  const port = /listening 127\.0\.0\.1:(\d+)/.exec(first)?.[1];
  if (!port) throw new Error(`unexpected first line: ${first}`);
  return `http://127.0.0.1:${port}`;
}

// --- A small W3C WebDriver client. ---
class Driver {
  constructor(base) {
    this.base = base;
    this.session = null;
  }
  async call(method, url, body) {
    const response = await fetch(this.base + url, {
      method,
      headers: { "Content-Type": "application/json" },
      body: method === "GET" || method === "DELETE" ? undefined : JSON.stringify(body ?? {}),
    });
    const answer = await response.json();
    if (!response.ok) throw new Error(`${method} ${url}: ${JSON.stringify(answer.value)}`);
    return answer.value;
  }
  cmd(method, url, body) {
    return this.call(method, `/session/${this.session}${url}`, body);
  }
  script(source, args = []) {
    return this.cmd("POST", "/execute/sync", { script: source, args });
  }
  async find(selector) {
    const found = await this.cmd("POST", "/element", { using: "css selector", value: selector });
    return Object.values(found)[0];
  }
  async click(selector) {
    await this.cmd("POST", `/element/${await this.find(selector)}/click`, {});
  }
  async type(selector, text) {
    const id = await this.find(selector);
    await this.cmd("POST", `/element/${id}/clear`, {});
    await this.cmd("POST", `/element/${id}/value`, { text });
  }
}

// The page's fetch for the built-in back end, queued for this script to carry out.
const ROUTER = `
if (!window.__shotsRouter) {
  const base = arguments[0];
  const realFetch = window.fetch.bind(window);
  const router = { queue: [], waiting: new Map(), next: 1 };
  window.__shotsRouter = router;
  window.fetch = async (input, init = {}) => {
    const request = new Request(input, init);
    if (!request.url.startsWith(base + "/")) return realFetch(input, init);
    const body = request.method === "GET" || request.method === "HEAD" ? null : await request.text();
    const id = router.next++;
    return new Promise((resolve, reject) => {
      router.waiting.set(id, { resolve, reject });
      router.queue.push({ id, method: request.method, url: request.url.slice(base.length),
        headers: Array.from(request.headers.entries()), body });
    });
  };
}
return true;`;

const TAKE = `const r = window.__shotsRouter; return r ? r.queue.splice(0) : [];`;
const ANSWER = `
const r = window.__shotsRouter;
for (const a of arguments[0]) {
  const w = r.waiting.get(a.id);
  r.waiting.delete(a.id);
  if (!w) continue;
  if (a.failed) w.reject(new TypeError("Failed to fetch"));
  else w.resolve(new Response(a.status === 204 ? null : a.body, { status: a.status, headers: a.headers }));
}
return null;`;

async function carry(backend, request) {
  try {
    const response = await fetch(backend + request.url, {
      method: request.method,
      headers: Object.fromEntries(request.headers),
      body: request.body ?? undefined,
    });
    const headers = Array.from(response.headers.entries()).filter(([name]) => name !== "content-length");
    return { id: request.id, status: response.status, headers, body: await response.text() };
  } catch {
    return { id: request.id, failed: true };
  }
}

// Carries the page's requests while waiting for `condition` (a script's truthy answer).
async function pump(driver, backend, condition, { timeoutMs = 20000, settleMs = 0 } = {}) {
  const deadline = Date.now() + timeoutMs;
  let metAt = null;
  for (;;) {
    const taken = await driver.script(TAKE);
    if (taken.length) await driver.script(ANSWER, [await Promise.all(taken.map((t) => carry(backend, t)))]);
    const met = condition ? await driver.script(condition) : true;
    if (met && metAt == null) metAt = Date.now();
    if (metAt != null && Date.now() - metAt >= settleMs) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for: ${condition}`);
    await sleep(100);
  }
}

// No scroll of the whole window, and nothing reaching past it outside a box that clips.
const LAYOUT = `
const d = document.scrollingElement || document.documentElement;
const clipped = (el) => {
  for (let p = el.parentElement; p && p !== document.body; p = p.parentElement)
    if (getComputedStyle(p).overflow !== "visible") return true;
  return false;
};
const outside = Array.from(document.body.querySelectorAll("*")).filter((el) => {
  const r = el.getBoundingClientRect();
  return (r.bottom > innerHeight + 0.5 || r.right > innerWidth + 0.5) && !clipped(el);
}).map((el) => String(el.className || el.tagName));
// Boxes that clip their content must hold all of it: what lies past them is cut off unseen.
// (Their padding may give way; their children may not reach past them.)
const cut = [];
for (const box of document.querySelectorAll(".screen, .uploads-modal, .update-modal, .cooling-fan-modal")) {
  const outer = box.getBoundingClientRect();
  for (const child of box.children) {
    if (getComputedStyle(child).position === "absolute") continue;
    const r = child.getBoundingClientRect();
    if (r.top < outer.top - 0.5 || r.bottom > outer.bottom + 0.5 || r.left < outer.left - 0.5 || r.right > outer.right + 0.5)
      cut.push(String(child.className || child.tagName) + " " + Math.round(r.top) + "-" + Math.round(r.bottom) + " in " + String(box.className) + " " + Math.round(outer.top) + "-" + Math.round(outer.bottom));
  }
}
const modal = document.querySelector(".uploads-modal");
const box = modal ? modal.getBoundingClientRect() : null;
return { scrollW: d.scrollWidth, scrollH: d.scrollHeight, w: innerWidth, h: innerHeight, outside, cut,
  dialog: box ? [Math.round(box.width), Math.round(box.height)] : null,
  background: getComputedStyle(document.body).backgroundColor };`;

async function shoot(driver, backend, name, before) {
  for (const [width, height] of sizes) {
    await driver.cmd("POST", "/window/rect", { width, height });
    if (before) await before();
    // Entry animations run .42s at most; let them finish with the requests carried.
    await pump(driver, backend, null, { settleMs: 0 });
    await pump(driver, backend, "return true", { settleMs: 900 });
    const layout = await driver.script(LAYOUT);
    const where = `${name} ${width}x${height}`;
    if (layout.w !== width || layout.h !== height) problems.push(`${where}: viewport is ${layout.w}x${layout.h}`);
    if (layout.scrollW > layout.w || layout.scrollH > layout.h)
      problems.push(`${where}: the window scrolls (${layout.scrollW}x${layout.scrollH})`);
    if (layout.cut.length) problems.push(`${where}: content cut off: ${layout.cut.join(", ")}`);
    if (layout.outside.length) problems.push(`${where}: reaches past the window: ${layout.outside.join(", ")}`);
    console.log(`${where}: body ${layout.background}${layout.dialog ? `, dialog ${layout.dialog.join("x")}` : ""}`);
    // The screen itself, cut to the window (no window manager: no frame around it).
    // (WebKitWebDriver's own screenshot never answers under Xvfb here.)
    const rect = await driver.cmd("GET", "/window/rect");
    const file = path.join(here, `webview-${name}-${width}x${height}${suffix}.png`);
    const [cw, ch, cx, cy] = [rect.width, rect.height, rect.x, rect.y].map((v) => Math.round(v * scale));
    const grab = spawnSync("import", ["-window", "root", "-crop", `${cw}x${ch}+${cx}+${cy}`, "+repage", file]);
    if (grab.status !== 0) problems.push(`${where}: import failed: ${grab.stderr}`);
  }
}

async function signIn(driver, backend) {
  await pump(driver, backend, "return !!document.querySelector('.login-form')");
  await driver.type("input[type=email]", "worker@example.com");
  await driver.type("input[type=password]", "worker-password");
  // Submitted from a script: a pointer left over the button's place would hover the
  // record button that takes it.
  await driver.script("document.querySelector('.login-form').requestSubmit(); return null;");
  await pump(driver, backend, "return !!document.querySelector('.recorder-screen .shift-card')", { settleMs: 1500 });
}

async function signOut(driver, backend) {
  await driver.click(".signout-btn");
  // Ready chunks count as pending: the page asks first.
  try {
    await driver.cmd("POST", "/alert/accept", {});
  } catch {
    // no question asked
  }
  await pump(driver, backend, "return !!document.querySelector('.login-form')");
}

async function setUpdate(backend, update) {
  await fetch(`${backend}/__control/update`, { method: "POST", body: JSON.stringify(update) });
}

seedQueue();
const backend = await startBackend();
const driverPort = await freePort();
// The program inherits the driver's environment.
if (scale !== 1) process.env.GDK_SCALE = String(scale);
start("/usr/bin/WebKitWebDriver", ["--host=127.0.0.1", `--port=${driverPort}`]);
const driver = new Driver(`http://127.0.0.1:${driverPort}`);
try {
  for (let i = 0; ; ++i) {
    try {
      await driver.call("GET", "/status");
      break;
    } catch {
      if (i > 200) throw new Error("WebKitWebDriver did not come up");
      await sleep(100);
    }
  }
  const created = await driver.call("POST", "/session", {
    capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args: ["--automation"] } } },
  });
  driver.session = created.sessionId;
  for (let i = 0; !(await driver.script("return document.readyState === 'complete' && !!window.__QUORVEL__")); ++i) {
    if (i > 200) throw new Error("the page did not load");
    await sleep(100);
  }
  await driver.script(ROUTER, [BUILT_IN_BACKEND]);

  await shoot(driver, backend, "sign-in");
  // The server's build is ours: no banner.
  await signIn(driver, backend);
  // The laptop cooling reminder greets the first recorder screen: its countdown, then ready.
  await pump(driver, backend, "return !!document.querySelector('.cooling-fan-modal')");
  await shoot(driver, backend, "cooling-countdown");
  await pump(driver, backend, "return !!document.querySelector('.cooling-fan-timer.ready')", { timeoutMs: 15000 });
  await shoot(driver, backend, "cooling-ready");
  await driver.click(".cooling-fan-dismiss input[type=checkbox]");
  await driver.click(".cooling-fan-ok");
  await pump(driver, backend, "return !document.querySelector('.cooling-fan-modal')");
  await shoot(driver, backend, "recorder");
  await driver.click(".uploads-nav-btn");
  await pump(driver, backend, "return document.querySelectorAll('.upload-row').length === 3");
  await shoot(driver, backend, "uploads");
  await driver.script(`const el = document.querySelector('.uploads-dropdown-body'); el.scrollTo(0, el.scrollHeight); return null;`);
  await shoot(driver, backend, "uploads-scrolled");
  await driver.click(".uploads-close-btn");
  await signOut(driver, backend);

  // The banner ends the notes with its own full stop.
  const notes = "Fixes a capture stall on multi-monitor setups";
  await setUpdate(backend, { version: "0.3.0", downloadUrl: "https://example.invalid/quorvel-setup.exe", forceUpdate: false, releaseNotes: notes });
  await signIn(driver, backend);
  await pump(driver, backend, "return !!document.querySelector('.update-banner')");
  await shoot(driver, backend, "update-banner");
  await signOut(driver, backend);

  await setUpdate(backend, { version: "0.3.0", downloadUrl: "https://example.invalid/quorvel-setup.exe", forceUpdate: true, releaseNotes: notes });
  await signIn(driver, backend);
  await shoot(driver, backend, "update-required");

  // Let the program go: the window's close is vetoed while it hides to the tray.
  await driver.call("DELETE", `/session/${driver.session}`).catch(() => {});
  driver.session = null;
} catch (error) {
  problems.push(String(error?.stack ?? error));
} finally {
  if (driver.session) await driver.call("DELETE", `/session/${driver.session}`).catch(() => {});
  for (const child of children.reverse()) {
    child.kill("SIGTERM");
    await new Promise((r) => (child.exitCode != null ? r() : child.once("exit", r)));
  }
}
if (problems.length) {
  console.error(problems.join("\n"));
  process.exit(1);
}
console.log("screenshots written to", here);
