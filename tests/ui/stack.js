'use strict';
// The pieces a sign-in test needs: the development service on its fixed port, the
// page served with a relay of "/api/app/" to it, and a fresh headless browser.
// Binds 127.0.0.1:47400: run inside `unshare -n` (tests/ui/run does).
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const ROOT = path.resolve(__dirname, '../..');
const BUILD = process.env.VELKORA_BUILD_DIR || path.join(ROOT, 'build/linux');
const SERVICE = 'http://127.0.0.1:47400';

function waitForLine(child, re, what) {
  return new Promise((resolve, reject) => {
    let seen = '';
    const timer = setTimeout(() => reject(new Error(what + ' did not start: ' + seen)), 15000);
    const on = d => {
      seen += String(d);
      if (re.test(seen)) { clearTimeout(timer); resolve(); }
    };
    child.stdout.on('data', on);
    child.stderr.on('data', on);
    child.on('exit', code => { clearTimeout(timer); reject(new Error(what + ' exited with ' + code + ': ' + seen)); });
  });
}

async function waitForHttp(url) {
  for (let i = 0; i < 300; i++) {
    try { await fetch(url); return; } catch (e) { await new Promise(r => setTimeout(r, 50)); }
  }
  throw new Error('nothing answers at ' + url);
}

function stopChild(child) {
  if (!child || child.exitCode !== null) return Promise.resolve();
  return new Promise(resolve => { child.once('exit', resolve); child.kill('SIGTERM'); });
}

// Starts the development service (from the repository's root, as a developer would).
async function startService() {
  const child = spawn(path.join(BUILD, 'tools/devservice/velkora-devservice'), [], { cwd: ROOT });
  await waitForLine(child, /listening on/, 'the development service');
  return child;
}

// Starts the program with a data folder of its own and waits for its page.
async function startProgram() {
  const data = fs.mkdtempSync(path.join(os.tmpdir(), 'velkora-ui-data-'));
  const child = spawn(path.join(BUILD, 'app/velkora-vpn'), [], {
    cwd: ROOT,
    env: { ...process.env, LOCALAPPDATA: data, VELKORA_NO_WINDOW: '1' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  child.stdout.resume();
  child.stderr.resume();
  await waitForHttp('http://127.0.0.1:47321/bridge/version');
  return { child, url: 'http://127.0.0.1:47321/', close: async () => { await stopChild(child); fs.rmSync(data, { recursive: true, force: true }); } };
}

const ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

async function newBrowser() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velkora-ui-browser-'));
  const ctx = await chromium.launchPersistentContext(dir, {
    executablePath: '/usr/bin/chromium', args: ARGS, viewport: { width: 430, height: 860 }, locale: 'ru-RU',
  });
  const page = ctx.pages()[0] || await ctx.newPage();
  const errors = [];
  page.on('pageerror', e => errors.push(e.message));
  return {
    ctx, page, errors,
    close: async () => { await ctx.close(); fs.rmSync(dir, { recursive: true, force: true }); },
  };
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

module.exports = { ROOT, BUILD, SERVICE, startService, startProgram, newBrowser, service, confirmOnBot, lastMailCode, stopChild };

// Until the program serves its own pages: the page stand-in plus a plain relay.
async function startStandIn() {
  const http = require('node:http');
  const { startStatic } = require('./static-server.js');
  const origin = require('node:fs').readFileSync(path.join(BUILD, 'generated/velkora/build_settings.hpp'), 'utf8')
    .match(/serviceOrigin = "([^"]*)"/)[1];
  const st = await startStatic({ root: ROOT, build: BUILD, origin });
  const bridge = { hwid: 'lnx-standin', model: 'Linux PC', osVersion: 'Debian GNU/Linux 12', paste: '' };
  const front = http.createServer((req, res) => {
    const cmd = req.url.startsWith('/bridge/') ? req.url.slice(8) : null;
    if (cmd && cmd in bridge) { res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8' }); res.end(bridge[cmd]); return; }
    const toSvc = req.url.startsWith('/api/app/');
    const headers = { ...req.headers };
    if (toSvc) { delete headers.origin; delete headers.referer; headers.host = '127.0.0.1:47400'; }
    const p = http.request({ host: '127.0.0.1', port: toSvc ? 47400 : st.address().port, path: req.url, method: req.method, headers }, r => {
      res.writeHead(r.statusCode, r.headers);
      r.pipe(res);
    });
    p.on('error', () => { res.writeHead(502); res.end(); });
    req.pipe(p);
  });
  await new Promise(r => front.listen(47321, '127.0.0.1', r));
  return {
    url: 'http://127.0.0.1:47321/',
    setClipboard: async text => { bridge.paste = text; },
    close: async () => { front.close(); st.close(); },
  };
}
module.exports.startStandIn = startStandIn;
