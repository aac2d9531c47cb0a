'use strict';
// The account: subscription figures, the account screen, devices with unlinking and the
// payment history, in the browser against the development service through the relay.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const s = require('./stack.js');

const stack = s.useStack();

// Confirmation dialogs are answered by the test's own `page.onDialog`, else dismissed.
const withPage = (fn, opts = {}) =>
  stack.withPage(fn, { ...opts, onPage: page => page.on('dialog', d => (page.onDialog ? page.onDialog(d) : d.dismiss())) });

const text = (page, sel) => page.textContent(sel);
const toastIs = (page, t) =>
  page.waitForFunction(x => document.getElementById('toast').textContent === x, t, { timeout: 5000 });
const viewIs = (page, v) => page.waitForFunction(x => view === x, v, { timeout: 5000 });

// A new app account with the day's trial, this device linked through the server list
// call; the page keeps the token. Returns the token.
async function trialAccount(page) {
  return page.evaluate(async () => {
    const r = await api('/register', {});
    saveToken(r.token);
    await api('/trial', {});
    await api('/config');
    await refreshMe();
    return r.token;
  });
}

// Another device of the account, as that device's own server list call links it.
async function linkDevice(token, hwid, model, platform) {
  const res = await fetch(s.SERVICE + '/api/app/config', {
    headers: { Authorization: 'Bearer ' + token, 'x-hwid': hwid, 'x-device-model': model, 'x-ver-os': platform },
  });
  assert.equal(res.status, 200, await res.text());
}

// One order for `plan`, paid or canceled on the service's payment page.
async function payOrder(token, plan, action) {
  const r = await s.service('POST', '/api/app/pay', { token, body: { plan } });
  assert.equal(r.status, 200, r.text);
  const res = await fetch(s.SERVICE + '/dev/pay', {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ order: r.json.order_id, action }).toString(),
  });
  assert.equal(res.status, 200, await res.text());
}

const card = page => page.evaluate(() => ({
  badge: document.getElementById('a-badge').textContent,
  badgeWarn: document.getElementById('a-badge').classList.contains('warn'),
  figure: document.getElementById('a-days').firstChild ? document.getElementById('a-days').firstChild.textContent : '',
  unit: (document.getElementById('a-days').querySelector('small') || { textContent: null }).textContent,
  until: document.getElementById('a-until').textContent,
  bar: document.getElementById('a-bar').style.width,
}));
const home = page => page.evaluate(() => ({
  pill: document.getElementById('pill').textContent,
  pillCls: ['active', 'warn'].filter(c => document.getElementById('pill').classList.contains(c)).join(' '),
  t: document.getElementById('home-sub-t').textContent,
  s: document.getElementById('home-sub-s').textContent,
  amber: document.getElementById('home-sub-tile').classList.contains('amber'),
}));

test('a trial account through the service: loading texts, then the pill, the home row and the account screen', async () => {
  await withPage(async page => {
    await trialAccount(page);
    // The next start holds "/me" to see what shows before the first paint.
    let release;
    const held = new Promise(r => { release = r; });
    await page.route('**/api/app/me', async route => { await held; await route.continue(); });
    const meAnswer = page.waitForResponse(r => r.url().endsWith('/api/app/me'));
    await page.reload();
    await viewIs(page, 'home');
    assert.equal(await text(page, '#pill'), 'VPN');
    assert.equal(await text(page, '#home-sub-t'), 'Загрузка…');
    release();
    const me = await (await meAnswer).json();
    await page.waitForFunction(() => document.getElementById('pill').textContent !== 'VPN');

    const until = await page.evaluate(at => new Date(at * 1000).toLocaleDateString('ru-RU', { day: 'numeric', month: 'long' }), me.expire_at);
    assert.match(until, /^\d{1,2} [а-я]+$/);
    const h = await home(page);
    assert.deepEqual({ ...h, s: undefined }, { pill: 'ИСТЕКАЕТ', pillCls: 'warn', t: 'Активна до ' + until, s: undefined, amber: true });
    assert.match(h.s, /^Осталось 23 ч 5\d мин — продлите$/);

    const acc = page.waitForResponse(r => r.url().endsWith('/api/app/account'));
    await page.click('#tabs [data-tab="account"]');
    await acc;
    await page.waitForFunction(c => document.getElementById('a-code').textContent === c, me.code);
    assert.match(me.code, /^VL-[A-Z0-9]{6}$/);
    const c = await card(page);
    assert.equal(c.figure, '23');
    assert.match(c.unit, /^ч 5\d мин$/);
    assert.deepEqual({ ...c, unit: undefined }, { badge: 'истекает', badgeWarn: true, figure: '23', unit: undefined, until: 'Действует до ' + until, bar: '0%' });
    assert.equal(await text(page, '#a-who'), 'Аккаунт приложения');
    assert.equal(await text(page, '#code-hint'), 'Сохраните: нужен для входа без Telegram');
    assert.match(await text(page, '#ver'), /^VELKORA VPN \S.*$/);
    assert.notEqual(await text(page, '#ver'), 'VELKORA VPN web');
  });
});

test('subscription figures from the account record at the moment of painting', async () => {
  await withPage(async page => {
    // Each case: the record (expire_at as seconds from now), then what must show.
    const H = 3600, D = 86400, S = 30;  // S: a few seconds of slack so a minute is never lost
    const cases = [
      [{ active: true, has_sub: true, left: 2 * D + 5 * H + S },
        { pill: 'ИСТЕКАЕТ', pillCls: 'warn', s: 'Осталось 2 дня — продлите', amber: true },
        { badge: 'истекает', badgeWarn: true, figure: '2', unit: 'дня' }],
      [{ active: true, has_sub: true, left: 5 * H + 23 * 60 + S },
        { s: 'Осталось 5 ч 23 мин — продлите' }, { figure: '5', unit: 'ч 23 мин', bar: '0%' }],
      [{ active: true, has_sub: true, left: 40 * 60 + S }, { s: 'Осталось 40 мин — продлите' }, { figure: '40', unit: 'мин' }],
      [{ active: true, has_sub: true, left: 21 * D + S },
        { pill: 'АКТИВНА', pillCls: 'active', s: 'Осталось 21 день', amber: false },
        { badge: 'активна', badgeWarn: false, figure: '21', unit: 'день', bar: '70%' }],
      [{ active: true, has_sub: true, left: 11 * D + S }, { s: 'Осталось 11 дней' }, { unit: 'дней' }],
      [{ active: true, has_sub: true, left: 22 * D + S }, { s: 'Осталось 22 дня' }, { unit: 'дня' }],
      [{ active: true, has_sub: true, left: 14 * D + S }, { s: 'Осталось 14 дней' }, { unit: 'дней' }],
      [{ active: true, has_sub: true, left: 15 * D + S }, {}, { bar: '50%' }],
      [{ active: true, has_sub: true, left: 45 * D + S }, { s: 'Осталось 45 дней' }, { bar: '100%' }],
      [{ active: true, has_sub: true, left: 3651 * D + S },
        { pill: 'АКТИВНА', t: 'Бессрочная подписка', s: 'Продлевать не нужно', amber: false },
        { badge: 'активна', figure: '∞', unit: 'бессрочно', until: 'Продлевать не нужно', bar: '100%' }],
      [{ active: false, has_sub: true, left: -D },
        { pill: 'ЗАКОНЧИЛАСЬ', pillCls: 'warn', t: 'Подписка закончилась', s: 'Продлите — VPN заработает сразу', amber: true },
        { badge: 'закончилась', badgeWarn: true, figure: '—', unit: null, until: 'Продлите подписку ниже', bar: '0%' }],
      [{ active: false, has_sub: false },
        { pill: 'НЕТ ПОДПИСКИ', pillCls: 'warn', t: 'Подписки пока нет', s: 'Первый месяц 150 ₽ с промокодом START', amber: true },
        { badge: 'нет подписки', figure: '—', until: 'Выберите тариф ниже', bar: '0%' }],
    ];
    for (const [rec, wantHome, wantCard] of cases) {
      const label = JSON.stringify(rec);
      const got = await page.evaluate(r => {
        me = { active: r.active, has_sub: r.has_sub, code: 'VL-TEST00' };
        if (r.left !== undefined) me.expire_at = Math.floor(Date.now() / 1000) + r.left;
        paintMe();
        return me.expire_at ? new Date(me.expire_at * 1000).toLocaleDateString('ru-RU', { day: 'numeric', month: 'long' }) : '';
      }, rec);
      const h = await home(page), c = await card(page);
      if (rec.active && rec.left < 3650 * 86400) {
        assert.equal(h.t, 'Активна до ' + got, label);
        assert.equal(c.until, 'Действует до ' + got, label);
      }
      for (const [k, v] of Object.entries(wantHome)) assert.equal(h[k], v, label + ' ' + k);
      for (const [k, v] of Object.entries(wantCard)) assert.equal(c[k], v, label + ' ' + k);
      const perm = rec.left > 3650 * 86400;
      assert.deepEqual(await page.evaluate(() => ['plans-lbl', 'acc-slot'].map(id => document.getElementById(id).classList.contains('hide'))),
        [perm, perm], label);
      assert.equal(await text(page, '#plans-lbl'), rec.has_sub ? 'Продлить подписку' : 'Оформить подписку', label);
    }

    // Who is signed in, and the code row's hint.
    const who = [
      [{ app_account: true, username: 'x' }, 'Аккаунт приложения', 'Сохраните: нужен для входа без Telegram'],
      [{ username: 'ivan_p', name: 'Иван' }, '@ivan_p', 'Вход на другом устройстве · нажмите, чтобы скопировать'],
      [{ username: '', name: '<b>Иван</b>' }, '<b>Иван</b>', 'Вход на другом устройстве · нажмите, чтобы скопировать'],
      [{}, '', 'Вход на другом устройстве · нажмите, чтобы скопировать'],
    ];
    for (const [rec, line, hint] of who) {
      await page.evaluate(r => { me = { active: false, has_sub: false, ...r }; paintMe(); }, rec);
      assert.deepEqual([await text(page, '#a-who'), await text(page, '#code-hint')], [line, hint], JSON.stringify(rec));
    }
    assert.equal(await page.evaluate(() => document.querySelector('#a-who b')), null, 'names stay text');

    // Without a record nothing is painted.
    await page.evaluate(() => { me = null; document.getElementById('pill').textContent = 'VPN'; paintMe(); });
    assert.equal(await text(page, '#pill'), 'VPN');
  });
});

test('devices: this one marked, others unlinked after consent, a refused unlink changes nothing', async () => {
  await withPage(async page => {
    const token = await trialAccount(page);
    await linkDevice(token, 'phone-1', '<img src=x onerror="window.__x=1">Pixel 8', 'Android 15');
    const ownModel = await page.evaluate(() => window.Vpn.model());

    await page.evaluate(() => go('devices'));
    await page.waitForFunction(() => document.querySelectorAll('#devs .row').length === 2);
    assert.equal(await text(page, '#devs-lbl'), 'Устройства · 2 из 2');
    const rows = () => page.$$eval('#devs .row', rs => rs.map(r => ({
      t: r.querySelector('.t').textContent, s: r.querySelector('.s').textContent,
      mark: (r.querySelector('.acc') || {}).textContent || '', btn: (r.querySelector('button') || {}).textContent || '',
      ic: r.querySelector('.tile svg').getAttribute('data-ic'), drawn: r.querySelector('.tile svg').innerHTML !== '',
    })));
    const today = await page.evaluate(() => new Date().toLocaleDateString('ru-RU'));
    const before = await rows();
    assert.equal(before[0].t, ownModel);
    assert.deepEqual(before[0].mark + '|' + before[0].btn, 'ЭТО УСТРОЙСТВО|');
    // This computer gets the screen, the phone the phone, both drawn.
    assert.deepEqual([before[0].ic, before[0].drawn], ['desktop', true]);
    assert.deepEqual(before[1], { t: '<img src=x onerror="window.__x=1">Pixel 8', s: 'Android 15 · с ' + today, mark: '', btn: 'Отвязать',
      ic: 'phone', drawn: true });
    assert.equal(await page.evaluate(() => window.__x), undefined, 'service text stays text');

    // Declined: nothing is sent.
    const deletes = [];
    page.on('request', r => { if (r.url().endsWith('/api/app/devices/delete')) deletes.push(r.postDataJSON()); });
    const asked = [];
    page.onDialog = d => { asked.push([d.type(), d.message()]); d.dismiss(); };
    await page.click('#devs .row:nth-child(2) button');
    assert.deepEqual(asked, [['confirm', 'Отвязать это устройство? На нём VPN перестанет работать, место освободится.']]);
    assert.deepEqual(deletes, []);

    // Accepted: unlinked and the list reloads.
    page.onDialog = d => d.accept();
    await page.click('#devs .row:nth-child(2) button');
    await toastIs(page, 'Устройство отвязано');
    await page.waitForFunction(() => document.querySelectorAll('#devs .row').length === 1);
    assert.equal(await text(page, '#devs-lbl'), 'Устройства · 1 из 2');
    assert.deepEqual(deletes, [{ hwid: 'phone-1' }]);

    // The device goes elsewhere meanwhile: the service refuses and the list stays.
    await linkDevice(token, 'phone-2', 'iPhone', 'iOS 18');
    await page.evaluate(() => loadAccount());
    await page.waitForFunction(() => document.querySelectorAll('#devs .row').length === 2);
    const r = await s.service('POST', '/api/app/devices/delete', { token, body: { hwid: 'phone-2' } });
    assert.equal(r.status, 200);
    await page.click('#devs .row:nth-child(2) button');
    await toastIs(page, 'Устройство не найдено');
    assert.equal((await rows()).length, 2);
    assert.equal(await text(page, '#devs-lbl'), 'Устройства · 2 из 2');
  });
});

test('device icons: computers by the desktop programs\' model or their system, everything else a phone', async () => {
  await withPage(async page => {
    const cases = [
      [{ model: 'Linux PC', platform: 'Debian GNU/Linux 12 (bookworm)' }, 'desktop'],
      [{ model: 'Linux PC', platform: 'Ubuntu 24.04 LTS' }, 'desktop'],
      [{ model: 'Windows PC', platform: 'Windows 11' }, 'desktop'],
      [{ model: 'MacBook Air', platform: 'macOS 14' }, 'desktop'],
      [{ model: 'Устройство', platform: 'Fedora Linux 40' }, 'desktop'],
      [{ model: 'Pixel 8', platform: 'Android 15' }, 'phone'],
      [{ model: 'iPhone', platform: 'iOS 18' }, 'phone'],
      [{ model: 'EPCOT', platform: '' }, 'phone'],  // "PC" only as a word of its own
      [{ model: null, platform: null }, 'phone'],
      [{}, 'phone'],
    ];
    const got = await page.evaluate(cs => cs.map(([d]) => deviceIcon(d)), cases);
    assert.deepEqual(got, cases.map(c => c[1]));
    assert.ok(await page.evaluate(() => ICONS.desktop && ICONS.desktop.length > 0));
  });
});

test('an account without devices gets the note', async () => {
  await withPage(async page => {
    await page.evaluate(async () => { saveToken((await api('/register', {})).token); await refreshMe(); go('devices'); });
    await page.waitForFunction(() => document.getElementById('devs-lbl').textContent !== 'Устройства');
    assert.equal(await text(page, '#devs-lbl'), 'Устройства · 0 из 2');
    assert.equal(await text(page, '#devs'), 'Устройства появятся после первого подключения');
    assert.equal(await text(page, '#history'), 'Оплат пока нет');
  });
});

test('payment history: paid ones only, the first ten in the order received, labels, dates and whole roubles', async () => {
  await withPage(async page => {
    const token = await trialAccount(page);
    await payOrder(token, '3m', 'cancel');
    for (let i = 0; i < 11; i++) await payOrder(token, i === 10 ? '12m' : '1m', 'pay');
    await payOrder(token, '6m', 'cancel');
    // Amounts in the forms the service may send, and a plan that no list names, on top
    // of what the service really answers.
    const extra = [
      { status: 'paid', plan: '3m', amount: '199.00', paid_at: Date.UTC(2026, 2, 5, 12) / 1000 },
      { status: 'paid', plan: 'promo-x', amount: 199.5, at: Date.UTC(2025, 11, 31, 12) / 1000 },
      { status: 'refunded', plan: '1m', amount: 200, paid_at: 1 },
      { status: 'expired', plan: '1m', amount: 200, at: 1 },
    ];
    await page.route('**/api/app/account', async route => {
      const res = await route.fetch();
      const j = await res.json();
      j.payments = extra.concat(j.payments);
      await route.fulfill({ response: res, json: j });
    });
    await page.evaluate(() => go('plans'));
    await page.waitForFunction(() => document.querySelectorAll('#history .row').length > 0);
    const rows = await page.$$eval('#history .row', rs => rs.map(r =>
      [r.querySelector('.t').textContent, r.querySelector('.s').textContent, r.querySelector('b').textContent]));
    const today = await page.evaluate(() => new Date().toLocaleDateString('ru-RU', { day: '2-digit', month: '2-digit', year: 'numeric' }));
    assert.match(today, /^\d\d\.\d\d\.\d{4}$/);
    assert.deepEqual(rows, [
      ['3 месяца', '05.03.2026', '✅ 199 ₽'],
      ['promo-x', '31.12.2025', '✅ 199 ₽'],
      // newest first, as the service sends them
      ['12 месяцев', today, '✅ 2040 ₽'],
      ...Array(7).fill(['1 месяц', today, '✅ 200 ₽']),
    ]);
    assert.equal(await page.$$eval('#history svg[data-ic="receipt"][data-drawn]', x => x.length), 10);
    assert.equal(await text(page, '#plans-lbl'), 'Продлить подписку');
  });
});

test('the sign-in code is copied through the bridge, or the clipboard without one; "—" is not copied', async () => {
  await withPage(async (page, ctx) => {
    await trialAccount(page);
    const copied = [];
    await page.route('**/bridge/copy', async route => { copied.push(route.request().postDataJSON()); await route.fulfill({ status: 200, body: '' }); });
    await page.evaluate(() => copyCode());  // nothing loaded yet: the row shows "—"
    await page.evaluate(() => go('account'));
    const code = await page.evaluate(async () => (await api('/account')).code);
    await page.waitForFunction(c => document.getElementById('a-code').textContent === c, code);
    assert.deepEqual(copied, []);
    assert.equal(await text(page, '#toast'), '');
    await page.click('#s-account .row:has(#a-code)');
    await toastIs(page, 'Код скопирован');
    assert.deepEqual(copied, [[code]]);

    await ctx.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(stack.app.url).origin });
    await page.evaluate(() => { window.Vpn = undefined; document.getElementById('toast').textContent = ''; });
    await page.click('#s-account .row:has(#a-code)');
    await toastIs(page, 'Код скопирован');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), code);
    assert.equal(copied.length, 1);
  });
});

test('a failed account load keeps what was shown and says why; a 401 signs out without a message', async () => {
  await withPage(async page => {
    const token = await trialAccount(page);
    await linkDevice(token, 'phone-1', 'Pixel', 'Android');
    await page.evaluate(() => go('devices'));
    await page.waitForFunction(() => document.querySelectorAll('#devs .row').length === 2);
    const code = await text(page, '#a-code');

    await page.route('**/api/app/account', r => r.fulfill({ status: 503, json: { error: 'Сервис <i>занят</i>' } }));
    await page.evaluate(() => go('account'));
    await toastIs(page, 'Сервис <i>занят</i>');
    assert.equal(await text(page, '#a-code'), code);
    assert.equal(await page.$$eval('#devs .row', x => x.length), 2);

    await page.unroute('**/api/app/account');
    await page.route('**/api/app/account', r => r.fulfill({ status: 401, json: { error: 'Войдите снова' } }));
    await page.evaluate(() => { document.getElementById('toast').textContent = ''; go('devices'); });
    await viewIs(page, 'pay');
    await new Promise(r => setTimeout(r, 300));
    assert.equal(await text(page, '#toast'), '');
    assert.equal(await page.evaluate(() => localStorage.getItem('token')), null);
  });
});

test('appearance buttons store and mark the choice; tactile feedback: the switch stores its state, clicks on controls vibrate only while on', async () => {
  await withPage(async page => {
    await page.evaluate(async () => {
      saveToken((await api('/register', {})).token);
      window.__vib = [];
      window.Vpn.vibrate = ms => window.__vib.push(ms);
      go('account');
    });
    const look = () => page.evaluate(() => [localStorage.getItem('theme'), document.documentElement.classList.contains('light'),
      [...document.querySelectorAll('#theme-seg .on')].map(b => b.textContent)]);
    assert.deepEqual(await look(), [null, false, ['Тёмное']]);
    await page.click('#theme-seg [data-theme="light"]');
    assert.deepEqual(await look(), ['light', true, ['Светлое']]);
    await page.evaluate(() => { window.__vib = []; });
    const sw = () => page.evaluate(() => [localStorage.getItem('haptic'), document.getElementById('hap-sw').classList.contains('on')]);
    assert.deepEqual(await sw(), [null, true]);
    await page.click('#theme-seg [data-theme="dark"]');
    await page.evaluate(() => toggleHaptic());  // the row itself is hidden under the desktop bridge
    assert.deepEqual(await sw(), ['0', false]);
    await page.click('#theme-seg [data-theme="dark"]');
    await page.evaluate(() => toggleHaptic());
    assert.deepEqual(await sw(), ['1', true]);
    await page.click('#s-account .lbl');  // not a control
    assert.deepEqual(await look(), ['dark', false, ['Тёмное']]);
    // one for the click while on, one for switching back on
    assert.deepEqual(await page.evaluate(() => window.__vib), [12, 12]);
  });
});

test('an older account answer that arrives late does not paint over a newer one', async () => {
  await withPage(async page => {
    await trialAccount(page);
    let n = 0, release;
    const held = new Promise(r => { release = r; });
    await page.route('**/api/app/account', async route => {
      if (++n > 1) { await route.continue(); return; }
      const res = await route.fetch();
      const j = await res.json();
      await held;
      await route.fulfill({ response: res, json: { ...j, code: 'VL-OLD000', devices: [] } });
    });
    const code = await page.evaluate(async () => (await api('/me')).code);
    await page.evaluate(() => { loadAccount(); });
    while (n < 1) await new Promise(r => setTimeout(r, 20));
    await page.evaluate(() => loadAccount());
    assert.equal(await text(page, '#a-code'), code);
    const late = page.waitForResponse(r => r.url().endsWith('/api/app/account') && r.status() === 200);
    release();
    await late;
    await page.evaluate(() => new Promise(r => setTimeout(r, 100)));
    assert.equal(await text(page, '#a-code'), code);
    assert.equal(await page.$$eval('#devs .row', x => x.length), 1);
  });
});
