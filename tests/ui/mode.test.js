'use strict';
// The routing mode: the preference that every connect request carries, the home row,
// the mode screen and its changes, with a recording bridge in place of the program.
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

const CF = ['104.16.0.0/13', '104.24.0.0/14', '172.64.0.0/13', '162.158.0.0/15', '188.114.96.0/20',
  '141.101.64.0/18', '108.162.192.0/18', '190.93.240.0/20', '173.245.48.0/20', '103.21.244.0/22',
  '103.22.200.0/22', '103.31.4.0/22', '197.234.240.0/22', '198.41.128.0/17', '131.0.72.0/22'];
const TG = ['91.108.4.0/22', '91.108.8.0/22', '91.108.12.0/22', '91.108.16.0/22', '91.108.20.0/22',
  '91.108.56.0/22', '149.154.160.0/20', '95.161.64.0/20', '185.76.151.0/24'];
const IDS = ['cf', 'yt', 'tt', 'ig', 'wa', 'tg', 'dc', 'x', 'ai'];

beforeEach(async () => {
  await page.evaluate(() => {
    localStorage.clear();
    const f = window.__f = { state: '{"state":"OFF"}', calls: [] };
    window.Vpn = {
      hwid: () => 'test-hwid', model: () => 'Linux PC', osVersion: () => 'Debian', version: () => '1.0 (Linux)',
      state: () => f.state,
      connect: (...a) => { f.calls.push(['connect', ...a]); },
      connectEx: (...a) => { f.calls.push(['connectEx', ...a]); },
      disconnect: () => { f.calls.push(['disconnect']); },
      openUrl: () => {}, paste: () => '', copy: () => {},
    };
    window.api = async () => ({ servers: [{ id: 'a', name: 'A', kind: 'tcp', outbound: {} }] });
    closeSheet();
    go('home');
  });
});

const routingWith = store => page.evaluate(store => {
  localStorage.clear();
  for (const [k, v] of Object.entries(store)) localStorage.setItem(k, v);
  return JSON.stringify(routing());
}, store);
const homeRow = () => page.evaluate(() => { paintMode(); return [$('mode-name').textContent, $('mode-sub').textContent]; });

test('the fixed lists', async () => {
  const t = await page.evaluate(() => ({
    modes: MODES.map(m => [m.id, m.name, m.tag, m.desc]),
    direct: RU_DIRECT,
    groups: SITE_GROUPS.map(g => ({ id: g.id, name: g.name, desc: g.desc, domain: g.domain, ip: g.ip })),
  }));
  assert.deepEqual(t.modes, [
    ['all', 'Весь трафик', '', 'Все сайты и приложения — через VPN. Максимум защиты.'],
    ['smart', 'Умный режим', 'СОВЕТУЕМ', 'Российские сайты и банки — напрямую и быстро, зарубежные — через VPN.'],
    ['sites', 'По сайтам', '', 'Через VPN — только выбранные сервисы. Всё остальное — напрямую.'],
  ]);
  assert.equal(t.direct.domain.length, 27);
  assert.deepEqual(t.direct.domain.slice(0, 3), ['domain:ru', 'domain:su', 'domain:xn--p1ai']);
  assert.deepEqual(t.direct.ip, []);
  assert.deepEqual(t.groups.map(g => [g.id, g.name, g.desc, g.domain.length, g.ip.length]), [
    ['cf', 'Cloudflare', 'Большинство неработающих сайтов', 0, 15],
    ['yt', 'YouTube', 'YouTube и сервисы Google', 11, 0],
    ['tt', 'TikTok', 'Короткие видео', 7, 0],
    ['ig', 'Instagram', 'Instagram, Facebook, Threads', 8, 0],
    ['wa', 'WhatsApp', 'Звонки и сообщения', 3, 0],
    ['tg', 'Telegram', 'Каналы, звонки, медиа', 6, 9],
    ['dc', 'Discord', 'Голос и сообщества', 5, 0],
    ['x', 'X (Twitter)', 'Лента и новости', 4, 0],
    ['ai', 'ChatGPT и Claude', 'Нейросети', 6, 0],
  ]);
  assert.deepEqual(t.groups[0].ip, CF);
  assert.deepEqual(t.groups[5].ip, TG);
  // Every domain entry is "domain:" and a suffix of Latin labels; no duplicates anywhere.
  const all = t.direct.domain.concat(...t.groups.map(g => g.domain));
  for (const e of all) assert.match(e, /^domain:[a-z0-9-]+(\.[a-z0-9-]+)*$/);
  assert.equal(new Set(all).size, all.length);
});

test('the routing preference in its three forms, keys in order', async () => {
  const groupsDomains = await page.evaluate(() => SITE_GROUPS.flatMap(g => g.domain));
  const direct = await page.evaluate(() => RU_DIRECT.domain);
  const smart = JSON.stringify({ mode: 'smart', direct: { domain: direct, ip: [] }, proxy: { domain: groupsDomains, ip: CF_TG() } });
  function CF_TG() { return CF.concat(TG); }

  // Smart holds all nine groups, whatever is switched off, and no own sites.
  assert.equal(await routingWith({ route_mode: 'smart' }), smart);
  assert.equal(await routingWith({ route_mode: 'smart', route_off: JSON.stringify(IDS), route_custom: '["mine.example"]' }), smart);

  // Sites: the groups still on, in table order, then own sites.
  assert.equal(await routingWith({ route_mode: 'sites', route_off: JSON.stringify(IDS) }),
    '{"mode":"sites","proxy":{"domain":[],"ip":[]}}');
  const sites = JSON.parse(await routingWith({
    route_mode: 'sites', route_off: JSON.stringify(IDS.filter(i => i !== 'tg' && i !== 'x')),
    route_custom: '["example.com","my-site.org"]',
  }));
  assert.deepEqual(Object.keys(sites), ['mode', 'proxy']);
  assert.deepEqual(Object.keys(sites.proxy), ['domain', 'ip']);
  const tgx = await page.evaluate(() => SITE_GROUPS.filter(g => g.id === 'tg' || g.id === 'x').flatMap(g => g.domain));
  assert.deepEqual(sites.proxy.domain, tgx.concat(['domain:example.com', 'domain:my-site.org']));
  assert.deepEqual(sites.proxy.ip, TG);
  const allOn = JSON.parse(await routingWith({ route_mode: 'sites' }));
  assert.deepEqual(allOn.proxy, { domain: groupsDomains, ip: CF_TG() });

  // "all", nothing stored, or anything else: the mode alone.
  for (const m of [undefined, 'all', 'SMART', 'sites ', 'whatever']) {
    assert.equal(await routingWith(m === undefined ? {} : { route_mode: m }), '{"mode":"all"}', String(m));
  }
  // Damaged stored lists read as empty instead of breaking the page.
  assert.equal(await routingWith({ route_mode: 'sites', route_off: '{oops', route_custom: '"x"' }),
    JSON.stringify({ mode: 'sites', proxy: { domain: groupsDomains, ip: CF_TG() } }));
});

test('the home row', async () => {
  const cases = [
    [{}, ['Режим: весь трафик', 'Все сайты и приложения — через VPN. Максимум защиты.']],
    [{ route_mode: 'bogus' }, ['Режим: весь трафик', 'Все сайты и приложения — через VPN. Максимум защиты.']],
    [{ route_mode: 'smart' }, ['Режим: умный режим', 'Российские сайты и банки — напрямую и быстро, зарубежные — через VPN.']],
    [{ route_mode: 'sites' }, ['Режим: по сайтам', 'Через VPN: 9 сервисов, остальное напрямую']],
    [{ route_mode: 'sites', route_off: JSON.stringify(IDS) }, ['Режим: по сайтам', 'Через VPN: 0 сервисов, остальное напрямую']],
    [{ route_mode: 'sites', route_off: '["yt","tg"]', route_custom: '["a.com","b.org","c.net"]' },
      ['Режим: по сайтам', 'Через VPN: 10 сервисов, остальное напрямую']],
  ];
  // The count's word follows the Russian plural: 1, 2 to 4, then 5 on; 11 to 14 take the third form.
  const off = n => JSON.stringify(IDS.slice(0, 9 - n));
  const own = n => JSON.stringify(Array.from({ length: n }, (_, i) => `s${i}.com`));
  for (const [store, words] of [
    [{ route_off: off(1) }, '1 сервис'], [{ route_off: off(2) }, '2 сервиса'], [{ route_off: off(4) }, '4 сервиса'],
    [{ route_off: off(5) }, '5 сервисов'], [{ route_custom: own(2) }, '11 сервисов'], [{ route_custom: own(5) }, '14 сервисов'],
    [{ route_custom: own(12) }, '21 сервис'], [{ route_custom: own(13) }, '22 сервиса'],
  ]) cases.push([{ route_mode: 'sites', ...store }, ['Режим: по сайтам', `Через VPN: ${words}, остальное напрямую`]]);
  for (const [store, want] of cases) {
    await routingWith(store);
    assert.deepEqual(await homeRow(), want, JSON.stringify(store));
  }
});

const screen = () => page.evaluate(() => ({
  modes: [...document.querySelectorAll('#mode-list .opt')].map(o => [
    o.querySelector('.t').firstChild.textContent, o.querySelector('.mode-tag')?.textContent ?? '',
    o.querySelector('.s').textContent, o.querySelector('svg').getAttribute('data-ic'), o.classList.contains('on')]),
  sitesShown: !$('sites-box').classList.contains('hide'),
  groups: [...document.querySelectorAll('#sites-list .opt')].map(o => [
    o.querySelector('.t').textContent, o.querySelector('.sw').classList.contains('on')]),
  own: [...document.querySelectorAll('#custom-list .opt')].map(o => [
    o.querySelector('.t').textContent, o.querySelector('.s').textContent, o.querySelector('button').textContent]),
  note: $('mode-note').textContent,
  tabsOn: document.querySelectorAll('#tabs .tab.on').length,
}));

test('the mode screen: modes, group switches, own sites and the note', async () => {
  await page.click('#mode-row');
  let s = await screen();
  assert.deepEqual(s.modes, [
    ['Весь трафик', '', 'Все сайты и приложения — через VPN. Максимум защиты.', 'check', true],
    ['Умный режим', 'СОВЕТУЕМ', 'Российские сайты и банки — напрямую и быстро, зарубежные — через VPN.', 'globe', false],
    ['По сайтам', '', 'Через VPN — только выбранные сервисы. Всё остальное — напрямую.', 'globe', false],
  ]);
  assert.equal(s.sitesShown, false);
  assert.equal(s.note, 'Режим заработает после включения VPN на «Главной».');
  assert.equal(s.tabsOn, 0);

  await page.click('#mode-list .opt:nth-child(3)');
  s = await screen();
  assert.equal(await page.evaluate(() => localStorage.getItem('route_mode')), 'sites');
  assert.deepEqual(s.modes.map(m => [m[3], m[4]]), [['globe', false], ['globe', false], ['check', true]]);
  assert.equal(s.sitesShown, true);
  assert.equal(s.groups.length, 9);
  assert.ok(s.groups.every(g => g[1]));

  // Switching a group off and on again.
  await page.click('#sites-list .opt:nth-child(2)');
  await page.click('#sites-list .opt:nth-child(6)');
  assert.equal(await page.evaluate(() => localStorage.getItem('route_off')), '["yt","tg"]');
  assert.deepEqual((await screen()).groups.map(g => g[1]), [true, false, true, true, true, false, true, true, true]);
  await page.click('#sites-list .opt:nth-child(2)');
  assert.equal(await page.evaluate(() => localStorage.getItem('route_off')), '["tg"]');

  // The entry field and own sites.
  const field = await page.evaluate(() => {
    const i = $('site-in');
    return [i.placeholder, i.maxLength, i.getAttribute('autocomplete'), i.getAttribute('autocapitalize'),
      i.getAttribute('autocorrect'), i.spellcheck, i.nextElementSibling.textContent];
  });
  assert.deepEqual(field, ['например, netflix.com', 80, 'off', 'off', 'off', false, 'Добавить']);
  await page.fill('#site-in', 'HTTPS://www.Example.com/path?q');
  await page.click('#sites-box button:has-text("Добавить")');
  assert.equal(await page.inputValue('#site-in'), '');
  await page.fill('#site-in', 'my-site.my-host');
  await page.click('#sites-box button:has-text("Добавить")');
  assert.equal(await page.evaluate(() => localStorage.getItem('route_custom')), '["example.com","my-site.my-host"]');
  s = await screen();
  assert.deepEqual(s.own, [['example.com', 'свой сайт', 'Убрать'], ['my-site.my-host', 'свой сайт', 'Убрать']]);
  assert.equal(await page.textContent('#mode-sub'), 'Через VPN: 10 сервисов, остальное напрямую');
  await page.click('#custom-list .opt:nth-child(1) button');
  assert.equal(await page.evaluate(() => localStorage.getItem('route_custom')), '["my-site.my-host"]');

  // While off nothing is sent.
  assert.deepEqual(await page.evaluate(() => window.__f.calls), []);
  await page.click('#mode-list .opt:nth-child(1)');
  assert.equal((await screen()).sitesShown, false);
});

test('entries that are not a Latin domain are refused and nothing is stored', async () => {
  await page.evaluate(() => { localStorage.setItem('route_mode', 'sites'); go('mode'); });
  for (const bad of ['youtube', 'пример.рф', 'a b.com', 'http://', 'a..com', '.com', 'ex_ample.com', '  ']) {
    await page.evaluate(() => { $('toast').textContent = ''; });
    await page.fill('#site-in', bad);
    await page.click('#sites-box button:has-text("Добавить")');
    assert.equal(await page.textContent('#toast'), 'Введите адрес сайта, например netflix.com', bad);
    assert.equal(await page.evaluate(() => localStorage.getItem('route_custom')), null, bad);
    assert.equal(await page.inputValue('#site-in'), bad, 'the text stays for correcting');
  }
  const good = [
    ['HTTPS://www.Example.com/path?q', 'example.com'],
    ['http://WWW.sub.example.co.uk:8443/x', 'sub.example.co.uk'],
    ['  xn--80ak6aa92e.com#frag ', 'xn--80ak6aa92e.com'],
    ['my-site.my-host', 'my-site.my-host'],
  ];
  for (const [typed, stored] of good) {
    await page.evaluate(() => localStorage.removeItem('route_custom'));
    await page.fill('#site-in', typed);
    await page.click('#sites-box button:has-text("Добавить")');
    assert.equal(await page.evaluate(() => localStorage.getItem('route_custom')), JSON.stringify([stored]), typed);
  }
});

test('own sites stop at 50, and a repeat adds nothing', async () => {
  const fifty = Array.from({ length: 50 }, (_, i) => `site${i}.com`);
  await page.evaluate(l => { localStorage.setItem('route_mode', 'sites'); localStorage.setItem('route_custom', JSON.stringify(l)); go('mode'); }, fifty);
  await page.evaluate(() => { $('toast').textContent = ''; });
  await page.fill('#site-in', 'one-more.com');
  await page.click('#sites-box button:has-text("Добавить")');
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('route_custom'))), fifty);
  assert.equal(await page.textContent('#toast'), '');
  assert.equal(await page.inputValue('#site-in'), '');
  await page.fill('#site-in', 'site7.com');
  await page.click('#sites-box button:has-text("Добавить")');
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('route_custom'))), fifty);
});

test('while on, every change reconnects with the new preference', async () => {
  await page.evaluate(() => {
    window.__f.state = JSON.stringify({ state: 'ON', connectedAt: Date.now(), label: 'A', error: '' });
    localStorage.setItem('route_custom', '["example.com"]');
    go('mode');
  });
  assert.equal(await page.textContent('#mode-note'), 'Изменения применяются сразу — VPN переподключится на секунду.');
  const step = async action => {
    await page.evaluate(() => { window.__f.calls = []; });
    await action();
    await page.waitForFunction(() => window.__f.calls.length > 0 && !connecting);
    const c = await page.evaluate(() => window.__f.calls);
    assert.equal(c.length, 1);
    assert.equal(c[0][0], 'connectEx');
    return JSON.parse(c[0][4]);
  };
  assert.equal((await step(() => page.click('#mode-list .opt:nth-child(2)'))).mode, 'smart');
  assert.equal((await step(() => page.click('#mode-list .opt:nth-child(3)'))).mode, 'sites');
  assert.ok(!(await step(() => page.click('#sites-list .opt:nth-child(1)'))).proxy.ip.includes(CF[0]));
  // A site already in the list stores nothing new but still reconnects.
  await page.fill('#site-in', 'www.example.com');
  const p = await step(() => page.click('#sites-box button:has-text("Добавить")'));
  assert.deepEqual(p.proxy.domain.filter(d => d === 'domain:example.com'), ['domain:example.com']);
  const q = await step(() => page.click('#custom-list .opt button'));
  assert.ok(!q.proxy.domain.includes('domain:example.com'));
  // A refused entry changes nothing and sends nothing.
  await page.evaluate(() => { window.__f.calls = []; });
  await page.fill('#site-in', 'nodot');
  await page.click('#sites-box button:has-text("Добавить")');
  await page.waitForTimeout(50);
  assert.deepEqual(await page.evaluate(() => window.__f.calls), []);
});

test('no script errors on the way', () => assert.deepEqual(errors, []));
