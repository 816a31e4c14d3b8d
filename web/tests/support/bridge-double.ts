// A stand-in for the desktop bridge object `window.__QUORVEL__` that the native shell
// injects. It records every call, answers per command and can emit native events.
//
// Unit tests: `const bridge = installBridgeDouble()` (jsdom window), `bridge.uninstall()`.
// Browser tests: `page.addInitScript(bridgeDoubleScript, options)`, then read
// `window.__QUORVEL_DOUBLE__` through page.evaluate. The script function is
// self-contained on purpose: it is serialised into the page.
//
// Native rejections are plain texts, so a handler that throws a text (or returns a
// promise rejected with one) makes the call reject with that text.

export interface BridgeCall {
  name: string;
  args: Record<string, unknown>;
}

export type CommandHandler = (args: Record<string, unknown>) => unknown;

export interface BridgeDoubleOptions {
  /** Emulate the native side's commands in memory (session, upload queue, recorder). Default true. */
  desktopDefaults?: boolean;
  /** Answer of "shell:app|version". */
  version?: string;
  /** Answer of load_desktop_session at the start (the emulated "desktop-session.json"). */
  session?: object | null;
  /** Delay of every answer in milliseconds (0: next microtask). */
  latencyMs?: number;
  /** The back end the native owner renews against when no API base is stored. */
  apiBase?: string;
}

export interface BridgeDoubleState {
  session: Record<string, unknown> | null;
  apiBase: string | null;
  uploadSession: { apiBase: string; accessToken: string; refreshToken: string; userId?: string } | null;
  uploadPreferences: { autoUpload: boolean };
  jobs: Record<string, unknown>[];
  recordingActive: boolean;
  /** The worker the running recording was started under (the upload session's then). */
  recordingOwner: string | null;
  /** `segmentsQueued` of the next successful stop_native_recording. */
  stopSegments: number;
  /** Jobs the start-up hand-over queued that no page was told of (take_recovered_jobs). */
  recoveredJobs: string[];
  screenPermission: boolean;
  notificationPermission: boolean;
  openedUrls: string[];
}

export interface BridgeDouble {
  calls: BridgeCall[];
  state: BridgeDoubleState;
  /** Replaces the answer of one command (or shell operation). */
  on(name: string, handler: CommandHandler): void;
  /** Drops a replaced answer, back to the default. */
  off(name: string): void;
  /** The next call of one command gets its default answer `ms` later. */
  delayOnce(name: string, ms: number): void;
  /** Arguments of every call of one command, in order. */
  callsOf(name: string): Record<string, unknown>[];
  /** Names of every call in order, shell operations included unless `ownOnly`. */
  names(ownOnly?: boolean): string[];
  /** Delivers a native event to every listener of that name. */
  emit(event: string, payload: unknown): void;
  /** The native side's own renewal of the stored session (as the upload worker's on a 401). */
  renewAsNative(): Promise<unknown>;
  /** Number of listens in place for an event. */
  listenerCount(event: string): number;
  uninstall(): void;
}

export function bridgeDoubleScript(options: BridgeDoubleOptions = {}): void {
  const w = window as unknown as Record<string, unknown>;
  const desktopDefaults = options.desktopDefaults !== false;
  const calls: BridgeCall[] = [];
  const handlers = new Map<string, CommandHandler>();
  const callbacks = new Map<number, (event: unknown) => void>();
  const listens = new Map<number, { event: string; handler: number }>();
  let nextCallback = 1;
  let nextEventId = 1;
  let nextEmitId = 1;

  const state: BridgeDoubleState = {
    session: (options.session as Record<string, unknown> | undefined) ?? null,
    apiBase: null,
    uploadSession: null,
    uploadPreferences: { autoUpload: true },
    jobs: [],
    recordingActive: false,
    recordingOwner: null,
    stopSegments: 0,
    recoveredJobs: [],
    screenPermission: true,
    notificationPermission: false,
    openedUrls: [],
  };

  const SESSION_KEYS = [
    "accessToken",
    "refreshToken",
    "expiresAt",
    "email",
    "userId",
    "profileId",
    "firstName",
    "lastName",
  ];

  // The native owner of the token lineage: the stored session's refresh tokens that it
  // has spent, and the one refresh it sends at a time.
  let spent = new Set<string>();
  let lineage = 0;
  let inFlight: { token: string; answer: Promise<unknown> } | null = null;
  const RENEWAL_LIMIT_MS = 25_000;

  function emitEvent(event: string, payload: unknown) {
    for (const listen of Array.from(listens.values())) {
      if (listen.event !== event) continue;
      const fn = callbacks.get(listen.handler);
      if (fn) fn({ event, id: nextEmitId++, payload: JSON.parse(JSON.stringify(payload ?? null)) });
    }
  }

  function renew(refreshToken: string): Promise<unknown> {
    const current = state.session;
    if (current && spent.has(refreshToken)) return Promise.resolve({ ...current });
    if (!current || current.refreshToken !== refreshToken) return Promise.reject("This session is no longer signed in.");
    if (inFlight?.token === refreshToken) return inFlight.answer;
    const base = state.uploadSession?.apiBase ?? state.apiBase ?? options.apiBase ?? "http://127.0.0.1:3000";
    const of = lineage;
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), RENEWAL_LIMIT_MS);
    const answer = fetch(`${base}/api/desktop/auth/refresh`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ refreshToken }),
      signal: controller.signal,
    })
      .catch(() => {
        throw "Could not reach the server.";
      })
      .then(async (response) => {
        if (response.status < 200 || response.status > 299) {
          throw `Session expired. Sign in again. (${response.status} ${response.statusText || "Refused"})`;
        }
        const body = (await response.json()) as Record<string, unknown>;
        const renewed = {
          accessToken: body.accessToken as string,
          refreshToken: typeof body.refreshToken === "string" ? body.refreshToken : refreshToken,
          expiresAt: typeof body.expiresAt === "number" ? body.expiresAt : null,
        };
        const now = state.session;
        // Compare-and-set: only the lineage that spent the token takes its renewal.
        if (of !== lineage || !now || now.refreshToken !== refreshToken) throw "This session is no longer signed in.";
        spent.add(refreshToken);
        state.session = { ...now, ...renewed };
        if (state.uploadSession) state.uploadSession = { ...state.uploadSession, accessToken: renewed.accessToken, refreshToken: renewed.refreshToken };
        emitEvent("session://tokens-refreshed", { ...renewed, spentRefreshToken: refreshToken, userId: now.userId });
        return { ...state.session };
      })
      .finally(() => {
        clearTimeout(timer);
        inFlight = null;
      });
    inFlight = { token: refreshToken, answer };
    return answer;
  }

  function argError(command: string, key: string, why: string): string {
    return `invalid args \`${key}\` for command \`${command}\`: ${why}`;
  }

  function text(command: string, args: Record<string, unknown>, key: string): string {
    const value = args[key];
    if (typeof value !== "string") throw argError(command, key, `missing or not a string`);
    return value;
  }

  // The native side's reading of a StoredSession: four required texts, a whole
  // 64-bit expiry or null, three optional texts; stored with all eight keys.
  function readSession(command: string, value: unknown): Record<string, unknown> {
    if (value == null || typeof value !== "object" || Array.isArray(value)) {
      throw argError(command, "session", "expected an object");
    }
    const raw = value as Record<string, unknown>;
    const out: Record<string, unknown> = {};
    for (const key of ["accessToken", "refreshToken", "email", "userId"]) {
      if (typeof raw[key] !== "string") throw argError(command, "session", `missing field \`${key}\``);
    }
    const expiresAt = raw.expiresAt;
    if (expiresAt != null && (typeof expiresAt !== "number" || !Number.isSafeInteger(expiresAt))) {
      throw argError(command, "session", "invalid type: floating point, expected i64");
    }
    for (const key of ["profileId", "firstName", "lastName"]) {
      if (raw[key] != null && typeof raw[key] !== "string") {
        throw argError(command, "session", `invalid type for \`${key}\`, expected a string`);
      }
    }
    for (const key of SESSION_KEYS) out[key] = raw[key] ?? null;
    return out;
  }

  function defaults(name: string, args: Record<string, unknown>): unknown {
    switch (name) {
      case "shell:app|version":
        return options.version ?? "0.2.22";
      case "shell:event|listen": {
        const id = nextEventId++;
        listens.set(id, { event: String(args.event), handler: Number(args.handler) });
        return id;
      }
      case "shell:event|unlisten":
        listens.delete(Number(args.eventId));
        return null;
      case "shell:opener|open_url":
        state.openedUrls.push(String(args.url));
        return null;
      case "shell:notification|is_permission_granted":
        return state.notificationPermission;
    }
    if (!desktopDefaults) throw `Command ${name} not found`;
    switch (name) {
      case "load_desktop_session":
        return state.session ? { ...state.session } : null;
      case "store_desktop_session": {
        const apiBase = text(name, args, "apiBase");
        const session = readSession(name, args.session);
        if (state.session && spent.has(session.refreshToken as string)) {
          // A spent token is never written back: the lineage's tokens stay.
          for (const key of ["accessToken", "refreshToken", "expiresAt"]) session[key] = state.session[key];
        } else if (state.session?.refreshToken !== session.refreshToken) {
          spent = new Set();
          lineage++;
        }
        state.session = session;
        state.apiBase = apiBase.trim();
        state.uploadSession = {
          apiBase,
          accessToken: session.accessToken as string,
          refreshToken: session.refreshToken as string,
          userId: session.userId as string,
        };
        return { ...session };
      }
      case "clear_desktop_session":
        state.uploadSession = null;
        state.session = null;
        state.apiBase = null;
        spent = new Set();
        lineage++;
        return null;
      case "renew_desktop_session":
        return renew(text(name, args, "refreshToken"));
      case "set_upload_session":
        state.uploadSession = {
          apiBase: text(name, args, "apiBase"),
          accessToken: text(name, args, "accessToken"),
          refreshToken: text(name, args, "refreshToken"),
        };
        if (typeof args.userId === "string") state.uploadSession.userId = args.userId;
        return null;
      case "clear_upload_session":
        state.uploadSession = null;
        return null;
      case "get_upload_preferences":
        return { ...state.uploadPreferences };
      case "set_upload_preferences":
        if (typeof args.autoUpload !== "boolean") throw argError(name, "autoUpload", "expected a boolean");
        state.uploadPreferences = { autoUpload: args.autoUpload };
        return { ...state.uploadPreferences };
      case "list_upload_jobs":
        return state.jobs.filter((job) => job.status !== "completed").map((job) => ({ ...job }));
      case "pending_upload_count":
        return state.jobs.filter(
          (job) => job.status !== "completed" && !(job.status === "failed" && Number(job.attempts ?? 0) >= 5),
        ).length;
      case "start_all_ready_uploads_cmd": {
        let started = 0;
        for (const job of state.jobs) {
          if (job.status === "ready") {
            job.status = "pending";
            started++;
          }
        }
        return started;
      }
      case "start_upload_job_cmd":
      case "retry_upload_job": {
        const job = state.jobs.find((j) => j.id === args.jobId);
        if (!job) throw "No such upload job.";
        if (name === "start_upload_job_cmd" && job.status !== "ready") {
          throw "Only ready chunks can be uploaded manually.";
        }
        job.status = "pending";
        job.lastError = null;
        if (name === "retry_upload_job") job.attempts = 0;
        return { ...job };
      }
      case "check_screen_permission":
        return state.screenPermission;
      case "is_native_recording_active":
        return state.recordingActive;
      case "is_leftover_recovery_running":
        return false;
      case "take_recovered_jobs":
        return state.recoveredJobs.splice(0);
      case "native_recording_owner":
        return state.recordingActive ? { userId: state.recordingOwner } : null;
      case "start_native_recording":
        if (state.recordingActive) throw "A recording is already in progress.";
        state.recordingActive = true;
        state.recordingOwner = state.uploadSession?.userId ?? null;
        return "/tmp/quorvel-0-000.mkv";
      case "stop_native_recording":
        if (!state.recordingActive) throw "No recording is in progress.";
        state.recordingActive = false;
        // As the native side, the stop leaves its segments queued for upload, waiting for
        // "Upload now" while auto-upload is off.
        for (let i = 0; i < state.stopSegments; i++) {
          const status = state.uploadPreferences.autoUpload ? "pending" : "ready";
          state.jobs.push({ id: `segment-${i}`, status, percent: 0, createdAt: String(Date.now()) });
        }
        return { fileSizeBytes: 0, mimeType: "video/mp4", segmentsAutoQueued: true, segmentsQueued: state.stopSegments };
      case "open_overlay_windows":
        return null;
    }
    throw `Command ${name} not found`;
  }

  function answer<T>(produce: () => T): Promise<unknown> {
    const latency = options.latencyMs ?? 0;
    return new Promise((resolve, reject) => {
      const run = () => {
        try {
          Promise.resolve(produce()).then(resolve, reject);
        } catch (error) {
          reject(error);
        }
      };
      if (latency > 0) setTimeout(run, latency);
      else queueMicrotask(run);
    });
  }

  const bridge = {
    invoke(name: string, args?: Record<string, unknown>): Promise<unknown> {
      // The real bridge sends JSON text; a copy keeps recorded arguments from changing.
      const copy = args === undefined ? {} : (JSON.parse(JSON.stringify(args)) as Record<string, unknown>);
      calls.push({ name, args: copy });
      const custom = handlers.get(name);
      return answer(() => (custom ? custom(copy) : defaults(name, copy)));
    },
    callback(fn: (event: unknown) => void): number {
      const id = nextCallback++;
      callbacks.set(id, fn);
      return id;
    },
    removeCallback(id: number): void {
      callbacks.delete(id);
    },
  };

  const double: BridgeDouble = {
    calls,
    state,
    on(name, handler) {
      handlers.set(name, handler);
    },
    off(name) {
      handlers.delete(name);
    },
    delayOnce(name, ms) {
      handlers.set(name, (args) => {
        handlers.delete(name);
        return new Promise((resolve) => setTimeout(resolve, ms)).then(() => defaults(name, args));
      });
    },
    callsOf(name) {
      return calls.filter((c) => c.name === name).map((c) => c.args);
    },
    names(ownOnly = false) {
      return calls.map((c) => c.name).filter((n) => !ownOnly || !n.startsWith("shell:"));
    },
    emit: emitEvent,
    renewAsNative() {
      return renew(String(state.session?.refreshToken ?? ""));
    },
    listenerCount(event) {
      let n = 0;
      for (const listen of listens.values()) if (listen.event === event) n++;
      return n;
    },
    uninstall() {
      delete w.__QUORVEL__;
      delete w.__QUORVEL_DOUBLE__;
    },
  };

  w.__QUORVEL__ = bridge;
  w.__QUORVEL_DOUBLE__ = double;
}

/** Installs the double on the current (jsdom) window and gives its controls. */
export function installBridgeDouble(options: BridgeDoubleOptions = {}): BridgeDouble {
  bridgeDoubleScript(options);
  return (window as unknown as { __QUORVEL_DOUBLE__: BridgeDouble }).__QUORVEL_DOUBLE__;
}
