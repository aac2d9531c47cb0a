'use strict';
// What a connection test needs around the program: small local sites, VPN server engines
// (the development engine with a VLESS inbound) that send everything to one site, the
// development service serving a list of those servers, and a client for the program's
// HTTP proxy. Binds fixed ports: run inside `unshare -n` (tests/ui/run does).
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const { BUILD, ROOT, tempDir, sleep } = require('./harness.js');

const SERVICE = 'http://127.0.0.1:47400';
const USER = 'b7a1c0de-5e1f-4a2b-9c3d-4e5f6a7b8c9d';

// A site that answers every request with its marker.
async function startSite(marker) {
  const server = http.createServer((req, res) => res.end(marker));
  await new Promise(r => server.listen(0, '127.0.0.1', r));
  return { port: server.address().port, close: () => new Promise(r => server.close(r)) };
}

function portOpen(port) {
  return new Promise(resolve => {
    const s = net.connect({ host: '127.0.0.1', port });
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

async function waitPort(port, open, ms = 10000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await portOpen(port) === open) return true;
    await sleep(50);
  }
  return false;
}

function spawnLogged(cmd, args, opts, logFile) {
  const out = fs.openSync(logFile, 'w');
  const child = spawn(cmd, args, { ...opts, stdio: ['ignore', out, out] });
  fs.closeSync(out);
  return child;
}

function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise(resolve => {
    child.once('exit', resolve);
    child.kill('SIGKILL');
  });
}

// A VPN server: the engine with a VLESS inbound on `port` whose traffic all lands on
// 127.0.0.1:`sitePort`, whatever name the client asked for. Only the tunnel reaches it
// under a made-up name, so an answer through it proves the path.
async function startServerEngine(port, sitePort) {
  const dir = tempDir('vpn-server');
  const file = path.join(dir, 'server.json');
  fs.writeFileSync(file, JSON.stringify({
    log: { loglevel: 'warning' },
    inbounds: [{ listen: '127.0.0.1', port, protocol: 'vless',
      settings: { clients: [{ id: USER }], decryption: 'none' }, streamSettings: { network: 'tcp' } }],
    outbounds: [{ protocol: 'freedom', settings: { redirect: `127.0.0.1:${sitePort}` } }],
  }));
  const child = spawnLogged('v2ray', ['-config', file], {}, path.join(dir, 'server.log'));
  if (!(await waitPort(port, true))) { await stop(child); throw new Error('server engine did not listen on ' + port); }
  return { stop: () => stop(child) };
}

// A server entry as the service hands it out, pointing at a local server engine.
function serverEntry(id, name, kind, port) {
  return {
    id, name, kind,
    outbound: {
      protocol: 'vless',
      settings: { vnext: [{ address: '127.0.0.1', port, users: [{ id: USER, encryption: 'none' }] }] },
      streamSettings: { network: 'tcp' },
    },
  };
}

async function startService(list) {
  const dir = tempDir('devservice');
  const file = path.join(dir, 'servers.json');
  fs.writeFileSync(file, JSON.stringify(list));
  const child = spawnLogged(path.join(BUILD, 'tools/devservice/velkora-devservice'), ['--servers', file],
    { cwd: ROOT }, path.join(dir, 'service.log'));
  if (!(await waitPort(47400, true))) { await stop(child); throw new Error('the development service did not start'); }
  return { stop: async () => { await stop(child); await waitPort(47400, false); } };
}

// Calls the service directly, as the outside world would.
async function service(method, p, { body, token, hwid = 'lnx-test-device' } = {}) {
  const headers = { 'x-hwid': hwid, 'x-device-model': 'Test' };
  if (token) headers.Authorization = 'Bearer ' + token;
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const res = await fetch(SERVICE + p, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  return { status: res.status, json: await res.json().catch(() => null) };
}

// A new account, registered from device `hwid`; with `trial` it has a subscription in force.
async function account({ trial, hwid = 'lnx-test-device' }) {
  const r = await service('POST', '/api/app/register', { body: {}, hwid });
  if (!r.json || !r.json.token) throw new Error('register failed: ' + r.status);
  if (trial) {
    const t = await service('POST', '/api/app/trial', { body: {}, token: r.json.token, hwid });
    if (t.status !== 200) throw new Error('trial failed: ' + t.status);
  }
  return r.json.token;
}

// GET of `url` through the program's HTTP proxy on 127.0.0.1:10809: the body, or an
// "error …"/"status …" text when the proxy could not deliver.
function viaProxy(url) {
  return new Promise(resolve => {
    const u = new URL(url);
    const req = http.request({ host: '127.0.0.1', port: 10809, method: 'GET', path: url, headers: { Host: u.host }, timeout: 5000 }, res => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', d => { body += d; });
      res.on('end', () => resolve(res.statusCode === 200 ? body : 'status ' + res.statusCode));
    });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', e => resolve('error ' + e.message));
    req.end();
  });
}

// The engine process that the program started for its data folder `dir`.
function enginePids(dir) {
  const pids = [];
  for (const p of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(p)) continue;
    let cmd = '';
    try { cmd = fs.readFileSync(`/proc/${p}/cmdline`, 'utf8'); } catch (e) { continue; }
    if (cmd.includes(path.join(dir, 'data')) && cmd.includes('config.json')) pids.push(Number(p));
  }
  return pids;
}

module.exports = { startSite, startServerEngine, serverEntry, startService, service, account, viaProxy, portOpen, waitPort, enginePids };
