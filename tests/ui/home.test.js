'use strict';
// The home screen's connection control and server choice, with the bridge and the
// service call replaced in the page by recording stand-ins, so every branch is reachable.
const { test, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const { startProgram, launchBrowser, openPage } = require('./harness.js');

let app, ctx, page;
const errors = [];
before(async () => {
  app = await startProgram();
  ctx = await launchBrowser();
  page = await openPage(ctx, app.url, { errors });
});
after(async () => { await ctx?.close(); await app?.stop(); });

const LIST = [
  { id: 'nl-1', name: 'Нидерланды', kind: 'tcp', outbound: { protocol: 'vless' } },
  { id: 'auto-x', name: '⚡ Авто (резерв)', kind: 'tcp', outbound: { protocol: 'vless' } },
  { id: 'de-2', name: 'Германия <b>XHTTP</b>', kind: 'xhttp', outbound: { protocol: 'vless' } },
  { id: 'fi-3', name: 'Финляндия', kind: 'hy2', outbound: { protocol: 'hysteria2' } },
  { id: 'se-4', name: 'Швеция', kind: 'quic-new', outbound: { protocol: 'other' } },
];

// Fresh storage and stand-ins before every test: a bridge whose state text the test sets,
// and an api() whose "/config" answer the test sets, held until released when asked.
beforeEach(async () => {
  await page.evaluate(() => {
    localStorage.clear();
    const f = window.__f = { state: '{"state":"OFF"}', calls: [], api: [], answer: { servers: [] }, hold: false, release: null };
    window.Vpn = {
      hwid: () => 'test-hwid', model: () => 'Linux PC', osVersion: () => 'Debian', version: () => '1.0 (Linux)',
      // "AGO:<ms>" in place of a time stands for that long before this very call.
      state: () => f.state.replace(/"AGO:(\d+)"/g, (m, ms) => String(Date.now() - Number(ms))),
      connect: (...a) => { f.calls.push(['connect', ...a]); },
      connectEx: (...a) => { f.calls.push(['connectEx', ...a]); },
      disconnect: () => { f.calls.push(['disconnect']); },
      openUrl: () => {}, paste: () => '', copy: () => {},
    };
    window.api = path => {
      f.api.push(path);
      const answer = f.answer;
      const done = () => (answer.fail ? Promise.reject(Object.assign(new Error(answer.fail.message), answer.fail)) : Promise.resolve(answer));
      if (!f.hold) return done();
      return new Promise(r => { f.release = () => r(); }).then(done);
    };
    window.refreshMe = () => { f.calls.push(['refreshMe']); };
    servers = null;
    localErr = '';
    closeSheet();
    go('home');
  });
});

const fake = patch => page.evaluate(p => Object.assign(window.__f, p), patch);
const calls = () => page.evaluate(() => window.__f.calls);
const settle = () => page.evaluate(() => new Promise(r => setTimeout(r, 0)));
const display = () => page.evaluate(() => {
  const p = document.getElementById('power');
  return {
    cls: ['on', 'wait', 'err'].filter(c => p.classList.contains(c)).join(' '),
    cap: document.getElementById('power-lbl').textContent,
    icon: document.getElementById('power-ic').getAttribute('data-ic'),
    status: document.getElementById('status').textContent,
    statusCls: ['on', 'err'].filter(c => document.getElementById('status').classList.contains(c)).join(' '),
    timer: document.getElementById('timer').innerText,
  };
});
const state = (s, extra = {}) => JSON.stringify({ connectedAt: 0, error: '', label: '', state: s, ...extra });

test('a press fetches a fresh list and hands it to the bridge; a second press meanwhile does nothing', async () => {
  await fake({ hold: true, answer: { servers: LIST } });
  await page.click('#power');
  let d = await display();
  assert.deepEqual([d.cap, d.cls, d.status], ['ПОДКЛЮЧАЮ', 'wait', 'Подключение…']);
  await page.click('#power');
  await page.evaluate(() => onPower());
  assert.deepEqual(await page.evaluate(() => window.__f.api), ['/config']);
  assert.deepEqual(await calls(), []);

  await page.evaluate(() => window.__f.release());
  await settle();
  const c = await calls();
  assert.equal(c.length, 1);
  assert.equal(c[0][0], 'connectEx');
  // The list goes out whole, "Авто" entry included, exactly as the service sent it.
  assert.deepEqual(JSON.parse(c[0][1]), LIST);
  assert.deepEqual(c[0].slice(2, 4), ['auto', '⚡ Авто — лучший сервер']);
  assert.equal(c[0][4], '{"mode":"all"}');
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('servers'))), LIST);
  d = await display();
  assert.deepEqual([d.cap, d.cls, d.status], ['ПОДКЛЮЧИТЬ', '', 'Не защищено']);
});

test('a bridge without connectEx gets connect with three texts', async () => {
  await fake({ answer: { servers: LIST } });
  await page.evaluate(() => { localStorage.setItem('server', 'fi-3'); delete window.Vpn.connectEx; });
  await page.evaluate(() => connect());
  assert.deepEqual(await calls(), [['connect', JSON.stringify(LIST), 'fi-3', 'Финляндия']]);
});

test('failures of the server list call', async () => {
  const cases = [
    // [what "/config" does, stored list, expected status line, bridge called]
    [{ code: 402, message: 'Payment Required' }, LIST, 'Подписка не активна — продлите во вкладке «Тарифы»', false],
    [{ code: 502, message: 'Ошибка 502' }, LIST, 'Не защищено', true],
    [{ code: 0, message: 'Нет связи с сервером. Проверьте интернет' }, LIST, 'Не защищено', true],
    [{ code: 502, message: 'Ошибка 502' }, null, 'Ошибка 502', false],
    [{ code: 0, message: 'Нет связи с сервером. Проверьте интернет' }, null, 'Нет связи с сервером. Проверьте интернет', false],
    [{ code: 500, message: 'Сервис <i>занят</i>' }, LIST, 'Сервис <i>занят</i>', false],
  ];
  for (const [fail, kept, status, bridged] of cases) {
    const label = `${fail.code} with${kept ? '' : 'out'} a kept list`;
    await page.evaluate(kept => { window.__f.calls = []; servers = kept; }, kept);
    await fake({ answer: { fail } });
    await page.evaluate(() => connect());
    const c = await calls();
    if (bridged) {
      assert.equal(c.length, 1, label);
      assert.deepEqual(JSON.parse(c[0][1]), kept, label);
    } else {
      assert.ok(!c.some(x => x[0].startsWith('connect')), label);
    }
    const d = await display();
    assert.equal(d.status, status, label);
    assert.deepEqual([d.cls, d.statusCls, d.cap], bridged ? ['', '', 'ПОДКЛЮЧИТЬ'] : ['err', 'err', 'ПОДКЛЮЧИТЬ'], label);
    assert.equal(c.some(x => x[0] === 'refreshMe'), fail.code === 402, label);
    assert.equal(await page.evaluate(() => document.querySelector('#status i')), null, 'service text stays text');
  }
});

test('without a bridge the page says so instead of connecting', async () => {
  await fake({ answer: { servers: LIST } });
  await page.evaluate(() => { window.Vpn = undefined; });
  await page.evaluate(() => connect());
  const d = await display();
  assert.deepEqual([d.status, d.cls, d.cap], ['Подключение работает только в приложении', 'err', 'ПОДКЛЮЧИТЬ']);
});

test('a press while the controller connects or is on disconnects', async () => {
  for (const s of ['CONNECTING', 'ON']) {
    await page.evaluate(() => { window.__f.calls = []; window.__f.api = []; });
    await fake({ state: state(s, { connectedAt: Date.now() }) });
    await page.click('#power');
    assert.deepEqual(await calls(), [['disconnect']], s);
    assert.deepEqual(await page.evaluate(() => window.__f.api), [], s);
  }
  // After an error a press connects again.
  await page.evaluate(() => { window.__f.calls = []; });
  await fake({ state: state('ERROR', { error: 'x' }), answer: { servers: LIST } });
  await page.click('#power');
  await settle();
  assert.equal((await calls())[0][0], 'connectEx');
});

test('the display follows the state record', async () => {
  const ago = ms => 'AGO:' + ms;
  const cases = [
    [state('OFF'), { cap: 'ПОДКЛЮЧИТЬ', cls: '', icon: 'shield', status: 'Не защищено', statusCls: '', timer: '' }],
    // An old error stays in the record after a disconnect; it is shown only in "ERROR".
    [state('OFF', { error: 'старое' }), { cap: 'ПОДКЛЮЧИТЬ', cls: '', icon: 'shield', status: 'Не защищено', statusCls: '', timer: '' }],
    [state('CONNECTING'), { cap: 'ПОДКЛЮЧАЮ', cls: 'wait', icon: 'shield', status: 'Подключение…', statusCls: '', timer: '' }],
    [state('ON', { connectedAt: ago(3725 * 1000), label: 'NL <b>1</b>' }),
      { cap: 'ПОДКЛЮЧЕНО', cls: 'on', icon: 'shieldok', status: 'Подключено · защищено', statusCls: 'on',
        timer: '01:02:05 · NL <b>1</b>\nнажмите на кнопку, чтобы отключить' }],
    [state('ON', { connectedAt: ago(100 * 3600 * 1000) }),
      { cap: 'ПОДКЛЮЧЕНО', cls: 'on', icon: 'shieldok', status: 'Подключено · защищено', statusCls: 'on',
        timer: '100:00:00\nнажмите на кнопку, чтобы отключить' }],
    [state('ON'), { cap: 'ПОДКЛЮЧЕНО', cls: 'on', icon: 'shieldok', status: 'Подключено · защищено', statusCls: 'on', timer: '' }],
    [state('ERROR', { error: 'Ядро VPN остановилось — нажмите кнопку ещё раз' }),
      { cap: 'ПОДКЛЮЧИТЬ', cls: 'err', icon: 'shield', status: 'Ядро VPN остановилось — нажмите кнопку ещё раз', statusCls: 'err', timer: '' }],
    [state('ERROR'), { cap: 'ПОДКЛЮЧИТЬ', cls: 'err', icon: 'shield', status: 'Ошибка подключения', statusCls: 'err', timer: '' }],
    // The engine runs but its server does not answer: only the status line says so.
    [state('ON', { connectedAt: ago(3725 * 1000), label: 'NL', noAnswer: true }),
      { cap: 'ПОДКЛЮЧЕНО', cls: 'on', icon: 'shieldok', status: 'Подключено · сервер не отвечает', statusCls: 'err',
        timer: '01:02:05 · NL\nнажмите на кнопку, чтобы отключить' }],
    // Only a true flag counts, and only while "ON".
    [state('ON', { noAnswer: 'true' }), { cap: 'ПОДКЛЮЧЕНО', cls: 'on', icon: 'shieldok', status: 'Подключено · защищено', statusCls: 'on', timer: '' }],
    [state('OFF', { noAnswer: true }), { cap: 'ПОДКЛЮЧИТЬ', cls: '', icon: 'shield', status: 'Не защищено', statusCls: '', timer: '' }],
    [state('CONNECTING', { noAnswer: true }), { cap: 'ПОДКЛЮЧАЮ', cls: 'wait', icon: 'shield', status: 'Подключение…', statusCls: '', timer: '' }],
    ['not json {', { cap: 'ПОДКЛЮЧИТЬ', cls: '', icon: 'shield', status: 'Не защищено', statusCls: '', timer: '' }],
    ['null', { cap: 'ПОДКЛЮЧИТЬ', cls: '', icon: 'shield', status: 'Не защищено', statusCls: '', timer: '' }],
  ];
  for (const [text, want] of cases) {
    await fake({ state: text });
    await page.evaluate(() => paintVpn());
    assert.deepEqual(await display(), want, text);
  }
  // No bridge at all reads as "OFF" too.
  await page.evaluate(() => { window.Vpn = undefined; paintVpn(); });
  assert.equal((await display()).cap, 'ПОДКЛЮЧИТЬ');
});

test('the power icon is redrawn only when it changes', async () => {
  const redraws = await page.evaluate(async () => {
    const f = window.__f;
    f.state = '{"state":"OFF"}';
    paintVpn();
    const ic = document.getElementById('power-ic');
    let n = 0;
    const mo = new MutationObserver(m => { n += m.filter(x => x.type === 'childList').length; });
    mo.observe(ic, { childList: true });
    const count = async () => { await new Promise(r => setTimeout(r, 0)); const v = n; n = 0; return v; };
    const out = {};
    paintVpn(); paintVpn(); out.offAgain = await count();
    f.state = JSON.stringify({ state: 'ON', connectedAt: Date.now() });
    paintVpn(); out.toOn = await count();
    paintVpn(); paintVpn(); out.onAgain = await count();
    mo.disconnect();
    return out;
  });
  assert.equal(redraws.offAgain, 0);
  assert.ok(redraws.toOn > 0);
  assert.equal(redraws.onAgain, 0);
});

test('the state is polled once a second on the home screen only', async () => {
  await page.evaluate(on => { paintVpn(); go('account'); window.__f.state = on; }, state('ON', { connectedAt: Date.now() - 5000 }));
  await page.waitForTimeout(1300);
  assert.equal((await display()).cap, 'ПОДКЛЮЧИТЬ');
  await page.evaluate(() => go('home'));
  await page.waitForFunction(() => document.getElementById('power-lbl').textContent === 'ПОДКЛЮЧЕНО', null, { timeout: 1500 });
  const t1 = (await display()).timer;
  await page.waitForTimeout(1100);
  assert.notEqual((await display()).timer, t1, 'the timer moves on');
});

// The program checks traffic only while the home screen reads the state: its own reads say "home".
test('the home screen\'s poll reads the state as "home", other reads do not', async () => {
  await page.evaluate(() => {
    const f = window.__f, read = window.Vpn.state;
    f.from = [];
    window.Vpn.state = from => { f.from.push(from === undefined ? '-' : from); return read(); };
  });
  await page.waitForFunction(() => window.__f.from.length >= 1, null, { timeout: 1500 });
  const { polls, others } = await page.evaluate(() => {
    const f = window.__f, n = f.from.length;
    onPower();  // reads the state, and connect() paints it
    go('mode');  // the mode screen reads it too
    return { polls: f.from.slice(0, n), others: f.from.slice(n) };
  });
  assert.ok(polls.length >= 1 && polls.every(x => x === 'home'), polls.join());
  assert.ok(others.length >= 2 && others.every(x => x === '-'), others.join());
  await page.evaluate(() => { window.__f.from = []; });
  await page.waitForTimeout(1300);
  assert.deepEqual(await page.evaluate(() => window.__f.from), [], 'none from another screen');
});

test('hidden, the page reads no state; shown again, it repaints at once', async () => {
  const seen = () => page.evaluate(() => window.__f.reads);
  await page.evaluate(() => {
    const f = window.__f, read = window.Vpn.state;
    f.reads = 0;
    window.Vpn.state = () => { f.reads++; return read(); };
    paintVpn();
    Object.defineProperty(document, 'hidden', { get: () => true, configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
    f.reads = 0;
  });
  await fake({ state: state('ON', { connectedAt: 'AGO:5000' }) });
  await page.waitForTimeout(2200);
  assert.equal(await seen(), 0);
  assert.equal((await display()).cap, 'ПОДКЛЮЧИТЬ');
  const cap = await page.evaluate(() => {
    delete document.hidden;
    document.dispatchEvent(new Event('visibilitychange'));
    return document.getElementById('power-lbl').textContent;
  });
  assert.equal(cap, 'ПОДКЛЮЧЕНО');
  await page.waitForTimeout(1100);
  assert.ok(await seen() >= 2, 'the poll goes on');
});

test('the server row and the server sheet', async () => {
  // No list yet: only a message.
  await page.click('#srv-row');
  assert.equal(await page.textContent('#toast'), 'Список серверов появится после первого подключения');
  assert.equal(await page.evaluate(() => sheetOpen()), false);

  await page.evaluate(list => { servers = list; paintServer(); }, LIST);
  assert.equal(await page.textContent('#srv-name'), '⚡ Авто — лучший сервер');
  assert.equal(await page.textContent('#srv-sub'), 'Самый быстрый · резервы включены');
  await page.evaluate(() => { localStorage.setItem('server', 'de-2'); });
  await page.click('#srv-row');
  const sheet = await page.evaluate(() => ({
    title: document.querySelector('#sheet-in h3').textContent,
    opts: [...document.querySelectorAll('#sheet-in .opt')].map(o => [
      o.querySelector('svg').getAttribute('data-ic'), o.querySelector('.t').textContent,
      o.querySelector('.s').textContent, o.classList.contains('on')]),
  }));
  assert.equal(sheet.title, 'Выберите сервер');
  assert.deepEqual(sheet.opts, [
    ['zap', '⚡ Авто — лучший сервер', 'Рекомендуем: сам переключится, если сервер упадёт', false],
    ['globe', 'Нидерланды', 'VLESS Reality', false],
    ['globe', 'Германия <b>XHTTP</b>', 'XHTTP — если основной режут', true],
    ['globe', 'Финляндия', 'Hysteria2 — если основной режут', false],
    ['globe', 'Швеция', 'Hysteria2 — если основной режут', false],
  ]);

  // Choosing while off only stores the choice.
  await page.click('#sheet-in .opt:nth-child(3)');
  assert.equal(await page.evaluate(() => localStorage.getItem('server')), 'nl-1');
  assert.equal(await page.evaluate(() => sheetOpen()), false);
  assert.equal(await page.textContent('#srv-name'), 'Нидерланды');
  assert.equal(await page.textContent('#srv-sub'), 'Выбран вручную · нажмите, чтобы сменить');
  assert.deepEqual(await calls(), []);

  // Choosing while "ON" reconnects at once with the new id.
  await fake({ state: state('ON', { connectedAt: Date.now() }), answer: { servers: LIST } });
  await page.click('#srv-row');
  await page.click('#sheet-in .opt:nth-child(5)');
  await settle();
  const c = await calls();
  assert.equal(c.length, 1);
  assert.deepEqual([c[0][0], c[0][2], c[0][3]], ['connectEx', 'fi-3', 'Финляндия']);

  // An id that is gone from the list still goes out; the row falls back to the automatic label.
  await page.evaluate(() => { localStorage.setItem('server', 'gone-9'); paintServer(); });
  assert.equal(await page.textContent('#srv-name'), '⚡ Авто — лучший сервер');
  assert.equal(await page.textContent('#srv-sub'), 'Выбран вручную · нажмите, чтобы сменить');
  await page.evaluate(() => { window.__f.calls = []; });
  await page.evaluate(() => connect());
  assert.deepEqual((await calls())[0].slice(2, 4), ['gone-9', '⚡ Авто — лучший сервер']);
});

test('an answer without a server list keeps the stored one', async () => {
  await page.evaluate(list => { servers = list; localStorage.setItem('servers', JSON.stringify(list)); }, LIST);
  await fake({ answer: { nothing: true } });
  await page.evaluate(() => connect());
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('servers'))), LIST);
  // The program is told what came, and reports it in its own words.
  assert.equal((await calls())[0][1], 'null');
});

test('no script errors on the way', () => assert.deepEqual(errors, []));
