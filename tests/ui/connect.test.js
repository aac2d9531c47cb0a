'use strict';
// Connecting from the home screen with everything real: the program (bridge, controller,
// system proxy), the development service through the program's relay, the development
// engine, and two VPN server engines that each lead to a site with its own marker.
process.env.VELKORA_UI_STATIC = '0';  // needs the program's bridge, not the page stand-in
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startProgram, launchBrowser, openPage, sleep } = require('./harness.js');
const v = require('./stack.js');

const A = v.serverEntry('nl-1', '🇳🇱 Нидерланды', 'tcp', 47510);
const B = v.serverEntry('de-1', '🇩🇪 Германия', 'tcp', 47511);
const TARGET = 'http://marker.invalid/';

let sites = [], engines = [], svc, app, ctx, page, token;
const errors = [];
const seen = [];  // paths of the page's requests to the program

before(async () => {
  sites = [await v.startSite('site-A'), await v.startSite('site-B')];
  engines = [await v.startServerEngine(47510, sites[0].port), await v.startServerEngine(47511, sites[1].port)];
  svc = await v.startService([A, B]);
  token = await v.account({ trial: true });
  app = await startProgram();
  ctx = await launchBrowser();
  page = await openPage(ctx, app.url, { errors });
  page.on('request', r => seen.push(new URL(r.url()).pathname));
  await signedIn(token);
});

after(async () => {
  await ctx?.close();
  await app?.stop();
  await svc?.stop();
  for (const e of engines) await e.stop();
  for (const s of sites) await s.close();
});

async function signedIn(tok, keep = {}, screen = 'home') {
  await page.evaluate(([t, keep]) => {
    localStorage.clear();
    localStorage.setItem('token', t);
    for (const [k, val] of Object.entries(keep)) localStorage.setItem(k, val);
  }, [tok, keep]);
  await page.reload();
  await page.waitForFunction(v => view === v && document.getElementById('s-' + v).classList.contains('active'), screen);
}

const text = id => page.evaluate(i => document.getElementById(i).textContent, id);
const caption = () => text('power-lbl');
const record = () => page.evaluate(() => vpnState());
const waitCaption = (want, timeout = 15000) =>
  page.waitForFunction(w => document.getElementById('power-lbl').textContent === w, want, { timeout });
const count = p => seen.filter(x => x === p).length;

// "ON" again after a reconnect: a new connection has a new start time, so the old
// engine's last moments are never taken for the new one.
const reconnected = since => page.waitForFunction(t => { const s = vpnState(); return s.state === 'ON' && s.connectedAt !== t; },
  since, { timeout: 15000 });

async function pressAndWaitOn() {
  await page.click('#power');
  await waitCaption('ПОДКЛЮЧЕНО');
}

async function disconnect() {
  if ((await record()).state === 'OFF') return;
  await page.click('#power');
  await waitCaption('ПОДКЛЮЧИТЬ');
  assert.ok(await v.waitPort(10809, false), 'the engine is gone');
}

test('the power button connects, the page shows it, and traffic goes through the tunnel', async () => {
  assert.equal(await caption(), 'ПОДКЛЮЧИТЬ');
  assert.equal(await text('status'), 'Не защищено');
  assert.equal(await v.portOpen(10809), false);

  // Two presses in one go: the second comes while the list is being fetched and does nothing.
  const first = await page.evaluate(() => {
    const p = document.getElementById('power');
    p.click();
    const during = [document.getElementById('power-lbl').textContent, document.getElementById('status').textContent, p.className];
    p.click();
    return during;
  });
  assert.deepEqual(first, ['ПОДКЛЮЧАЮ', 'Подключение…', 'power wait']);
  await waitCaption('ПОДКЛЮЧЕНО');
  assert.equal(count('/api/app/config'), 1);
  assert.equal(count('/bridge/connectEx'), 1);

  assert.equal(await text('status'), 'Подключено · защищено');
  const r = await record();
  assert.equal(r.state, 'ON');
  assert.equal(r.label, '⚡ Авто — лучший сервер');
  assert.match(await page.innerText('#timer'), /^00:00:0\d · ⚡ Авто — лучший сервер\nнажмите на кнопку, чтобы отключить$/);
  // The list came fresh from the service and was kept.
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('servers'))), [A, B]);

  // Automatic choice: the engine picks one of the two servers.
  assert.match(await v.viaProxy(TARGET), /^site-[AB]$/);

  // The timer runs on.
  await page.waitForFunction(() => /^00:00:0[1-9]/.test(document.getElementById('timer').innerText), null, { timeout: 3000 });

  await page.click('#power');
  await waitCaption('ПОДКЛЮЧИТЬ');
  assert.equal(await text('status'), 'Не защищено');
  assert.equal(await page.innerText('#timer'), '');
  assert.ok(await v.waitPort(10809, false));
});

test('choosing a server while off only stores it; while on it reconnects with the new id', async () => {
  const before = count('/bridge/connectEx');
  await page.click('#srv-row');
  await page.click('#sheet-in .opt:has-text("Германия")');
  assert.equal(await page.evaluate(() => localStorage.getItem('server')), 'de-1');
  assert.equal(await text('srv-sub'), 'Выбран вручную · нажмите, чтобы сменить');
  await sleep(300);
  assert.equal(count('/bridge/connectEx'), before);
  assert.equal((await record()).state, 'OFF');

  await pressAndWaitOn();
  assert.equal((await record()).label, B.name);
  assert.equal(await v.viaProxy(TARGET), 'site-B');

  const sent = page.waitForRequest(r => new URL(r.url()).pathname === '/bridge/connectEx');
  await page.click('#srv-row');
  await page.click('#sheet-in .opt:has-text("Нидерланды")');
  const args = JSON.parse((await sent).postData());
  assert.deepEqual(args.slice(1, 3), ['nl-1', A.name]);
  await page.waitForFunction(l => { const s = vpnState(); return s.state === 'ON' && s.label === l; }, A.name, { timeout: 15000 });
  assert.equal(await v.viaProxy(TARGET), 'site-A');
  await disconnect();
});

test('a press while the program is connecting disconnects', async () => {
  const outcome = await page.evaluate(async () => {
    document.getElementById('power').click();
    const end = Date.now() + 10000;
    while (Date.now() < end) {
      const st = vpnState().state;
      if (st === 'CONNECTING' && !connecting) {
        document.getElementById('power').click();
        return 'pressed';
      }
      if (st === 'ON') return 'missed';
      await new Promise(r => setTimeout(r, 0));
    }
    return 'timeout';
  });
  assert.equal(outcome, 'pressed');
  await waitCaption('ПОДКЛЮЧИТЬ');
  // The cancelled start stays cancelled.
  await sleep(1500);
  assert.equal((await record()).state, 'OFF');
  assert.equal(await caption(), 'ПОДКЛЮЧИТЬ');
  assert.equal(await v.portOpen(10809), false);
});

test('the routing choice reaches the engine, and a change while on reconnects', async () => {
  await pressAndWaitOn();
  assert.equal(await v.viaProxy(TARGET), 'site-A');
  await page.click('#mode-row');
  assert.equal(await text('mode-note'), 'Изменения применяются сразу — VPN переподключится на секунду.');

  // Only chosen services through the VPN: the made-up name now goes direct and fails.
  let since = (await record()).connectedAt;
  let sent = page.waitForRequest(r => new URL(r.url()).pathname === '/bridge/connectEx');
  await page.click('#mode-list .opt:has-text("По сайтам")');
  assert.equal(JSON.parse(JSON.parse((await sent).postData())[3]).mode, 'sites');
  await reconnected(since);
  assert.notEqual(await v.viaProxy(TARGET), 'site-A');

  // Its own site entry brings it back through the VPN.
  since = (await record()).connectedAt;
  await page.fill('#site-in', 'https://Marker.invalid/path');
  await page.click('#sites-box button:has-text("Добавить")');
  await reconnected(since);
  assert.equal(await v.viaProxy(TARGET), 'site-A');

  since = (await record()).connectedAt;
  await page.click('#mode-list .opt:has-text("Весь трафик")');
  await reconnected(since);
  await page.click('#s-mode .back');
  await disconnect();
});

test('an engine that dies shows the program\'s message', async () => {
  await pressAndWaitOn();
  const pids = v.enginePids(app.dir);
  assert.equal(pids.length, 1);
  process.kill(pids[0], 'SIGKILL');
  await page.waitForFunction(() => document.getElementById('status').textContent === 'Ядро VPN остановилось — нажмите кнопку ещё раз',
    null, { timeout: 5000 });
  assert.equal(await caption(), 'ПОДКЛЮЧИТЬ');
  assert.equal(await page.getAttribute('#power', 'class'), 'power err');
  assert.equal(await page.getAttribute('#status', 'class'), 'status err');
});

test('without a subscription the program is not asked to connect', async () => {
  // The service makes one app account per device with a trial behind it: another device.
  // A record without a subscription sends the user to the purchase screen; the home
  // screen is still one tab away.
  await signedIn(await v.account({ trial: false, hwid: 'lnx-second-device' }), {}, 'pay');
  await page.evaluate(() => go('home'));
  const before = count('/bridge/connectEx');
  await page.click('#power');
  await page.waitForFunction(() => document.getElementById('status').textContent === 'Подписка не активна — продлите во вкладке «Тарифы»');
  assert.equal(await caption(), 'ПОДКЛЮЧИТЬ');
  assert.equal(count('/bridge/connectEx'), before);
  await signedIn(token);
});

test('with the service out of reach the kept list is used; without one the error shows', async () => {
  await signedIn(token, { servers: JSON.stringify([A, B]), server: 'de-1' });
  await svc.stop();
  svc = null;
  await pressAndWaitOn();
  assert.equal((await record()).label, B.name);
  assert.equal(await v.viaProxy(TARGET), 'site-B');
  await disconnect();

  await signedIn(token);
  await page.click('#power');
  await page.waitForFunction(() => document.getElementById('status').textContent === 'Ошибка 502');
  assert.equal(await caption(), 'ПОДКЛЮЧИТЬ');
  assert.equal((await record()).state, 'OFF');
});

test('no script errors on the way', () => assert.deepEqual(errors, []));
