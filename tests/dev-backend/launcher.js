#!/usr/bin/env node
// Starts and stops development back ends (server.js) and HTTP proxies
// (tinyproxy) for a test that cannot start Linux processes itself: the
// Windows build's tests, which Wine runs. It listens on an ephemeral
// loopback port, says "listening 127.0.0.1:PORT" on its standard output,
// and ends everything it started when it is told to stop (SIGTERM) or
// when its standard input closes.
//
//   POST   /backends         -> {"id": N, "port": P}  ({"tls": true}: HTTPS)
//   POST   /proxies          -> {"id": N, "port": P}
//   DELETE /backends/N, /proxies/N
'use strict';

const http = require('node:http');
const net = require('node:net');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');

const children = new Map(); // id -> {child, dir}
let nextId = 1;

function exited(child) {
  return child.exitCode !== null || child.signalCode !== null;
}

function stopChild(id) {
  const entry = children.get(id);
  if (!entry) return Promise.resolve(false);
  children.delete(id);
  return new Promise((resolve) => {
    const done = () => {
      if (entry.dir) fs.rmSync(entry.dir, { recursive: true, force: true });
      resolve(true);
    };
    if (exited(entry.child)) return done();
    entry.child.once('exit', done);
    entry.child.kill('SIGTERM');
  });
}

// server.js on a port of its own choosing: its first line names it.
function startBackend(options) {
  const args = [path.join(__dirname, 'server.js'), '--port', '0'];
  if (options.tls) args.push('--tls', path.join(__dirname, 'tls'));
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, args, {
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    let line = '';
    const onData = (chunk) => {
      line += chunk.toString();
      const end = line.indexOf('\n');
      if (end < 0) return;
      child.stdout.off('data', onData);
      child.stdout.resume();
      const m = /^listening [^:]+:(\d+)/.exec(line.slice(0, end));
      if (!m) {
        child.kill('SIGTERM');
        return reject(new Error(`development back end did not start: ${line}`));
      }
      const id = nextId++;
      children.set(id, { child });
      resolve({ id, port: Number(m[1]) });
    };
    child.stdout.on('data', onData);
    child.once('exit', () => reject(new Error(`development back end exited: ${line}`)));
    child.once('error', reject);
  });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function accepts(port) {
  return new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1');
    c.once('connect', () => {
      c.destroy();
      resolve(true);
    });
    c.once('error', () => resolve(false));
  });
}

// tinyproxy takes no port 0: a port found free may be taken before it binds,
// and then it exits and another port is tried.
async function startProxy() {
  for (let attempt = 0; attempt < 10; attempt++) {
    const port = await freePort();
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-proxy-'));
    const conf = path.join(dir, 'tinyproxy.conf');
    fs.writeFileSync(
      conf,
      `Port ${port}\nListen 127.0.0.1\nTimeout 120\nMaxClients 20\nAllow 127.0.0.1\n` +
        `LogLevel Info\nLogFile "${path.join(dir, 'tinyproxy.log')}"\n`,
    );
    const child = spawn('tinyproxy', ['-d', '-c', conf], { stdio: 'ignore' });
    let spawnError = null;
    child.once('error', (e) => (spawnError = e));
    for (;;) {
      if (spawnError) {
        fs.rmSync(dir, { recursive: true, force: true });
        throw new Error('tinyproxy is not installed (scripts/install-deps installs it)');
      }
      if (exited(child)) break;
      if (await accepts(port)) {
        const id = nextId++;
        children.set(id, { child, dir });
        return { id, port };
      }
      await new Promise((r) => setTimeout(r, 20));
    }
    fs.rmSync(dir, { recursive: true, force: true });
  }
  throw new Error('tinyproxy did not start');
}

function send(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', async () => {
    try {
      const text = Buffer.concat(chunks).toString();
      const options = text ? JSON.parse(text) : {};
      if (req.method === 'POST' && req.url === '/backends') return send(res, 200, await startBackend(options));
      if (req.method === 'POST' && req.url === '/proxies') return send(res, 200, await startProxy());
      const m = /^\/(backends|proxies)\/(\d+)$/.exec(req.url);
      if (req.method === 'DELETE' && m) return send(res, 200, { stopped: await stopChild(Number(m[2])) });
      return send(res, 404, { error: `No route ${req.method} ${req.url}` });
    } catch (e) {
      return send(res, 500, { error: String(e.message || e) });
    }
  });
});

let stopping = false;
async function stopAll() {
  if (stopping) return;
  stopping = true;
  server.close();
  await Promise.all([...children.keys()].map(stopChild));
  process.exit(0);
}

server.listen(0, '127.0.0.1', () => {
  const { address, port } = server.address();
  process.stdout.write(`listening ${address}:${port}\n`);
});
process.on('SIGTERM', stopAll);
process.on('SIGINT', stopAll);
process.stdin.on('end', stopAll);
process.stdin.resume();
