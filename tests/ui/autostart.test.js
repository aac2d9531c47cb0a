'use strict';
// Starting with the system and connecting by itself, in the browser against the real
// program: the two desktop rows on the account screen, the start-at-log-in switch read
// from the program (an XDG autostart entry in the program's own configuration folder
// here), and connecting at the first page load of a run, with its retries on a
// controlled clock.
process.env.VELKORA_UI_STATIC = '0';  // needs the program's bridge, not the page stand-in
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, launchBrowser, openPage } = require('./harness.js');
const v = require('./stack.js');

let running = [];  // what a test started, stopped in reverse order after it
async function started(thing) { running.push(thing); return thing; }
async function stopAll() {
  for (const t of running.reverse()) await t.stop();
  running = [];
}
after(stopAll);

// A fresh program (so its run has not seen a page load yet) and a browser.
async function freshProgram(env) {
  const app = await started(await startProgram({ env }));
  const ctx = await launchBrowser();
  running.push({ stop: () => ctx.close() });
  return { app, ctx };
}

// Runs before the page's scripts on its first load only: local storage as a user
// who signed in before would have it.
function seedStorage(items) {
  return `if (!sessionStorage.getItem('seeded')) {
    sessionStorage.setItem('seeded', '1');
    const items = ${JSON.stringify(items)};
    for (const k in items) localStorage.setItem(k, items[k]);
  }`;
}

const caption = page => page.evaluate(() => document.getElementById('power-lbl').textContent);
const waitCaption = (page, want, timeout = 20000) =>
  page.waitForFunction(w => document.getElementById('power-lbl').textContent === w, want, { timeout });
const shown = (page, id) => page.evaluate(i => { const e = document.getElementById(i); return !!e && e.offsetParent !== null; }, id);
const switchOn = (page, id) => page.evaluate(i => document.getElementById(i).classList.contains('on'), id);

// Requests of the page by path, as they are sent.
function requestLog(page) {
  const seen = [];
  page.on('request', r => seen.push(new URL(r.url()).pathname));
  return { count: p => seen.filter(x => x === p).length };
}

test('the two desktop rows: shown only under "win", in both themes; the switches read back what the program holds', async t => {
  t.after(stopAll);
  await started(await v.startService());
  const { app, ctx } = await freshProgram();
  const token = await v.account({ trial: true });
  const errors = [];
  const page = await openPage(ctx, app.url, { errors, init: [seedStorage({ token })] });
  const entry = path.join(app.dir, 'config', 'autostart', 'velkora-vpn.desktop');

  for (const theme of ['dark', 'light']) {
    await page.evaluate(th => { localStorage.setItem('theme', th); applyTheme(); go('account'); }, theme);
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('light')), theme === 'light');
    assert.equal(await shown(page, 'desk-rows'), true, theme);
    assert.equal(await shown(page, 'hap-row'), false, 'the tactile row stays hidden on the desktop');
    const rows = await page.evaluate(() => [...document.querySelectorAll('#desk-rows .lbl, #desk-rows .t, #desk-rows .s')]
      .map(e => e.textContent));
    assert.deepEqual(rows, ['Дополнительно', 'Запускать при входе в систему', 'VELKORA VPN будет ждать в трее',
      'Подключаться при запуске', 'VPN включится сам, как только программа запустится']);
    // The same row and switch look as the tactile row that the mobile host shows.
    // Compared in the same state: the tactile switch is on by default, ours off.
    const look = await page.evaluate(() => {
      const hap = document.getElementById('hap-row'), hapSw = document.getElementById('hap-sw');
      const ours = document.getElementById('as-sw'), was = hapSw.classList.contains('on');
      hap.style.display = 'block';
      // Read at rest, not partway through the switch's own transition.
      const still = document.createElement('style');
      still.textContent = '.sw, .sw::after { transition: none !important; }';
      document.head.append(still);
      const pick = e => { const c = getComputedStyle(e); return [c.width, c.borderRadius, c.backgroundColor, c.padding]; };
      const r = [pick(document.querySelector('#hap-row .row')), pick(document.querySelector('#as-row'))];
      for (const on of [false, true]) {
        hapSw.classList.toggle('on', on);
        ours.classList.toggle('on', on);
        r.push(pick(hapSw).concat(getComputedStyle(hapSw, '::after').transform),
          pick(ours).concat(getComputedStyle(ours, '::after').transform));
      }
      hapSw.classList.toggle('on', was);
      ours.classList.remove('on');
      hap.style.display = '';
      still.remove();
      return r;
    });
    assert.deepEqual(look[1], look[0], 'row look, ' + theme);
    assert.deepEqual(look[3], look[2], 'switch off, ' + theme);
    assert.deepEqual(look[5], look[4], 'switch on, ' + theme);
    assert.notDeepEqual(look[4], look[2], 'on and off differ');
  }
  // Without the desktop's class (the mobile host) the rows are not there.
  await page.evaluate(() => document.documentElement.classList.remove('win'));
  assert.equal(await shown(page, 'desk-rows'), false);
  await page.evaluate(() => document.documentElement.classList.add('win'));

  // Start at log-in: the switch shows the system, not a copy in the page.
  assert.equal(await switchOn(page, 'as-sw'), false);
  await page.click('#as-row');
  assert.equal(await switchOn(page, 'as-sw'), true);
  const text = fs.readFileSync(entry, 'utf8');
  assert.match(text, /^Exec=.*\/app\/velkora-vpn --background$/m);
  fs.rmSync(entry);
  await page.evaluate(() => go('home'));
  await page.evaluate(() => go('account'));
  assert.equal(await switchOn(page, 'as-sw'), false, 'an entry removed outside the program reads off');
  await page.click('#as-row');
  await page.click('#as-row');
  assert.equal(await switchOn(page, 'as-sw'), false);
  assert.equal(fs.existsSync(entry), false);

  // An error from the program is shown in the message line; the switch stays as it was.
  fs.rmSync(path.dirname(entry), { recursive: true, force: true });
  fs.writeFileSync(path.dirname(entry), 'not a folder');
  await page.click('#as-row');
  await page.waitForFunction(() => document.getElementById('toast').textContent.startsWith('Не удалось включить автозапуск: '));
  assert.equal(await switchOn(page, 'as-sw'), false);

  // Connect at start is the page's own preference, off until switched on.
  assert.equal(await switchOn(page, 'ac-sw'), false);
  await page.click('#ac-row');
  assert.deepEqual([await switchOn(page, 'ac-sw'), await page.evaluate(() => localStorage.getItem('autoconnect'))], [true, '1']);
  await page.click('#ac-row');
  assert.deepEqual([await switchOn(page, 'ac-sw'), await page.evaluate(() => localStorage.getItem('autoconnect'))], [false, '0']);
  assert.deepEqual(errors, []);
});

test('with "autoconnect" on, the first load of a run reaches "ON" without a press; a reload does not connect again', async t => {
  t.after(stopAll);
  const servers = await started(await v.startServers());
  await started(await v.startService([servers.entry('tcp')]));
  const token = await v.account({ trial: true });
  // The servers' root: the program's own check of the tunnel reaches their probe over https.
  const { app, ctx } = await freshProgram(servers.env);
  const errors = [];
  const page = await openPage(ctx, app.url, { errors, init: [seedStorage({ token, autoconnect: '1' })] });
  const log = requestLog(page);
  await waitCaption(page, 'ПОДКЛЮЧЕНО');
  assert.equal(await page.evaluate(() => document.getElementById('status').textContent), 'Подключено · защищено');
  assert.equal(await v.viaProxy(servers.siteUrl()), 'tunnel tcp', 'traffic goes through the tunnel');

  // Off by hand, then a reload: the run has had its first load.
  await page.click('#power');
  await waitCaption(page, 'ПОДКЛЮЧИТЬ');
  const answered = page.waitForResponse(r => r.url().endsWith('/bridge/firstLoad'));
  await page.reload();
  assert.equal(await (await answered).text(), '0');
  // The state poll a second later comes after anything the load would have started.
  await page.waitForResponse(r => r.url().endsWith('/bridge/state'));
  await page.waitForResponse(r => r.url().endsWith('/bridge/state'));
  assert.equal(log.count('/bridge/connectEx'), 0);
  assert.equal(log.count('/api/app/config'), 0);
  assert.equal(await caption(page), 'ПОДКЛЮЧИТЬ');
  assert.deepEqual(errors, []);
});

// The service out of reach and no list kept: each attempt fails for lack of network.
async function unreachableStart(t, storage) {
  t.after(stopAll);
  const { app, ctx } = await freshProgram();
  const page = await ctx.newPage();
  // Paused: time moves only when the test moves it.
  await page.clock.install({ time: new Date('2026-12-18T08:00:00Z') });
  await page.clock.pauseAt(new Date('2026-12-18T08:00:01Z'));
  await page.addInitScript(seedStorage(storage));
  const log = requestLog(page);
  const failures = [];
  page.on('requestfinished', r => { if (new URL(r.url()).pathname === '/api/app/config') failures.push(r); });
  await page.goto(app.url);
  const attempts = n => page.waitForFunction(
    () => !connecting && document.getElementById('status').classList.contains('err'), null, { timeout: 10000, polling: 50 })
    .then(() => assert.equal(log.count('/api/app/config'), n));
  return { page, log, attempts };
}

test('without network the start is tried again after 10 s, 30 s, 60 s, then every 5 minutes, until the user presses the button', async t => {
  const { page, log, attempts } = await unreachableStart(t, { token: 'tok-unreachable', autoconnect: '1' });
  await attempts(1);
  assert.equal(await page.evaluate(() => document.getElementById('status').textContent), 'Нет связи с сервером. Проверьте интернет');
  const config = () => log.count('/api/app/config');
  // Just short of each pause nothing is sent; at its end the next attempt is.
  let n = 1;
  for (const pause of [10, 30, 60, 300, 300]) {
    await page.clock.fastForward(pause * 1000 - 100);
    assert.equal(config(), n, `nothing before ${pause} s`);
    await page.clock.fastForward(100);
    await attempts(++n);
  }
  // The user's press is one attempt of its own, and the schedule stops with it.
  await page.click('#power');
  await attempts(++n);
  await page.clock.fastForward(3600 * 1000);
  // A second press shows the hour passed without an attempt: it is the only one.
  await page.click('#power');
  await attempts(++n);
});

test('switching the preference off stops the retries; a refusal (no subscription) is shown once and not retried', async t => {
  await t.test('preference off', async t => {
    const { page, attempts } = await unreachableStart(t, { token: 'tok-unreachable', autoconnect: '1' });
    await attempts(1);
    await page.evaluate(() => go('account'));
    await page.click('#ac-row');
    await page.clock.fastForward(3600 * 1000);
    await page.evaluate(() => go('home'));
    await page.click('#power');
    await attempts(2);
  });
  await t.test('no subscription', async t => {
    t.after(stopAll);
    await started(await v.startService());
    const token = await v.account({ trial: false });
    const { app, ctx } = await freshProgram();
    const page = await ctx.newPage();
    await page.clock.install({ time: new Date('2026-12-18T08:00:00Z') });
    await page.clock.pauseAt(new Date('2026-12-18T08:00:01Z'));
    await page.addInitScript(seedStorage({ token, autoconnect: '1' }));
    const log = requestLog(page);
    await page.goto(app.url);
    const refused = 'Подписка не активна — продлите во вкладке «Тарифы»';
    const refusedShown = () => page.waitForFunction(
      x => !connecting && document.getElementById('status').textContent === x, refused, { polling: 50 });
    await refusedShown();
    assert.equal(log.count('/api/app/config'), 1);
    await page.clock.fastForward(3600 * 1000);
    // Without a subscription the page stays on the purchase screen; the user goes home to press.
    await page.evaluate(() => go('home'));
    await page.click('#power');
    await refusedShown();
    assert.equal(log.count('/api/app/config'), 2, 'only the press after the hour');
  });
});
