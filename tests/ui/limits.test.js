'use strict';
// The page against a service that never answers (it accepts and stays silent, or its
// packets are dropped): the program's relay ends each call within its limits and the
// page says so. And a flood of idle connections to the program while the page signs
// in and connects: the page works, the program's threads and memory stay bounded.
process.env.VELKORA_UI_STATIC = '0';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const { startProgram, launchBrowser, openPage } = require('./harness.js');
const v = require('./stack.js');

const SERVICE_PORT = 47400;
let app, ctx, page;
const errors = [];

// The program's threads and resident memory, from /proc.
function usage(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = name => Number(status.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm'))[1]);
  return { threads: field('Threads'), rssKiB: field('VmRSS') };
}

async function settledThreads(pid, atMost, ms = 15000) {
  const end = Date.now() + ms;
  let now = usage(pid).threads;
  while (now > atMost && Date.now() < end) {
    await new Promise(r => setTimeout(r, 100));
    now = usage(pid).threads;
  }
  return now;
}

before(async () => {
  app = await startProgram();
  ctx = await launchBrowser();
  page = await openPage(ctx, app.url, { errors });
});

after(async () => {
  await ctx?.close();
  await app?.stop();
});

async function signedIn(token) {
  await page.evaluate(t => { localStorage.clear(); localStorage.setItem('token', t); }, token);
  await page.reload();
  await page.waitForFunction(() => typeof view === 'string' && document.querySelector('.screen.active'));
}

// Presses the power button with no kept server list: the fresh list is the call that
// must end. Returns how long the page took to show its failure.
async function pressAndTimeTheFailure(limitMs) {
  await page.evaluate(() => go('home'));
  const started = Date.now();
  await page.click('#power');
  // The relay's own time limit: no answer, as the page tells it.
  await page.waitForFunction(() => document.getElementById('status').textContent === 'Нет связи с сервером. Проверьте интернет',
    null, { timeout: limitMs + 15000 });
  return Date.now() - started;
}

test('a service that accepts and never answers: the page shows its failure after the limit, threads come back', async () => {
  const held = [];
  const silent = net.createServer(s => held.push(s));
  await new Promise(r => silent.listen(SERVICE_PORT, '127.0.0.1', r));
  try {
    const rest = usage(app.pid).threads;
    // /me is asked on loading, the list on the press: each waits out the limit.
    await signedIn('tok-silent');
    const took = await pressAndTimeTheFailure(30000);
    assert.ok(took >= 29000 && took < 45000, `took ${took} ms`);
    assert.equal(await page.textContent('#power-lbl'), 'ПОДКЛЮЧИТЬ');
    for (const s of held) s.destroy();
    const after = await settledThreads(app.pid, rest + 2);
    assert.ok(after <= rest + 2, `threads ${after}, at rest ${rest}`);
  } finally {
    for (const s of held) s.destroy();
    await new Promise(r => silent.close(r));
  }
});

test('a service whose packets are dropped: the page shows its failure after the connect limit', async () => {
  // The service's port takes one connection into its queue and is never read: the
  // system then drops every further handshake unanswered, as a blocked address does.
  const holder = spawn('python3', ['-c', [
    'import socket, sys',
    'l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)',
    `l.bind(("127.0.0.1", ${SERVICE_PORT})); l.listen(0)`,
    `f = socket.create_connection(("127.0.0.1", ${SERVICE_PORT}))`,
    'print("ready", flush=True); sys.stdin.read()',
  ].join('\n')], { stdio: ['pipe', 'pipe', 'inherit'] });
  try {
    await new Promise((resolve, reject) => {
      holder.stdout.once('data', resolve);
      holder.once('exit', code => reject(new Error(`the holder ended with ${code}`)));
    });
    const rest = usage(app.pid).threads;
    await signedIn('tok-dropped');
    const took = await pressAndTimeTheFailure(10000);
    assert.ok(took >= 9000 && took < 25000, `took ${took} ms`);
    const after = await settledThreads(app.pid, rest + 2);
    assert.ok(after <= rest + 2, `threads ${after}, at rest ${rest}`);
  } finally {
    holder.kill('SIGKILL');
  }
});

test('1,000 idle connections to the program while the page signs in and connects', async () => {
  let servers, svc;
  const idle = [];
  try {
    servers = await v.startServers();
    svc = await v.startService([servers.entry('tcp')]);
    const token = await v.account({ trial: true });
    const rest = usage(app.pid);
    for (let i = 0; i < 1000; i++) {
      const s = net.connect({ host: '127.0.0.1', port: 47321 });
      s.on('error', () => {});
      idle.push(s);
    }
    await Promise.all(idle.map(s => new Promise(r => { s.once('connect', r); s.once('close', r); })));
    // Connections that lost their seat to a newer one end on their own threads, which a busy
    // machine may not have run yet: the bound is on what stays.
    const flooded = { ...usage(app.pid), threads: await settledThreads(app.pid, rest.threads + 79, 5000) };

    await signedIn(token);
    await page.evaluate(() => go('home'));
    await page.click('#power');
    await page.waitForFunction(() => document.getElementById('power-lbl').textContent === 'ПОДКЛЮЧЕНО', null,
      { timeout: 20000 });
    assert.equal(await v.viaProxy(servers.siteUrl()), 'tunnel tcp');
    const during = usage(app.pid);
    await page.click('#power');
    await page.waitForFunction(() => document.getElementById('power-lbl').textContent === 'ПОДКЛЮЧИТЬ');

    console.log(`# program at rest: ${rest.threads} threads, ${rest.rssKiB} KiB; with 1000 idle connections: ` +
      `${flooded.threads} threads, ${flooded.rssKiB} KiB; signed in and connected among them: ` +
      `${during.threads} threads, ${during.rssKiB} KiB`);
    assert.ok(flooded.threads < rest.threads + 80, `threads with the flood: ${flooded.threads}`);
    assert.ok(during.threads < rest.threads + 100, `threads while connected: ${during.threads}`);
    assert.ok(during.rssKiB < rest.rssKiB + 64 * 1024, `memory while connected: ${during.rssKiB} KiB`);
  } finally {
    for (const s of idle) s.destroy();
    await svc?.stop();
    await servers?.stop();
  }
});

test('no script errors on the way', () => assert.deepEqual(errors, []));
