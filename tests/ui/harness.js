'use strict';
// Shared set-up of the interface tests: the real program in a temporary data
// folder (on its fixed port, so the runner gives it a private network namespace)
// and Debian's chromium driven by playwright-core with a fresh profile.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const ROOT = path.resolve(__dirname, '../..');
const BUILD = process.env.VELKORA_BUILD_DIR || path.join(ROOT, 'build/linux');
const PORT = 47321;
const VIEWPORT = { width: 410, height: 840 };

// A new folder of its own, removed with everything in it when the test process ends.
const madeDirs = [];
function tempDir(tag) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `velkora-ui-${tag}-`));
  madeDirs.push(dir);
  return dir;
}
process.on('exit', () => {
  for (const dir of madeDirs) {
    try { fs.rmSync(dir, { recursive: true, force: true }); } catch (e) { /* still in use: left behind */ }
  }
});

const sleep = ms => new Promise(r => setTimeout(r, ms));

async function waitServing(url, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    try {
      const r = await fetch(url);
      await r.arrayBuffer();
      return true;
    } catch (e) { await sleep(50); }
  }
  return false;
}

// Starts the program with its own data folder. Its window fallback finds a stand-in
// "chromium" first on PATH that records its arguments and only waits, so no real
// window opens (its address with a one-use ticket is the test's); links it would
// open land in a file through a stand-in xdg-open. `env` is added to its environment
// (the test servers' root, so its engine trusts their probe and secure DNS).
async function startProgram({ env: extra = {} } = {}) {
  if (process.env.VELKORA_UI_STATIC === '1') {
    const { startStatic } = require('./static-server.js');
    const server = await startStatic({ root: ROOT, build: BUILD, origin: serviceOrigin() });
    return { url: `http://127.0.0.1:${server.address().port}/`, stop: () => new Promise(r => server.close(r)) };
  }
  const dir = tempDir('app');
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  const waitParent = `#!/bin/sh\nprintf '%s\\n' "$@" > "${dir}/browser-args"\n` +
    'while kill -0 $PPID 2>/dev/null; do sleep 0.2; done\n';
  fs.writeFileSync(path.join(bin, 'chromium'), waitParent, { mode: 0o755 });
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\necho "$1" >> "${dir}/opened.txt"\n`, { mode: 0o755 });
  const env = {
    ...process.env,
    PATH: `${bin}:${process.env.PATH}`,
    LOCALAPPDATA: path.join(dir, 'data'),
    HOME: dir,
    XDG_CONFIG_HOME: path.join(dir, 'config'),
    XDG_DATA_HOME: path.join(dir, 'share'),
    XDG_CACHE_HOME: path.join(dir, 'cache'),
    GSETTINGS_BACKEND: 'keyfile',
    ...extra,
  };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(path.join(BUILD, 'app/velkora-vpn'), [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', d => { out += d; });
  child.stderr.on('data', d => { out += d; });
  const url = `http://127.0.0.1:${PORT}/`;
  if (!(await waitServing(url, 15000))) {
    child.kill('SIGKILL');
    throw new Error(`the program did not serve ${url}:\n${out}`);
  }
  // The run's key, written before the program serves: every browser context here
  // gets its cookie (see takeKey), as the window does from its one-use ticket.
  programKey = fs.readFileSync(path.join(env.LOCALAPPDATA, 'VELKORA VPN', 'instance-key'), 'utf8');
  // The address the program opened its (stand-in) app-mode window at.
  let launch = null;
  for (const end = Date.now() + 10000; !launch && Date.now() < end; await sleep(50)) {
    try {
      const m = fs.readFileSync(path.join(dir, 'browser-args'), 'utf8').match(/^--app=(.*)$/m);
      if (m) launch = m[1];
    } catch (e) { /* not started yet */ }
  }
  if (!launch) throw new Error(`the program opened no app-mode window:\n${out}`);
  return {
    url,
    dir,
    key: programKey,
    launch,
    pid: child.pid,
    stop: async () => {
      programKey = null;
      if (child.exitCode !== null) return;
      const done = new Promise(r => child.once('exit', r));
      child.kill('SIGTERM');
      await Promise.race([done, sleep(5000)]);
      if (child.exitCode === null) child.kill('SIGKILL');
    },
  };
}

function serviceOrigin() {
  const cache = fs.readFileSync(path.join(BUILD, 'CMakeCache.txt'), 'utf8');
  const m = cache.match(/^VELKORA_SERVICE_ORIGIN:STRING=(.*)$/m);
  return m ? m[1] : 'http://127.0.0.1:47400';
}

// The key of the program started last (one runs at a time), or null.
let programKey = null;
const keyed = new WeakMap();

// Gives a browser context the program's key as the cookie the window gets for its
// one-use ticket (the test holds the key file, as the program's own user does), so
// every page it opens afterwards is signed in. No page loads on the way.
async function takeKey(ctx) {
  if (!programKey || keyed.get(ctx) === programKey) return;
  await ctx.addCookies([{ name: 'velkora_key', value: programKey, url: `http://127.0.0.1:${PORT}/`,
    httpOnly: true, sameSite: 'Strict' }]);
  keyed.set(ctx, programKey);
}

// Headers for a request of the test itself (not a page's) that must carry the key.
function withKey(headers = {}) {
  return programKey ? { ...headers, Cookie: `velkora_key=${programKey}` } : headers;
}

async function launchBrowser() {
  const home = tempDir('browser');
  for (const v of ['XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_DATA_HOME']) {
    process.env[v] = path.join(home, v.toLowerCase());
  }
  const ctx = await chromium.launchPersistentContext(path.join(home, 'profile'), {
    executablePath: '/usr/bin/chromium',
    viewport: VIEWPORT,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  await takeKey(ctx);
  return ctx;
}

// Window bindings as the host window would give them; each call is recorded.
function fakeBindings() {
  window.__calls = [];
  const rec = name => (...a) => { window.__calls.push([name, ...a]); };
  window.velkoraDrag = rec('drag');
  window.velkoraResize = rec('resize');
  window.velkoraMin = rec('min');
  window.velkoraHide = rec('hide');
  window.velkoraClose = rec('close');
}

// A fresh page at the program's address; `init` scripts run before the page's own.
async function openPage(ctx, url, { init = [], errors } = {}) {
  await takeKey(ctx);
  const page = await ctx.newPage();
  for (const s of init) await page.addInitScript(s);
  page.on('pageerror', e => (errors || []).push(e.message));
  await page.goto(url);
  await page.waitForFunction(() => document.readyState === 'complete');
  return page;
}

// Runs before the page: animation frames, the clock, visibility and focus come from the test,
// and the canvas calls that show points, glows, fills and images are recorded.
function controlled() {
  window.__now = 0;
  window.__hidden = false;
  const q = new Map();
  let id = 0;
  window.requestAnimationFrame = cb => { q.set(++id, cb); return id; };
  window.cancelAnimationFrame = i => { q.delete(i); };
  window.__queued = () => q.size;
  window.__pump = now => {
    window.__now = now;
    const cbs = [...q.values()];
    q.clear();
    cbs.forEach(cb => cb(now));
  };
  window.__setHidden = h => {
    window.__hidden = h;
    document.dispatchEvent(new Event('visibilitychange'));
  };
  // Whether the window has the focus, as the page sees it (another window focused: false).
  window.__focused = true;
  window.__setFocused = f => {
    window.__focused = f;
    window.dispatchEvent(new Event(f ? 'focus' : 'blur'));
  };
  Object.defineProperty(document, 'hasFocus', { value: () => window.__focused, configurable: true });
  Object.defineProperty(performance, 'now', { value: () => window.__now, configurable: true });
  Object.defineProperty(document, 'hidden', { get: () => window.__hidden, configurable: true });
  Object.defineProperty(document, 'visibilityState', { get: () => (window.__hidden ? 'hidden' : 'visible'), configurable: true });
  const P = CanvasRenderingContext2D.prototype;
  const log = window.__log = { arcs: 0, glows: [], fills: [], images: 0 };
  window.__reset = () => { log.arcs = 0; log.glows.length = 0; log.fills.length = 0; log.images = 0; };
  const arc = P.arc, grad = P.createRadialGradient, fill = P.fillRect, image = P.drawImage;
  P.arc = function (...a) { log.arcs++; return arc.apply(this, a); };
  P.createRadialGradient = function (...a) { log.glows.push(a); return grad.apply(this, a); };
  P.fillRect = function (...a) { log.fills.push(String(this.fillStyle)); return fill.apply(this, a); };
  P.drawImage = function (...a) { if (this.canvas.id === 'bg-fx') log.images++; return image.apply(this, a); };
}

// Runs before the page: Math.random from a seeded generator, so the background's points
// are the same on every load; __seed(n) starts it again.
function seeded() {
  let a = 1;
  window.__seed = n => { a = n; };
  Math.random = () => {
    a = (a + 0x6D2B79F5) | 0;
    let t = Math.imul(a ^ (a >>> 15), 1 | a);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

module.exports = { controlled, seeded, ROOT, BUILD, VIEWPORT, PORT, startProgram, launchBrowser, openPage, fakeBindings, tempDir, sleep, takeKey, withKey };
