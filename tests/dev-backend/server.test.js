// node --test tests/dev-backend/server.test.js
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const path = require('node:path');

async function startServer() {
  const child = spawn(process.execPath, [path.join(__dirname, 'server.js'), '--port', '0'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const line = await new Promise((resolve, reject) => {
    let buf = '';
    child.stdout.on('data', (d) => {
      buf += d;
      const nl = buf.indexOf('\n');
      if (nl >= 0) resolve(buf.slice(0, nl));
    });
    child.on('exit', () => reject(new Error('server exited')));
  });
  const m = /^listening 127\.0\.0\.1:(\d+)$/.exec(line);
  assert.ok(m, line);
  return { child, base: `http://127.0.0.1:${m[1]}` };
}

test('development back end', async (t) => {
  const { child, base } = await startServer();
  t.after(() => child.kill('SIGTERM'));
  const call = async (method, p, body, headers = {}) => {
    const res = await fetch(base + p, {
      method,
      headers: { 'Content-Type': 'application/json', ...headers },
      body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
    });
    const text = await res.text();
    let json = null;
    try {
      json = JSON.parse(text);
    } catch {}
    return { status: res.status, headers: res.headers, text, json };
  };
  const auth = (token) => ({ Authorization: `Bearer ${token}` });

  await t.test('page sign-in, renewal and account', async () => {
    const bad = await call('POST', '/api/desktop/auth/login', { email: 'worker@example.com', password: 'x' });
    assert.equal(bad.status, 401);
    assert.equal(bad.json.error, 'Invalid email or password.');
    const login = await call('POST', '/api/desktop/auth/login', { email: 'worker@example.com', password: 'worker-password' });
    assert.equal(login.status, 200);
    assert.equal(login.json.user.id, 'user-0001');
    assert.equal(login.json.profile.id, 'profile-0001');
    const me = await call('GET', '/api/desktop/me', undefined, auth(login.json.accessToken));
    assert.equal(me.status, 200);
    for (const k of ['profile', 'user', 'drive', 'recording', 'shift']) assert.ok(me.json[k], k);
    assert.ok(Array.isArray(me.json.shift.shifts));
    assert.equal((await call('GET', '/api/desktop/me', undefined, auth('nope'))).status, 401);
    const renewed = await call('POST', '/api/desktop/auth/refresh', { refreshToken: login.json.refreshToken });
    assert.equal(renewed.status, 200);
    assert.notEqual(renewed.json.accessToken, login.json.accessToken);
    // A refresh token is used up by its refresh.
    assert.equal((await call('POST', '/api/desktop/auth/refresh', { refreshToken: login.json.refreshToken })).status, 401);
    const preset = await call('GET', '/api/desktop/recording-preset', undefined, auth(renewed.json.accessToken));
    assert.deepEqual(Object.keys(preset.json).sort(), ['allowIdleRecording', 'preset', 'quality', 'version']);
    const update = await call('GET', '/api/desktop/update?platform=windows');
    assert.equal(update.status, 200);
    assert.equal(typeof update.json.version, 'string');
  });

  await t.test('a second worker: its own account, and whose token each request carried', async () => {
    await call('POST', '/__control/reset', {});
    const login = await call('POST', '/api/desktop/auth/login', { email: 'second@example.com', password: 'second-password' });
    assert.equal(login.status, 200);
    assert.equal(login.json.user.id, 'user-0002');
    const me = await call('GET', '/api/desktop/me', undefined, auth(login.json.accessToken));
    assert.equal(me.json.profile.email, 'second@example.com');
    assert.equal(me.json.user.id, 'user-0002');
    assert.equal((await call('GET', '/api/desktop/me', undefined, auth('dev-access-token'))).json.user.id, 'user-0001');
    await call('POST', '/__control/tokens/expire', {});
    assert.equal((await call('GET', '/api/desktop/me', undefined, auth(login.json.accessToken))).status, 401);
    const seen = (await call('GET', '/__control/requests')).json.filter((r) => r.path === '/api/desktop/me');
    assert.deepEqual(seen.map((r) => r.userId), ['user-0002', 'user-0001', 'user-0002']);
    const tokens = (await call('GET', '/__control/tokens')).json;
    assert.equal(tokens.issued[login.json.accessToken], 'user-0002');
    await call('POST', '/__control/reset', {});
  });

  await t.test('recording session and segment registration', async () => {
    const start = await call('POST', '/api/desktop/recordings/session-start', { shiftId: 's1', startedAt: '2025-01-05T09:00:00' }, auth('dev-access-token'));
    assert.equal(start.status, 200);
    const id = start.json.recording.id;
    assert.equal(start.json.recording.shiftId, 's1');
    const seg = await call('POST', '/api/desktop/recordings/register-segment', { desktopJobId: 'j0', segmentIndex: 0, sessionRecordingId: id }, auth('dev-access-token'));
    assert.equal(seg.json.recording.id, id);
    const end = await call('POST', '/api/desktop/recordings/session-end', { recordingId: id, mode: 'release' }, auth('dev-access-token'));
    assert.equal(end.status, 200);
  });

  await t.test('a job registered again is answered with the record made first', async () => {
    await call('POST', '/__control/reset', {});
    const post = (p, body) => call('POST', `/api/desktop/${p}`, body, auth('dev-access-token'));
    const session = (await post('recordings/session-start', { shiftId: 's1' })).json.recording.id;
    const first = {
      recordings: { desktopJobId: 'whole', durationSeconds: 60, title: 'first' },
      'recordings/register-segment': { desktopJobId: 'seg', segmentIndex: 1, durationSeconds: 60 },
    };
    const repeat = {
      recordings: { desktopJobId: 'whole', durationSeconds: 99, title: 'second' },
      // Even a repeat naming the session is the job's own record.
      'recordings/register-segment': { desktopJobId: 'seg', segmentIndex: 0, sessionRecordingId: session, durationSeconds: 99 },
    };
    for (const route of Object.keys(first)) {
      const a = await post(route, first[route]);
      const b = await post(route, repeat[route]);
      assert.equal(a.status, 200, route);
      assert.equal(b.status, 200, route);
      assert.deepEqual(b.json, a.json, route);
      const stored = (await call('GET', `/__control/recordings/${a.json.recording.id}`)).json;
      assert.equal(stored.durationSeconds, 60, route);
    }
    const all = (await call('GET', '/__control/recordings')).json;
    assert.equal(all.length, 3);
    assert.equal(all.find((r) => r.id === session).desktopJobId, null);
    // Another job still gets a record of its own.
    const other = await post('recordings', { desktopJobId: 'whole-2' });
    assert.notEqual(other.json.recording.id, (await post('recordings', { desktopJobId: 'whole' })).json.recording.id);
  });

  await t.test('faults: status, skip, times, expiring tokens', async () => {
    await call('POST', '/__control/reset', {});
    await call('POST', '/__control/faults', { path: '/api/desktop/recordings/session-start', skip: 1, times: 2, status: 409, body: { error: 'Session busy' } });
    const codes = [];
    for (let i = 0; i < 4; i++) codes.push((await call('POST', '/api/desktop/recordings/session-start', {}, auth('dev-access-token'))).status);
    assert.deepEqual(codes, [200, 409, 409, 200]);
    await call('POST', '/__control/tokens/expire', {});
    assert.equal((await call('GET', '/api/desktop/me', undefined, auth('dev-access-token'))).status, 401);
    const renewed = await call('POST', '/api/desktop/auth/refresh', { refreshToken: 'dev-refresh-token' });
    assert.equal((await call('GET', '/api/desktop/me', undefined, auth(renewed.json.accessToken))).status, 200);
    // An answer of raw bytes that are not UTF-8.
    await call('POST', '/__control/faults', { path: '/api/desktop/me', status: 200, bodyHex: Buffer.from('{"id":"caf\xe9"}', 'latin1').toString('hex') });
    const raw = await fetch(base + '/api/desktop/me', { headers: auth(renewed.json.accessToken) });
    assert.deepEqual(Buffer.from(await raw.arrayBuffer()), Buffer.from('{"id":"caf\xe9"}', 'latin1'));
    const log = (await call('GET', '/__control/requests')).json;
    assert.equal(log.length, 8);
    assert.equal(log[0].body, '{}');
    assert.equal(log[0].headers.authorization, 'Bearer dev-access-token');
  });

  await t.test('a stalled refresh is never answered and spends nothing', async () => {
    await call('POST', '/__control/reset', {});
    await call('POST', '/__control/faults', { path: '/api/desktop/auth/refresh', stall: true });
    const gaveUp = new AbortController();
    let answered = false;
    const stalled = fetch(base + '/api/desktop/auth/refresh', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ refreshToken: 'dev-refresh-token' }),
      signal: gaveUp.signal,
    }).then(() => (answered = true), () => undefined);
    // Wait until the back end holds it, then renew with the same token: still redeemable.
    while (!(await call('GET', '/__control/requests')).json.some((r) => r.path === '/api/desktop/auth/refresh')) {
      await new Promise((resolve) => setImmediate(resolve));
    }
    const next = await call('POST', '/api/desktop/auth/refresh', { refreshToken: 'dev-refresh-token' });
    assert.equal(next.status, 200);
    assert.equal(answered, false);
    gaveUp.abort();
    await stalled;
    assert.equal(answered, false);
  });

  await t.test('Drive resumable upload with a short Range', async () => {
    await call('POST', '/__control/reset', {});
    const rec = await call('POST', '/api/desktop/recordings', { desktopJobId: 'j' }, auth('dev-access-token'));
    const sess = await call('POST', `/api/desktop/recordings/${rec.json.recording.id}/upload-session`, { fileName: 'f.mp4', fileSize: 10, mimeType: 'video/mp4' }, auth('dev-access-token'));
    const url = sess.json.uploadUrl;
    assert.ok(url.startsWith(base + '/upload/drive/'));
    const bytes = Buffer.from('0123456789');
    await call('POST', '/__control/faults', { path: '/upload/drive/*', holdShortBy: 2 });
    const put = (from, to) => fetch(url, { method: 'PUT', headers: { 'Content-Range': `bytes ${from}-${to}/10` }, body: bytes.subarray(from, to + 1) });
    let r = await put(0, 5);
    assert.equal(r.status, 308);
    assert.equal(r.headers.get('range'), 'bytes=0-3');
    r = await put(4, 9);
    assert.equal(r.status, 200);
    const file = await r.json();
    const stored = Buffer.from(await (await fetch(`${base}/__control/files/${file.id}`)).arrayBuffer());
    assert.deepEqual(stored, bytes);
    const verify = await call('GET', `/api/desktop/recordings/${rec.json.recording.id}/verify-upload`, undefined, auth('dev-access-token'));
    assert.deepEqual(verify.json, { needsUpload: false, needsFinalize: true, driveFileId: file.id });
    // An expired session answers its status from then on.
    await call('POST', `/__control/drive-sessions/${url.split('/').pop()}/expire`, { status: 410 });
    assert.equal((await put(0, 9)).status, 410);
  });

  await t.test('Drive session that refuses repeated bytes', async () => {
    await call('POST', '/__control/reset', {});
    const url = (await call('POST', '/__control/drive-sessions', {})).json.uploadUrl;
    const bytes = Buffer.from('0123456789');
    const put = (from, to) => fetch(url, { method: 'PUT', headers: { 'Content-Range': `bytes ${from}-${to}/10` }, body: bytes.subarray(from, to + 1) });
    assert.equal((await put(0, 5)).status, 308);
    await call('POST', '/__control/faults', { path: '/upload/drive/*', refuseRepeats: true, times: -1 });
    let r = await put(0, 3);
    assert.equal(r.status, 308);
    assert.equal(r.headers.get('range'), 'bytes=0-5');
    assert.equal((await put(2, 7)).status, 400);
    r = await put(6, 9);
    assert.equal(r.status, 200);
    const file = await r.json();
    const stored = Buffer.from(await (await fetch(`${base}/__control/files/${file.id}`)).arrayBuffer());
    assert.deepEqual(stored, bytes);
  });

  await t.test('strict Drive takes chunks at its offset only, and tells it when asked', async () => {
    await call('POST', '/__control/reset', {});
    assert.equal((await call('POST', '/__control/config', { strictDrive: true })).json.strictDrive, true);
    const url = (await call('POST', '/__control/drive-sessions', {})).json.uploadUrl;
    const bytes = Buffer.from('0123456789');
    const put = (from, to) => fetch(url, { method: 'PUT', headers: { 'Content-Range': `bytes ${from}-${to}/10` }, body: bytes.subarray(from, to + 1) });
    const status = () => fetch(url, { method: 'PUT', headers: { 'Content-Range': 'bytes */10' } });
    let r = await status();
    assert.equal(r.status, 308);
    assert.equal(r.headers.get('range'), null);
    assert.equal((await put(0, 5)).status, 308);
    for (const [from, to] of [[0, 3], [4, 9], [7, 9]]) {
      r = await put(from, to);
      assert.equal(r.status, 400, `${from}-${to}`);
      assert.equal(r.headers.get('range'), null);
    }
    r = await status();
    assert.equal(r.status, 308);
    assert.equal(r.headers.get('range'), 'bytes=0-5');
    assert.equal((await put(6, 9)).status, 200);
    assert.equal((await status()).status, 200);
    await call('POST', '/__control/reset', {});
    assert.equal((await call('POST', '/__control/config', {})).json.strictDrive, false);
  });

  await t.test('Drive that drops back, loses the answer to a taken chunk, or answers a long body', async () => {
    await call('POST', '/__control/reset', {});
    const url = (await call('POST', '/__control/drive-sessions', {})).json.uploadUrl;
    const bytes = Buffer.from('0123456789');
    const put = (from, to) => fetch(url, { method: 'PUT', headers: { 'Content-Range': `bytes ${from}-${to}/10` }, body: bytes.subarray(from, to + 1) });
    const status = () => fetch(url, { method: 'PUT', headers: { 'Content-Range': 'bytes */10' } });
    await call('POST', '/__control/faults', { path: '/upload/drive/*', holdCycle: [3, 0], times: 3 });
    const ranges = [];
    for (let i = 0; i < 3; i++) ranges.push((await put(0, 5)).headers.get('range'));
    assert.deepEqual(ranges, ['bytes=0-2', null, 'bytes=0-2']);

    await call('POST', '/__control/faults', { path: '/upload/drive/*', dropAfterTaking: true });
    await assert.rejects(put(3, 7));
    let r = await status();
    assert.equal(r.headers.get('range'), 'bytes=0-7');
    // A status query meets a drop point it has no body to reach: dropped all the same.
    await call('POST', '/__control/faults', { path: '/upload/drive/*', dropAfterBytes: 1 });
    await assert.rejects(status());

    const size = 8 * 1024 * 1024;
    await call('POST', '/__control/faults', { path: '/upload/drive/*', status: 500, bodyBytes: size, bodyPrefix: '{"error":"', bodySuffix: '"}' });
    r = await put(8, 9);
    assert.equal(r.status, 500);
    assert.equal(Number(r.headers.get('content-length')), size + 12);
    const text = await r.text();
    assert.equal(text.length, size + 12);
    assert.equal(JSON.parse(text).error.length, size);
    // Drive took nothing meanwhile.
    assert.equal((await status()).headers.get('range'), 'bytes=0-7');
  });

  await t.test('held answers wait for the release, then are handled', async () => {
    await call('POST', '/__control/reset', {});
    await call('POST', '/__control/faults', { path: '/api/desktop/recordings/register-segment', hold: true, times: -1 });
    const register = (job) =>
      call('POST', '/api/desktop/recordings/register-segment', { desktopJobId: job, segmentIndex: 0 }, auth('dev-access-token'));
    // One client gives up while held; another waits for its answer.
    const gaveUp = new AbortController();
    const abandoned = fetch(base + '/api/desktop/recordings/register-segment', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', ...auth('dev-access-token') },
      body: JSON.stringify({ desktopJobId: 'j-gone', segmentIndex: 0 }),
      signal: gaveUp.signal,
    }).catch(() => 'aborted');
    const waiting = register('j-wait');
    const heldCount = async () => (await call('GET', '/__control/held')).json.held;
    while ((await heldCount()) < 2) await new Promise((r) => setImmediate(r));
    gaveUp.abort();
    assert.equal(await abandoned, 'aborted');
    // Other routes are not held meanwhile.
    assert.equal((await call('GET', '/api/desktop/me', undefined, auth('dev-access-token'))).status, 200);
    const released = await call('POST', '/__control/release', {});
    assert.equal(released.json.released, 2);
    const answer = await waiting;
    assert.equal(answer.status, 200);
    assert.ok(answer.json.recording.id);
    // The one given up was taken all the same.
    const jobs = (await call('GET', '/__control/recordings')).json.map((r) => r.desktopJobId);
    assert.deepEqual(jobs.sort(), ['j-gone', 'j-wait']);
    // The hold is spent: later requests go through at once.
    assert.equal((await register('j-later')).status, 200);
    assert.equal(await heldCount(), 0);
  });

  await t.test('CORS preflight', async () => {
    const r = await fetch(base + '/api/desktop/me', { method: 'OPTIONS' });
    assert.equal(r.status, 204);
    assert.equal(r.headers.get('access-control-allow-origin'), '*');
    assert.match(r.headers.get('access-control-allow-headers'), /X-Client-Timezone-Offset/);
  });
});
