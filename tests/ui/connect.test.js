'use strict';
// Connecting from the home screen with everything real: the program (bridge, controller,
// system proxy), the development service through the program's relay, the engine, and
// VPN servers of the three kinds the service hands out, each answering a made-up name
// with its own kind.
process.env.VELKORA_UI_STATIC = '0';  // needs the program's bridge, not the page stand-in
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startProgram, launchBrowser, openPage, sleep } = require('./harness.js');
const v = require('./stack.js');

let servers, TARGET, A, B, svc, app, ctx, page, token;
const errors = [];
const seen = [];  // paths of the page's requests to the program

before(async () => {
  servers = await v.startServers();
  TARGET = servers.siteUrl();
  A = servers.entry('tcp');
  B = servers.entry('xhttp');
  svc = await v.startService(servers.entries);
  token = await v.account({ trial: true });
  app = await startProgram({ env: servers.env });
  ctx = await launchBrowser();
  page = await openPage(ctx, app.url, { errors });
  page.on('request', r => seen.push(new URL(r.url()).pathname));
  await signedIn(token);
});

after(async () => {
  await ctx?.close();
  await app?.stop();
  await svc?.stop();
  await servers?.stop();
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

// Picks a server in the page's server sheet by its name (the page draws the flag as a picture).
async function choose(name) {
  await page.click('#srv-row');
  await page.click(`#sheet-in .opt:has-text("${name.replace(/\p{RI}{2}\s*/gu, '')}")`);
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
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('servers'))), servers.entries);

  // Automatic choice: the engine picks one of the three servers.
  assert.match(await v.viaProxy(TARGET), /^tunnel (tcp|xhttp|hysteria2)$/);

  // The timer runs on.
  await page.waitForFunction(() => /^00:00:0[1-9]/.test(document.getElementById('timer').innerText), null, { timeout: 3000 });

  await page.click('#power');
  await waitCaption('ПОДКЛЮЧИТЬ');
  assert.equal(await text('status'), 'Не защищено');
  assert.equal(await page.innerText('#timer'), '');
  assert.ok(await v.waitPort(10809, false));
});

// A name as the page shows it, where a flag is a picture: its letters in place of the flag.
const shownName = name => name.replace(/\p{RI}{2}/gu, f => [...f].map(c => String.fromCodePoint(c.codePointAt(0) - 0x1F1E6 + 65)).join(''));

test('the server sheet lists the service\'s three servers with their kinds\' texts', async () => {
  await page.click('#srv-row');
  try {
    const rows = await page.$$eval('#sheet-in .opt', os => os.map(o => [
      [...o.querySelector('.t').childNodes].map(n => (n.nodeName === 'IMG' ? n.alt : n.textContent)).join(''),
      o.querySelector('.s').textContent, o.classList.contains('on')]));
    assert.deepEqual(rows, [
      ['⚡ Авто — лучший сервер', 'Рекомендуем: сам переключится, если сервер упадёт', true],
      [shownName(servers.entry('tcp').name), 'VLESS Reality', false],
      [shownName(servers.entry('xhttp').name), 'XHTTP — если основной режут', false],
      [shownName(servers.entry('hysteria2').name), 'Hysteria2 — если основной режут', false],
    ]);
  } finally {
    await page.evaluate(() => closeSheet());
  }
});

test('each kind: chosen in the page, it connects and carries traffic; with its server stopped the same request fails', async t => {
  for (const kind of servers.kinds) {
    await t.test(kind, async () => {
      const entry = servers.entry(kind);
      await choose(entry.name);
      await pressAndWaitOn();
      const r = await record();
      assert.deepEqual([r.state, r.label], ['ON', entry.name]);
      assert.equal(await v.viaProxy(TARGET), `tunnel ${kind}`);
      await servers.stopServer(kind);
      try {
        assert.match(await v.viaProxy(TARGET), /^(error|status) /);
      } finally {
        await servers.startServer(kind);
      }
      await disconnect();
    });
  }
});

test('choosing a server while off only stores it; while on it reconnects with the new id', async () => {
  const before = count('/bridge/connectEx');
  await choose(B.name);
  assert.equal(await page.evaluate(() => localStorage.getItem('server')), 'de-1');
  assert.equal(await text('srv-sub'), 'Выбран вручную · нажмите, чтобы сменить');
  await sleep(300);
  assert.equal(count('/bridge/connectEx'), before);
  assert.equal((await record()).state, 'OFF');

  await pressAndWaitOn();
  assert.equal((await record()).label, B.name);
  assert.equal(await v.viaProxy(TARGET), 'tunnel xhttp');

  const sent = page.waitForRequest(r => new URL(r.url()).pathname === '/bridge/connectEx');
  await choose(A.name);
  const args = JSON.parse((await sent).postData());
  assert.deepEqual(args.slice(1, 3), ['nl-1', A.name]);
  await page.waitForFunction(l => { const s = vpnState(); return s.state === 'ON' && s.label === l; }, A.name, { timeout: 15000 });
  assert.equal(await v.viaProxy(TARGET), 'tunnel tcp');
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
  await choose(A.name);
  await pressAndWaitOn();
  assert.equal(await v.viaProxy(TARGET), 'tunnel tcp');
  await page.click('#mode-row');
  assert.equal(await text('mode-note'), 'Изменения применяются сразу — VPN переподключится на секунду.');

  // Only chosen services through the VPN: the made-up name now goes direct and fails.
  let since = (await record()).connectedAt;
  let sent = page.waitForRequest(r => new URL(r.url()).pathname === '/bridge/connectEx');
  await page.click('#mode-list .opt:has-text("По сайтам")');
  assert.equal(JSON.parse(JSON.parse((await sent).postData())[3]).mode, 'sites');
  await reconnected(since);
  assert.match(await v.viaProxy(TARGET), /^(error|status) /);

  // Its own site entry brings it back through the VPN.
  since = (await record()).connectedAt;
  await page.fill('#site-in', 'https://Marker.invalid/path');
  await page.click('#sites-box button:has-text("Добавить")');
  await reconnected(since);
  assert.equal(await v.viaProxy(TARGET), 'tunnel tcp');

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
  await signedIn(token, { servers: JSON.stringify(servers.entries), server: 'de-1' });
  await svc.stop();
  svc = null;
  await pressAndWaitOn();
  assert.equal((await record()).label, B.name);
  assert.equal(await v.viaProxy(TARGET), 'tunnel xhttp');
  await disconnect();

  await signedIn(token);
  await page.click('#power');
  await page.waitForFunction(() => document.getElementById('status').textContent === 'Нет связи с сервером. Проверьте интернет');
  assert.equal(await caption(), 'ПОДКЛЮЧИТЬ');
  assert.equal((await record()).state, 'OFF');
});

test('no script errors on the way', () => assert.deepEqual(errors, []));
