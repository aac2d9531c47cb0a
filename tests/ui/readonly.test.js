'use strict';
// The real program on a data folder that cannot be written (a read-only mount of it, in
// a mount namespace of the program's own): the window says so with the folder, the log
// has its line, and no sign-in is started, so none can show the account and fall back.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { BUILD, PORT, tempDir, sleep, launchBrowser } = require('./harness.js');

const URL0 = `http://127.0.0.1:${PORT}/`;
let app, ctx;

// Starts the program with its data folder mounted read-only. Its window fallback is a
// stand-in "chromium" that writes down the address it was given (the one-time address
// with the run's key, which the program cannot keep in its folder) and then waits.
async function startReadOnly() {
  const dir = tempDir('ro');
  const data = path.join(dir, 'data', 'VELKORA VPN');
  fs.mkdirSync(data, { recursive: true });
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  const opened = path.join(dir, 'window-args.txt');
  fs.writeFileSync(path.join(bin, 'chromium'),
    `#!/bin/sh\nprintf '%s\\n' "$@" > "${opened}"\nwhile kill -0 $PPID 2>/dev/null; do sleep 0.2; done\n`, { mode: 0o755 });
  fs.writeFileSync(path.join(bin, 'xdg-open'), '#!/bin/sh\n', { mode: 0o755 });
  const env = {
    ...process.env,
    PATH: `${bin}:${process.env.PATH}`,
    LOCALAPPDATA: path.join(dir, 'data'),
    HOME: dir,
    XDG_CONFIG_HOME: path.join(dir, 'config'),
    XDG_DATA_HOME: path.join(dir, 'share'),
    XDG_CACHE_HOME: path.join(dir, 'cache'),
    GSETTINGS_BACKEND: 'keyfile',
  };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  // The mount lives and dies with the program's own namespace; exec keeps its pid.
  const child = spawn('unshare', ['-m', '--propagation', 'private', 'sh', '-c',
    'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" "$1" && shift && exec "$@"',
    '_', data, path.join(BUILD, 'app/velkora-vpn')], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', d => { out += d; });
  child.stderr.on('data', d => { out += d; });
  const end = Date.now() + 15000;
  let args = '';
  while (Date.now() < end && child.exitCode === null) {
    try { args = fs.readFileSync(opened, 'utf8'); } catch (e) { /* not yet */ }
    if (args.includes('--app=')) break;
    await sleep(50);
  }
  const m = /--app=(\S+)/.exec(args);
  if (!m) {
    child.kill('SIGKILL');
    throw new Error(`the program opened no window:\n${out}`);
  }
  return {
    data,
    launch: m[1],
    out: () => out,
    stop: async () => {
      if (child.exitCode !== null) return;
      const done = new Promise(r => child.once('exit', r));
      child.kill('SIGTERM');
      await Promise.race([done, sleep(5000)]);
      if (child.exitCode === null) child.kill('SIGKILL');
    },
  };
}

before(async () => {
  app = await startReadOnly();
  ctx = await launchBrowser();
  // The window's way in: the one-time address gives this browser the run's key.
  const r = await ctx.request.get(app.launch, { maxRedirects: 0 });
  assert.equal(r.status(), 303);
});
after(async () => {
  await ctx?.close();
  await app?.stop();
});

test('the folder is said in the window and in the log, and nothing is written into it', async () => {
  assert.match(app.launch, new RegExp(`^${URL0.replace(/[.]/g, '\\.')}\\?ticket=[0-9a-f]{32}$`));
  assert.deepEqual(fs.readdirSync(app.data), [], 'the mount held: nothing landed in the folder');
  // The log file cannot be opened there either: its lines go to standard error.
  const line = app.out().split('\n').find(l => l.includes('data folder not writable:'));
  assert.match(line, /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d data folder not writable: (.+): Read-only file system$/);
  assert.equal(/not writable: (.+): Read-only/.exec(line)[1], app.data);

  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', e => errors.push(e.message));
  await page.goto(URL0);
  await page.waitForFunction(() => typeof view === 'string' && document.querySelector('.screen.active'));
  assert.equal(await page.evaluate(() => Vpn.unwritableFolder()), app.data);
  const warn = await page.evaluate(() => {
    const box = document.getElementById('data-warn');
    return { shown: !box.classList.contains('hide') && box.getBoundingClientRect().height > 0,
      parts: [...box.children].map(c => c.textContent), role: box.getAttribute('role') };
  });
  assert.deepEqual(warn, { shown: true, role: 'alert', parts: ['Папка программы недоступна для записи', app.data,
    'Без записи в неё вход не сохранится, а VPN не включится. Разрешите запись в эту папку и перезапустите программу.'] });
  assert.equal(await page.evaluate(() => view), 'pay', 'the notice stands above the screen; it replaces none');
  assert.deepEqual(errors, []);
  await page.close();
});

test('no sign-in is started: trial, code, Telegram and e-mail each say why, and nothing reaches the service', async () => {
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', e => errors.push(e.message));
  const calls = [];
  page.on('request', r => { if (new URL(r.url()).pathname.startsWith('/api/app/')) calls.push(new URL(r.url()).pathname); });
  await page.goto(URL0);
  await page.waitForFunction(() => typeof view === 'string' && document.querySelector('.screen.active'));
  calls.length = 0;  // loading asks for nothing without a token, but that is not what this test is about
  const said = async () => {
    await page.waitForFunction(() => document.getElementById('toast').classList.contains('show'));
    const t = await page.evaluate(() => document.getElementById('toast').textContent);
    await page.evaluate(() => document.getElementById('toast').classList.remove('show'));
    return t;
  };
  const WHY = 'Вход невозможен: папка программы недоступна для записи';

  await page.click('#trial-pay button');
  assert.equal(await said(), WHY, 'trial');
  await page.evaluate(() => codeSheet());
  await page.fill('#code-in', 'VL-A1B2C3');
  await page.click('#code-go');
  assert.equal(await said(), WHY, 'code');
  await page.evaluate(() => { closeSheet(); go('login'); });
  await page.click('#tg-login');
  assert.equal(await said(), WHY, 'Telegram');
  assert.equal(await page.textContent('#tg-login'), 'Войти через Telegram');
  await page.evaluate(() => emailLoginSheet());
  await page.fill('#em-in', 'name@example.com');
  await page.click('#em-send');
  assert.equal(await said(), WHY, 'e-mail');
  await page.evaluate(() => closeSheet());

  assert.deepEqual(calls, []);
  assert.equal(await page.evaluate(() => [view, String(localStorage.getItem('token')), $('pill').textContent].join()),
    'login,null,VPN');
  assert.deepEqual(errors, []);
  await page.close();
});
