'use strict';
// The pieces a sign-in test needs: the development service on its fixed port and
// the page served with a relay of "/api/app/" to it.
// Binds 127.0.0.1:47400: run inside `unshare -n` (tests/ui/run does).
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const harness = require('./harness.js');

const { ROOT, BUILD } = harness;
const SERVICE = 'http://127.0.0.1:47400';

function waitForLine(child, re, what) {
  return new Promise((resolve, reject) => {
    let seen = '', up = false;
    const timer = setTimeout(() => reject(new Error(what + ' did not start: ' + seen)), 15000);
    const on = d => {  // keeps draining the output once up, so the child never blocks on it
      if (up) return;
      seen += String(d);
      if (re.test(seen)) { up = true; clearTimeout(timer); resolve(); }
    };
    child.stdout.on('data', on);
    child.stderr.on('data', on);
    child.on('exit', code => { clearTimeout(timer); reject(new Error(what + ' exited with ' + code + ': ' + seen)); });
  });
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

// The page with "/api/app/" relayed to the service: the real program, or while it
// does not serve pages yet (VELKORA_UI_STATIC=1) the page stand-in behind a plain
// relay with a scripted bridge, on the program's port.
async function startApp() {
  if (process.env.VELKORA_UI_STATIC !== '1') {
    const app = await harness.startProgram();
    return { url: app.url, opened: () => readOpened(app.dir), close: app.stop };
  }
  return startStandIn();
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

module.exports = { SERVICE, startService, startApp, service, confirmOnBot, lastMailCode, stopChild };

// The program with a data folder of its own; a stand-in "chromium" first on PATH
// keeps it from opening a window, and a stand-in xdg-open records the links it opens.
async function startRelayingProgram() {
  const dir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'velkora-ui-app-'));
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'chromium'), '#!/bin/sh\nwhile kill -0 $PPID 2>/dev/null; do sleep 0.2; done\n', { mode: 0o755 });
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\necho "$1" >> "${dir}/opened.txt"\n`, { mode: 0o755 });
  const env = {
    ...process.env, PATH: `${bin}:${process.env.PATH}`, LOCALAPPDATA: path.join(dir, 'data'), HOME: dir,
    XDG_CONFIG_HOME: path.join(dir, 'config'), GSETTINGS_BACKEND: 'keyfile',
  };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(path.join(BUILD, 'app/velkora-vpn'), [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  child.stdout.resume();
  child.stderr.resume();
  for (let i = 0; ; i++) {
    try { await fetch('http://127.0.0.1:47321/api/app/me'); break; } catch (e) {
      if (i > 300 || child.exitCode !== null) throw new Error('the program did not start');
      await new Promise(r => setTimeout(r, 50));
    }
  }
  return { dir, close: async () => { await stopChild(child); fs.rmSync(dir, { recursive: true, force: true }); } };
}

// Until the program serves its own pages and bridge: the page stand-in with a
// scripted bridge, and "/api/app/" passed on to the real program's relay, addressed
// as the program's own page would address it.
async function startStandIn() {
  const http = require('node:http');
  const { startStatic } = require('./static-server.js');
  const origin = fs.readFileSync(path.join(BUILD, 'generated/velkora/build_settings.hpp'), 'utf8')
    .match(/serviceOrigin = "([^"]*)"/)[1];
  const program = await startRelayingProgram();
  const st = await startStatic({ root: ROOT, build: BUILD, origin });
  const bridge = { hwid: 'lnx-standin', model: 'Linux PC', osVersion: 'Debian GNU/Linux 12', paste: '' };
  const front = http.createServer((req, res) => {
    const cmd = req.url.startsWith('/bridge/') ? req.url.slice(8) : null;
    if (cmd && cmd in bridge) { res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8' }); res.end(bridge[cmd]); return; }
    const toRelay = req.url.startsWith('/api/app/');
    const headers = { ...req.headers };
    if (toRelay) {
      headers.host = '127.0.0.1:47321';
      if (headers.origin) headers.origin = 'http://127.0.0.1:47321';
    }
    const p = http.request({ host: '127.0.0.1', port: toRelay ? 47321 : st.address().port, path: req.url, method: req.method, headers }, r => {
      res.writeHead(r.statusCode, r.headers);
      r.pipe(res);
    });
    p.on('error', () => { res.writeHead(502); res.end(); });
    req.pipe(p);
  });
  await new Promise(r => front.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${front.address().port}/`,
    setClipboard: async text => { bridge.paste = text; },
    close: async () => { front.close(); st.close(); await program.close(); },
  };
}
