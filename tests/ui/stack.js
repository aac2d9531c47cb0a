'use strict';
// The pieces a sign-in test needs beside the real program: the development service
// on its fixed port, and the outside world's side of it (the bot, the mailbox).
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

// The real program, which serves the page and relays "/api/app/" to the service.
async function startApp() {
  const app = await harness.startProgram();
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
    await stopChild(stack.svc);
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

module.exports = { SERVICE, startService, startApp, service, confirmOnBot, lastMailCode, stopChild, useStack };
