'use strict';
// What the tests that run against the real program need beside it: the development
// service on its fixed port (with no servers, or the list a test hands it), the outside
// world's side of the service (the bot, the mailbox, another device), VPN servers of
// each kind the service hands out (velkora-testnet), and a client for the program's
// HTTP proxy.
// Binds fixed ports: run inside `unshare -n` (tests/ui/run does).
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const harness = require('./harness.js');
const testnet = require('../support/testnet.js');

const { portOpen, waitPort, stopChild } = testnet;

const { ROOT, BUILD, tempDir, sleep } = harness;
const SERVICE = 'http://127.0.0.1:47400';
const SERVICE_PORT = 47400;

function spawnLogged(cmd, args, opts, logFile) {
  const out = fs.openSync(logFile, 'w');
  const child = spawn(cmd, args, { ...opts, stdio: ['ignore', out, out] });
  fs.closeSync(out);
  return child;
}

// Starts the development service from the repository's root, as a developer would: with
// no servers, or with `servers` (entries as the VPN servers' `entries` give them).
async function startService(servers) {
  const dir = tempDir('devservice');
  const args = [];
  if (servers) {
    const file = path.join(dir, 'servers.json');
    fs.writeFileSync(file, JSON.stringify(servers));
    args.push('--servers', file);
  }
  const log = path.join(dir, 'service.log');
  const child = spawnLogged(path.join(BUILD, 'tools/devservice/velkora-devservice'), args, { cwd: ROOT }, log);
  if (!(await waitPort(SERVICE_PORT, true, 15000))) {
    await stopChild(child);
    throw new Error('the development service did not start: ' + fs.readFileSync(log, 'utf8'));
  }
  return { stop: async () => { await stopChild(child); await waitPort(SERVICE_PORT, false); } };
}

// The real program, which serves the page and relays "/api/app/" to the service.
async function startApp(opts) {
  const app = await harness.startProgram(opts);
  return { url: app.url, opened: () => readOpened(app.dir), close: app.stop };
}

function readOpened(dir) {
  try { return fs.readFileSync(path.join(dir, 'opened.txt'), 'utf8').split('\n').filter(Boolean); } catch (e) { return []; }
}

// Calls the service directly, as another device or the outside world would.
async function service(method, p, { body, token, hwid = 'other-device' } = {}) {
  const headers = { 'x-hwid': hwid, 'x-device-model': 'Test' };
  if (token) headers.Authorization = 'Bearer ' + token;
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const res = await fetch(SERVICE + p, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await res.text();
  let json = null;
  try { json = JSON.parse(text); } catch (e) { /* a page */ }
  return { status: res.status, json, text };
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

// Plays the bot: confirms a pending sign-in as `user` ("demo" is the protected account).
async function confirmOnBot(nonce, user, days = 0) {
  const res = await fetch(SERVICE + '/dev/telegram', {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ nonce, user, days: String(days) }).toString(),
  });
  if (res.status !== 200) throw new Error('bot page refused: ' + res.status + ' ' + await res.text());
}

async function lastMailCode(to) {
  const r = await service('GET', '/dev/mail?format=json&to=' + encodeURIComponent(to));
  const m = r.json.mails.length ? /\d{6}/.exec(r.json.mails[0].text) : null;
  return m ? m[0] : null;
}

// The VPN servers, one of each kind (REALITY over TCP, XHTTP, Hysteria 2), on the ports
// the development backend uses. Whatever name a client asks for through one of them lands
// on 127.0.0.1, so `siteUrl` (a made-up name on the test site's port) answers
// "tunnel <kind>" only through the tunnel, and `entries` is the service's list for them.
const TESTNET_BASE = 47410;
async function startServers({ dns } = {}) {
  const servers = await testnet.start({ dir: tempDir('testnet'), base: TESTNET_BASE, dns });
  servers.siteUrl = (name = 'marker.invalid') => `http://${name}:${servers.layout.site}/`;
  return servers;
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

// Registers the hooks of a test file that runs against the program and the service:
// both start once, and every test begins with an empty service. The returned object
// offers `withPage`: a fresh browser on the page, closed after `fn`, with no script
// error allowed; `init` scripts run before the page's own, `setup` before `fn`.
function useStack() {
  const { before, after, beforeEach } = require('node:test');
  const assert = require('node:assert/strict');
  const stack = { svc: null, app: null };
  before(async () => {
    stack.svc = await startService();
    stack.app = await startApp();
  });
  after(async () => {
    if (stack.app) await stack.app.close();
    if (stack.svc) await stack.svc.stop();
  });
  beforeEach(async () => {
    await service('POST', '/dev/reset');
  });
  stack.withPage = async (fn, { init, setup, onPage } = {}) => {
    const ctx = await harness.launchBrowser();
    try {
      const errors = [];
      const page = await harness.openPage(ctx, stack.app.url, { init: init ? [init] : [], errors });
      if (onPage) onPage(page);
      await page.waitForFunction(() => typeof view === 'string' && document.querySelector('.screen.active'));
      if (setup) await setup(page, ctx);
      await fn(page, ctx);
      assert.deepEqual(errors, [], 'no script errors');
    } finally {
      await ctx.close();
    }
  };
  return stack;
}

module.exports = {
  SERVICE, startService, startApp, service, account, confirmOnBot, lastMailCode, stopChild, useStack,
  startServers, viaProxy, portOpen, waitPort, enginePids,
};
