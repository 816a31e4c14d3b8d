#!/usr/bin/env node
// Development back end: the organisation's desktop API under /api/desktop/,
// a Google Drive resumable-upload endpoint, a record of every request and
// fault injection, all on 127.0.0.1. Node.js standard library only.
'use strict';

const http = require('node:http');
const https = require('node:https');
const fs = require('node:fs');
const crypto = require('node:crypto');

const SEED = {
  email: 'worker@example.com',
  password: 'worker-password',
  userId: 'user-0001',
  profileId: 'profile-0001',
  firstName: 'Dev',
  lastName: 'Worker',
  accessToken: 'dev-access-token',
  refreshToken: 'dev-refresh-token',
};

// A second worker of the same organisation, for sign-ins that follow another's.
const SECOND = {
  email: 'second@example.com',
  password: 'second-password',
  userId: 'user-0002',
  profileId: 'profile-0002',
  firstName: 'Second',
  lastName: 'Worker',
};
const WORKERS = [SEED, SECOND];

const JSON_BODY_LIMIT = 16 * 1024 * 1024;

function parseArgs(argv) {
  const out = { port: 3000, host: '127.0.0.1' };
  for (let i = 2; i < argv.length; i++) {
    if (argv[i] === '--port') out.port = Number(argv[++i]);
    else if (argv[i] === '--host') out.host = argv[++i];
    else if (argv[i] === '--tls') out.tls = argv[++i];
  }
  return out;
}

function localDateTime(d) {
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

function defaultAccount() {
  const today = localDateTime(new Date());
  return {
    profile: { id: SEED.profileId, email: SEED.email, firstName: SEED.firstName, lastName: SEED.lastName },
    user: { id: SEED.userId, email: SEED.email },
    drive: { connected: true, googleAccountEmail: 'drive@example.com' },
    recording: {
      allowed: true,
      blockedReason: null,
      message: null,
      quality: 'balanced',
      preset: { width: 1280, height: 720, fps: 5, crf: 28, label: 'Recommended' },
    },
    schedule: { useAgencyTimezone: false, timezone: 'UTC', timezoneLabel: 'UTC' },
    shift: {
      hasShiftToday: true,
      canRecordNow: true,
      activeShift: { id: 'shift-0001', startTime: '00:00', endTime: '23:59', isAnytime: true, hours: 8, breakMinutes: 30 },
      shifts: [{ id: 'shift-0001', startTime: '00:00', endTime: '23:59', isAnytime: true, hours: 8, breakMinutes: 30 }],
      unscheduledAllowed: true,
      today,
    },
    quota: { remainingSeconds: 8 * 3600, allowsOvertime: false },
  };
}

function freshState() {
  return {
    seq: 0,
    nextId: 1,
    requests: [],
    faults: [],
    keepBytes: true,
    strictDrive: false, // Drive sessions refuse every chunk that does not start at their offset
    tokens: {
      access: new Map([[SEED.accessToken, SEED.userId]]),
      refresh: new Map([[SEED.refreshToken, SEED.userId]]),
      // Every access token ever issued, expired ones too: whose a request carried.
      issued: new Map([[SEED.accessToken, SEED.userId]]),
    },
    recordings: new Map(),
    sessions: new Map(), // drive upload sessions by id
    files: new Map(), // finished drive files by id
    account: defaultAccount(),
    preset: {
      quality: 'balanced',
      preset: { width: 1280, height: 720, fps: 5, crf: 28, label: 'Recommended' },
      allowIdleRecording: false,
      version: 1,
    },
    update: { version: '0.2.22', downloadUrl: 'https://example.invalid/quorvel-setup.exe', forceUpdate: false, releaseNotes: '' },
  };
}

let state = freshState();
let baseUrl = '';

function newId(prefix) {
  return `${prefix}-${String(state.nextId++).padStart(4, '0')}`;
}

function issueTokens(userId) {
  const access = `access-${crypto.randomBytes(12).toString('hex')}`;
  const refresh = `refresh-${crypto.randomBytes(12).toString('hex')}`;
  state.tokens.access.set(access, userId);
  state.tokens.refresh.set(refresh, userId);
  state.tokens.issued.set(access, userId);
  return { accessToken: access, refreshToken: refresh, expiresAt: Math.floor(Date.now() / 1000) + 3600 };
}

function send(res, status, body, headers = {}) {
  if (res.destroyed) return;
  // A `loseAnswer` fault: handled in full, then the answer never leaves.
  if (res.loseAnswer) return res.socket && res.socket.destroy();
  let text = '';
  const h = { ...headers };
  if (body !== undefined && body !== null) {
    if (typeof body === 'string' || Buffer.isBuffer(body)) text = body;
    else {
      text = JSON.stringify(body);
      if (!Object.keys(h).some((k) => k.toLowerCase() === 'content-type')) h['Content-Type'] = 'application/json';
    }
  }
  h['Content-Length'] = Buffer.byteLength(text);
  res.writeHead(status, h);
  res.end(text);
}

// ---------------------------------------------------------------- faults

// Requests a `hold` fault keeps waiting, each as the step that handles it.
// They outlive a reset: what a client sent stays sent.
const held = [];

function matchFault(method, path) {
  for (const f of state.faults) {
    if (f.remaining === 0) continue;
    if (f.method && f.method.toUpperCase() !== method) continue;
    const p = f.path;
    const hit = p.endsWith('*') ? path.startsWith(p.slice(0, -1)) : path === p;
    if (!hit) continue;
    if (f.skip > 0) {
      f.skip--;
      continue;
    }
    if (f.remaining > 0) f.remaining--;
    f.hits++;
    return f;
  }
  return null;
}

// ---------------------------------------------------------------- desktop API

function bearerToken(req) {
  const m = /^Bearer (.+)$/.exec(req.headers['authorization'] || '');
  return m ? m[1] : null;
}

function bearerUser(req) {
  const token = bearerToken(req);
  return (token && state.tokens.access.get(token)) || null;
}

// The account as its own worker sees it: the shared account with that
// worker's profile and user.
function accountOf(userId) {
  const w = WORKERS.find((x) => x.userId === userId) || SEED;
  if (w === SEED) return state.account;
  return {
    ...state.account,
    profile: { id: w.profileId, email: w.email, firstName: w.firstName, lastName: w.lastName },
    user: { id: w.userId, email: w.email },
  };
}

function recordingView(r) {
  return { id: r.id, shiftId: r.shiftId, status: r.status, driveFileId: r.driveFileId };
}

function newRecording(fields) {
  const r = {
    id: newId('rec'),
    desktopJobId: null,
    title: null,
    shiftId: null,
    startedAt: null,
    endedAt: null,
    durationSeconds: null,
    fileSizeBytes: null,
    segmentIndex: null,
    sessionRecordingId: null,
    status: 'registered',
    driveFileId: null,
    uploadSessions: [],
    staged: 0,
    finalized: null,
    ...fields,
  };
  state.recordings.set(r.id, r);
  return r;
}

// The record a create or segment registration made for this job, if any:
// what a repeated registration is answered with, unchanged.
function recordingOfJob(desktopJobId) {
  if (typeof desktopJobId !== 'string' || desktopJobId === '') return null;
  for (const r of state.recordings.values()) if (r.desktopJobId === desktopJobId) return r;
  return null;
}

function handleDesktop(req, res, sub, query, json) {
  const method = req.method;
  // Unauthenticated routes.
  if (method === 'POST' && sub === 'auth/login') {
    const body = json || {};
    const w = WORKERS.find((x) => body.email === x.email && body.password === x.password);
    if (w) {
      const t = issueTokens(w.userId);
      const a = accountOf(w.userId);
      return send(res, 200, { ...t, user: { id: w.userId, email: a.user.email }, profile: { ...a.profile } });
    }
    return send(res, 401, { error: 'Invalid email or password.' });
  }
  if (method === 'POST' && sub === 'auth/refresh') {
    const token = json && json.refreshToken;
    const userId = typeof token === 'string' ? state.tokens.refresh.get(token) : undefined;
    if (!userId) return send(res, 401, { error: 'Invalid refresh token' });
    state.tokens.refresh.delete(token);
    return send(res, 200, issueTokens(userId));
  }
  if (method === 'GET' && sub === 'update') {
    return send(res, 200, state.update);
  }

  const user = bearerUser(req);
  if (!user) return send(res, 401, { error: 'Unauthorized' });

  if (method === 'GET' && sub === 'me') return send(res, 200, accountOf(user));
  if (method === 'GET' && sub === 'recording-preset') return send(res, 200, state.preset);

  if (method === 'POST' && sub === 'recordings/session-start') {
    const body = json || {};
    const r = newRecording({ shiftId: body.shiftId ?? null, startedAt: body.startedAt ?? null, status: 'session-open' });
    return send(res, 200, { recording: { id: r.id, shiftId: r.shiftId }, maxRecordSeconds: 8 * 3600, quota: state.account.quota });
  }
  if (method === 'POST' && sub === 'recordings/session-end') {
    const body = json || {};
    const r = state.recordings.get(body.recordingId);
    if (r) r.sessionEnd = body.mode ?? null;
    return send(res, 200, { ok: true });
  }
  if (method === 'POST' && sub === 'recordings') {
    const b = json || {};
    // A job registered again (its first answer lost) gets the record made first.
    const known = recordingOfJob(b.desktopJobId);
    if (known) return send(res, 200, { recording: recordingView(known) });
    const r = newRecording({
      desktopJobId: b.desktopJobId, title: b.title, shiftId: b.shiftId ?? null, startedAt: b.startedAt,
      endedAt: b.endedAt, durationSeconds: b.durationSeconds, fileSizeBytes: b.fileSizeBytes,
    });
    return send(res, 200, { recording: recordingView(r) });
  }
  if (method === 'POST' && sub === 'recordings/register-segment') {
    const b = json || {};
    const known = recordingOfJob(b.desktopJobId);
    if (known) return send(res, 200, { recording: recordingView(known) });
    let r = null;
    // Segment 0 joins the recording session the page opened.
    if (b.segmentIndex === 0 && typeof b.sessionRecordingId === 'string') r = state.recordings.get(b.sessionRecordingId) || null;
    if (!r) r = newRecording({});
    Object.assign(r, {
      desktopJobId: b.desktopJobId, shiftId: b.shiftId ?? null, startedAt: b.startedAt, endedAt: b.endedAt,
      durationSeconds: b.durationSeconds, fileSizeBytes: b.fileSizeBytes, segmentIndex: b.segmentIndex,
      sessionRecordingId: b.sessionRecordingId ?? null,
    });
    if (r.status === 'session-open') r.status = 'registered';
    return send(res, 200, { recording: recordingView(r) });
  }
  const m = /^recordings\/([^/]+)\/(stage|verify-upload|upload-session|finalize)$/.exec(sub);
  if (m) {
    const r = state.recordings.get(decodeURIComponent(m[1]));
    if (!r) return send(res, 404, { error: 'Recording not found' });
    const b = json || {};
    switch (`${method} ${m[2]}`) {
      case 'POST stage':
        r.staged++;
        r.durationSeconds = b.durationSeconds;
        r.endedAt = b.endedAt;
        r.fileSizeBytes = b.fileSizeBytes;
        return send(res, 200, { ok: true });
      case 'GET verify-upload': {
        if (r.finalized) return send(res, 200, { needsUpload: false, needsFinalize: false, driveFileId: r.driveFileId });
        if (r.driveFileId) return send(res, 200, { needsUpload: false, needsFinalize: true, driveFileId: r.driveFileId });
        return send(res, 200, { needsUpload: true, needsFinalize: true });
      }
      case 'POST upload-session': {
        const s = newDriveSession({ fileName: b.fileName, fileSize: b.fileSize, mimeType: b.mimeType, recordingId: r.id });
        r.uploadSessions.push(s.id);
        return send(res, 200, { uploadUrl: s.url });
      }
      case 'POST finalize':
        r.finalized = { driveFileId: b.driveFileId, durationSeconds: b.durationSeconds, fileSizeBytes: b.fileSizeBytes };
        r.driveFileId = b.driveFileId;
        r.status = 'finalized';
        return send(res, 200, { ok: true });
      default:
        break;
    }
  }
  return send(res, 404, { error: `No route ${method} /api/desktop/${sub}` });
}

// ---------------------------------------------------------------- Drive

function newDriveSession({ fileName = null, fileSize = null, mimeType = null, recordingId = null }) {
  const id = newId('drv');
  const s = {
    id, url: `${baseUrl}/upload/drive/${id}`, fileName, fileSize, mimeType, recordingId,
    total: null, received: 0, buffer: null, hash: null, expired: 0, fileId: null, repeatAnswered: false,
  };
  state.sessions.set(id, s);
  return s;
}

function rangeHeaders(s) {
  return s.received > 0 ? { Range: `bytes=0-${s.received - 1}` } : {};
}

function finishDrive(s) {
  const fileId = `file-${s.id}`;
  const file = {
    id: fileId, name: s.fileName, mimeType: s.mimeType, size: s.received, sessionId: s.id,
    recordingId: s.recordingId, bytes: s.buffer ? s.buffer.subarray(0, s.received) : null,
  };
  state.files.set(fileId, file);
  s.fileId = fileId;
  const r = s.recordingId && state.recordings.get(s.recordingId);
  if (r) r.driveFileId = fileId;
  return { id: fileId, name: s.fileName, mimeType: s.mimeType, size: String(s.received) };
}

// An answer with a long body, streamed so that the server never holds it:
// `prefix`, then `count` filler bytes, then `suffix`. A client that stops
// reading ends it.
function sendLongBody(res, status, { prefix = '', count = 0, suffix = '' }, headers = {}) {
  if (res.destroyed) return;
  const head = Buffer.from(prefix);
  const tail = Buffer.from(suffix);
  res.writeHead(status, { ...headers, 'Content-Length': head.length + count + tail.length });
  const filler = Buffer.alloc(Math.min(count, 1 << 20), 'x');
  let left = count;
  res.write(head);
  const more = () => {
    while (left > 0 && !res.destroyed) {
      const piece = left >= filler.length ? filler : filler.subarray(0, left);
      left -= piece.length;
      if (!res.write(piece)) return res.once('drain', more);
    }
    if (!res.destroyed) res.end(tail);
  };
  res.on('error', () => {});
  more();
}

// Streams a PUT body into the session. `fault` may carry dropAfterBytes,
// dropAfterTaking, holdBytes, holdCycle, holdShortBy or refuseRepeats.
function handleDrivePut(req, res, s, fault, rec) {
  const cr = req.headers['content-range'];
  let start = 0;
  let end = null;
  let total = null;
  let statusOnly = false;
  if (cr !== undefined) {
    let mm = /^bytes (\d+)-(\d+)\/(\d+)$/.exec(cr);
    if (mm) {
      start = Number(mm[1]);
      end = Number(mm[2]);
      total = Number(mm[3]);
    } else if ((mm = /^bytes \*\/(\d+|\*)$/.exec(cr))) {
      statusOnly = true;
      total = mm[1] === '*' ? null : Number(mm[1]);
    } else {
      req.resume();
      return send(res, 400, { error: `Bad Content-Range: ${cr}` });
    }
  }
  const declared = Number(req.headers['content-length'] || 0);
  if (total === null && !statusOnly) total = declared; // one request holds the whole file
  if (total !== null) {
    if (s.total === null) s.total = total;
    else if (s.total !== total) {
      req.resume();
      return send(res, 400, { error: 'Total size changed within the session' });
    }
  }
  if (s.buffer === null && s.total !== null && state.keepBytes) s.buffer = Buffer.alloc(s.total);
  if (end !== null && (end < start || end >= s.total || end - start + 1 !== declared)) {
    req.resume();
    return send(res, 400, { error: 'Content-Range does not match the body' });
  }
  // A chunk that starts past what is held is not taken.
  const gap = start > s.received;
  // A strict session takes no chunk that repeats bytes it holds.
  const repeat = Boolean(fault && fault.refuseRepeats) && !statusOnly && start < s.received;
  // In strict mode a chunk is taken at the session's offset only; anything
  // else is refused outright, without a Range to go on from.
  if (state.strictDrive && !statusOnly && cr !== undefined && start !== s.received) {
    req.resume();
    req.on('end', () => send(res, 400, { error: `Chunk at ${start} is not at the session's offset ${s.received}` }));
    return;
  }
  let pos = start;
  let got = 0;
  const dropAt = fault && Number.isInteger(fault.dropAfterBytes) ? fault.dropAfterBytes : -1;
  if (dropAt === 0) return req.socket.destroy();
  req.on('data', (chunk) => {
    if (dropAt >= 0 && got + chunk.length >= dropAt) {
      got = dropAt;
      req.socket.destroy();
      return;
    }
    got += chunk.length;
    if (!gap && !repeat && s.buffer) chunk.copy(s.buffer, pos);
    pos += chunk.length;
  });
  req.on('end', () => {
    rec.bodyLength = got;
    // A body shorter than the drop point (a status query has none) is dropped at its end.
    if (dropAt >= 0) return req.socket.destroy();
    if (fault && fault.dropResponse) return req.socket.destroy();
    if (repeat) {
      // Told where the session stands once; a client that repeats again is refused.
      if (s.repeatAnswered) return send(res, 400, { error: `Chunk at ${start} repeats bytes 0-${s.received - 1}` });
      s.repeatAnswered = true;
      return send(res, 308, '', rangeHeaders(s));
    }
    if (!statusOnly) s.repeatAnswered = false;
    if (!statusOnly && !gap) s.received = Math.max(s.received, start + got);
    if (fault && Number.isInteger(fault.holdBytes)) s.received = Math.min(s.received, fault.holdBytes);
    if (fault && Number.isInteger(fault.holdShortBy)) s.received = Math.max(0, s.received - fault.holdShortBy);
    if (fault && Array.isArray(fault.holdCycle) && fault.holdCycle.length > 0) {
      // Each answer drops back to the next count of the list, in turn.
      fault.cycled = fault.cycled ?? 0;
      s.received = Math.min(s.received, fault.holdCycle[fault.cycled++ % fault.holdCycle.length]);
    }
    // The chunk is taken, its answer lost.
    if (fault && fault.dropAfterTaking && !statusOnly) return req.socket.destroy();
    if (s.total !== null && s.received >= s.total && s.total > 0) return send(res, 200, finishDrive(s));
    if (s.total === 0 && !statusOnly) return send(res, 200, finishDrive(s));
    return send(res, 308, '', rangeHeaders(s));
  });
}

// ---------------------------------------------------------------- control

function fileView(f) {
  const { bytes, ...rest } = f;
  return rest;
}

function sessionView(s) {
  const { buffer, ...rest } = s;
  return rest;
}

function handleControl(req, res, path, json) {
  const method = req.method;
  const sub = path.slice('/__control/'.length);
  // How scripts/run tells this server from another program on its port.
  if (method === 'GET' && sub === 'identity') return send(res, 200, { name: 'quorvel-dev-backend' });
  if (method === 'GET' && sub === 'requests') return send(res, 200, state.requests);
  if (method === 'DELETE' && sub === 'requests') {
    state.requests = [];
    return send(res, 200, { ok: true });
  }
  if (method === 'POST' && sub === 'reset') {
    state = freshState();
    return send(res, 200, { ok: true });
  }
  if (method === 'POST' && sub === 'faults') {
    const list = Array.isArray(json) ? json : [json];
    for (const f of list) {
      if (!f || typeof f.path !== 'string') return send(res, 400, { error: 'fault needs a path' });
      state.faults.push({ method: null, times: 1, skip: 0, ...f, remaining: f.times ?? 1, hits: 0 });
    }
    return send(res, 200, { ok: true, faults: state.faults.length });
  }
  if (method === 'GET' && sub === 'faults') return send(res, 200, state.faults);
  if (method === 'GET' && sub === 'held') return send(res, 200, { held: held.length });
  if (method === 'POST' && sub === 'release') {
    // Spends every hold, then lets the held requests on in arrival order.
    for (const f of state.faults) if (f.hold === true) f.remaining = 0;
    const waiting = held.splice(0);
    for (const proceed of waiting) proceed();
    return send(res, 200, { released: waiting.length });
  }
  if (method === 'DELETE' && sub === 'faults') {
    state.faults = [];
    return send(res, 200, { ok: true });
  }
  if (method === 'POST' && sub === 'tokens/expire') {
    state.tokens.access.clear();
    return send(res, 200, { ok: true });
  }
  if (method === 'POST' && sub === 'tokens/revoke-refresh') {
    state.tokens.refresh.clear();
    return send(res, 200, { ok: true });
  }
  if (method === 'GET' && sub === 'tokens') {
    return send(res, 200, {
      access: [...state.tokens.access.keys()],
      refresh: [...state.tokens.refresh.keys()],
      // Every access token ever issued, with its worker.
      issued: Object.fromEntries(state.tokens.issued),
    });
  }
  if (method === 'POST' && sub === 'config') {
    if (json && typeof json.keepBytes === 'boolean') state.keepBytes = json.keepBytes;
    if (json && typeof json.strictDrive === 'boolean') state.strictDrive = json.strictDrive;
    return send(res, 200, { keepBytes: state.keepBytes, strictDrive: state.strictDrive });
  }
  if (method === 'POST' && sub === 'account') {
    state.account = { ...state.account, ...(json || {}) };
    return send(res, 200, state.account);
  }
  if (method === 'POST' && sub === 'recording-preset') {
    state.preset = { ...state.preset, ...(json || {}) };
    return send(res, 200, state.preset);
  }
  if (method === 'POST' && sub === 'update') {
    state.update = json || {};
    return send(res, 200, state.update);
  }
  if (method === 'GET' && sub === 'recordings') return send(res, 200, [...state.recordings.values()]);
  if (method === 'POST' && sub === 'recordings') {
    const r = newRecording(json || {});
    return send(res, 200, r);
  }
  let m = /^recordings\/([^/]+)$/.exec(sub);
  if (m && (method === 'GET' || method === 'POST')) {
    const r = state.recordings.get(decodeURIComponent(m[1]));
    if (!r) return send(res, 404, { error: 'Recording not found' });
    if (method === 'POST') Object.assign(r, json || {});
    return send(res, 200, r);
  }
  if (method === 'POST' && sub === 'drive-sessions') {
    const s = newDriveSession(json || {});
    return send(res, 200, { id: s.id, uploadUrl: s.url });
  }
  if (method === 'GET' && sub === 'drive-sessions') return send(res, 200, [...state.sessions.values()].map(sessionView));
  m = /^drive-sessions\/([^/]+)(\/expire)?$/.exec(sub);
  if (m) {
    const s = state.sessions.get(m[1]);
    if (!s) return send(res, 404, { error: 'No such upload session' });
    if (m[2] && method === 'POST') {
      s.expired = (json && json.status) || 404;
      return send(res, 200, sessionView(s));
    }
    if (!m[2] && method === 'GET') return send(res, 200, sessionView(s));
  }
  if (method === 'GET' && sub === 'files') return send(res, 200, [...state.files.values()].map(fileView));
  m = /^files\/([^/]+)(\/meta)?$/.exec(sub);
  if (m && method === 'GET') {
    const f = state.files.get(m[1]);
    if (!f) return send(res, 404, { error: 'No such file' });
    if (m[2]) return send(res, 200, fileView(f));
    if (!f.bytes) return send(res, 409, { error: 'Bytes were not kept (keepBytes false)' });
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': f.bytes.length });
    return res.end(f.bytes);
  }
  return send(res, 404, { error: `No control route ${method} ${path}` });
}

// ---------------------------------------------------------------- server

function applyAnswerFault(res, fault) {
  let body = fault.body;
  // Raw bytes, for answers that are not UTF-8.
  if (typeof fault.bodyHex === 'string') body = Buffer.from(fault.bodyHex, 'hex');
  if (body === undefined) body = '';
  if (Number.isInteger(fault.bodyBytes))
    return sendLongBody(res, fault.status, { prefix: fault.bodyPrefix, count: fault.bodyBytes, suffix: fault.bodySuffix }, fault.headers || {});
  send(res, fault.status, body, fault.headers || {});
}

// The page calls from its own origin (quorvel://localhost, or a test page).
const CORS_HEADERS = {
  'Access-Control-Allow-Origin': '*',
  'Access-Control-Allow-Methods': 'GET, POST, PUT, DELETE, OPTIONS',
  'Access-Control-Allow-Headers':
    'Authorization, Content-Type, Content-Range, X-Client-Local-Date, X-Client-Local-Minutes, X-Client-Timezone-Offset',
  'Access-Control-Expose-Headers': 'Range',
  'Access-Control-Max-Age': '600',
};

function handle(req, res) {
  for (const [k, v] of Object.entries(CORS_HEADERS)) res.setHeader(k, v);
  if (req.method === 'OPTIONS') {
    // Preflights are neither recorded nor subject to faults.
    req.resume();
    res.writeHead(204, { 'Content-Length': 0 });
    return res.end();
  }
  const url = new URL(req.url, 'http://127.0.0.1');
  const path = url.pathname;
  const isControl = path.startsWith('/__control/');
  const driveMatch = /^\/upload\/drive\/([^/]+)$/.exec(path);
  const fault = isControl ? null : matchFault(req.method, path);

  const rec = {
    seq: ++state.seq,
    time: Date.now(),
    method: req.method,
    path,
    query: url.search,
    headers: req.headers,
    rawHeaders: req.rawHeaders,
    body: null,
    bodyLength: 0,
    fault: fault ? fault.id ?? fault.hits : null,
    // The worker whose access token the request carried, valid or not.
    userId: (bearerToken(req) && state.tokens.issued.get(bearerToken(req))) || null,
  };
  if (!isControl) state.requests.push(rec);

  const proceed = () => {
    if (driveMatch && !isControl) {
      const s = state.sessions.get(driveMatch[1]);
      if (!s) {
        req.resume();
        return send(res, 404, { error: 'Upload session not found' });
      }
      if (fault && fault.status) {
        req.resume();
        req.on('end', () => applyAnswerFault(res, fault));
        return;
      }
      if (fault && fault.expireSession) s.expired = fault.expireSession;
      if (s.expired) {
        req.resume();
        req.on('end', () => send(res, s.expired, { error: 'Upload session expired' }));
        return;
      }
      if (req.method !== 'PUT') {
        req.resume();
        return send(res, 405, { error: 'PUT only' });
      }
      return handleDrivePut(req, res, s, fault, rec);
    }
    const chunks = [];
    let size = 0;
    const dropAt = fault && Number.isInteger(fault.dropAfterBytes) ? fault.dropAfterBytes : -1;
    if (dropAt === 0) return req.socket.destroy();
    req.on('data', (c) => {
      if (dropAt >= 0 && size + c.length >= dropAt) {
        req.socket.destroy();
        return;
      }
      size += c.length;
      if (size <= JSON_BODY_LIMIT) chunks.push(c);
    });
    req.on('end', () => {
      if (dropAt >= 0) return;
      const text = Buffer.concat(chunks).toString('utf8');
      rec.body = text;
      rec.bodyLength = size;
      if (fault && fault.dropResponse) return req.socket.destroy();
      if (fault && fault.loseAnswer) res.loseAnswer = true;
      const answer = () => {
        if (fault && fault.status) return applyAnswerFault(res, fault);
        let json = null;
        if (text.length > 0) {
          try {
            json = JSON.parse(text);
          } catch {
            if (isControl) return send(res, 400, { error: 'Body is not JSON' });
          }
        }
        try {
          if (isControl) return handleControl(req, res, path, json);
          if (path.startsWith('/api/desktop/')) return handleDesktop(req, res, path.slice('/api/desktop/'.length), url.searchParams, json);
          return send(res, 404, { error: `No route ${req.method} ${path}` });
        } catch (e) {
          return send(res, 500, { error: String(e && e.stack || e) });
        }
      };
      // A held API request has been taken whole: a client that gives up
      // meanwhile does not stop it, as at a back end that is slow to answer.
      if (fault && fault.hold === true) held.push(answer);
      else answer();
    });
  };

  if (fault && fault.hold === true && driveMatch) held.push(proceed);
  else if (fault && Number.isInteger(fault.stallMs) && fault.stallMs > 0) setTimeout(proceed, fault.stallMs);
  else if (fault && fault.stall === true) {
    // Never answers; the connection closes when the client gives up.
    req.resume();
  } else proceed();
}

function main() {
  const args = parseArgs(process.argv);
  // --tls DIR: HTTPS with DIR's server.pem and server-key.pem.
  const server = args.tls
    ? https.createServer(
        {
          cert: fs.readFileSync(`${args.tls}/server.pem`),
          key: fs.readFileSync(`${args.tls}/server-key.pem`),
        },
        handle,
      )
    : http.createServer(handle);
  server.keepAliveTimeout = 60000;
  server.headersTimeout = 0;
  server.requestTimeout = 0;
  server.listen(args.port, args.host, () => {
    const { address, port } = server.address();
    baseUrl = `${args.tls ? 'https' : 'http'}://${address}:${port}`;
    process.stdout.write(`listening ${address}:${port}\n`);
  });
  const stop = () => server.close(() => process.exit(0));
  process.on('SIGTERM', () => {
    stop();
    setTimeout(() => process.exit(0), 500).unref();
  });
  process.on('SIGINT', () => process.exit(0));
}

main();
