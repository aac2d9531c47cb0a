'use strict';
// The page shell: screens, navigation, tab bar, sheet, message line, back action, helpers.
const { test, before, after } = require('node:test');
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

const state = () => page.evaluate(() => ({
  view,
  active: [...document.querySelectorAll('.screen.active')].map(s => s.id),
  on: [...document.querySelectorAll('#tabs .tab.on')].map(t => t.getAttribute('data-tab')),
  tabsHidden: document.getElementById('tabs').classList.contains('hide'),
  noTabs: document.body.classList.contains('no-tabs'),
  buyIn: document.getElementById('buy').parentNode.id,
}));

test('the page loads without script errors and a signed-out user starts on the purchase screen', async () => {
  assert.deepEqual(errors, []);
  assert.equal(await page.title(), 'VELKORA VPN');
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'ru');
  const s = await state();
  assert.equal(s.view, 'pay');
  assert.deepEqual(s.active, ['s-pay']);
  assert.equal(s.buyIn, 'pw-slot');
  assert.ok(s.tabsHidden && s.noTabs);
  // Page delivery put the bridge script first, so the desktop marks and values are there.
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('win')), true);
  assert.equal(await page.textContent('#ver'), 'VELKORA VPN ' + await page.evaluate(() => window.Vpn.version()));
});

test('navigation shows one screen, marks its tab and hides the tab bar where it must', async () => {
  const cases = [
    ['home', { on: ['home'], tabsHidden: false }],
    ['plans', { on: ['plans'], tabsHidden: false, buyIn: 'acc-slot' }],
    ['devices', { on: ['devices'], tabsHidden: false }],
    ['account', { on: ['account'], tabsHidden: false }],
    ['mode', { on: [], tabsHidden: false }],
    ['login', { on: [], tabsHidden: true }],
    ['pay', { on: [], tabsHidden: true, buyIn: 'pw-slot' }],
  ];
  for (const [v, want] of cases) {
    await page.evaluate(v => { window.scrollTo(0, 500); go(v); }, v);
    const s = await state();
    assert.equal(s.view, v);
    assert.deepEqual(s.active, ['s-' + v], v);
    assert.deepEqual(s.on, want.on, v);
    assert.equal(s.tabsHidden, want.tabsHidden, v);
    assert.equal(s.noTabs, want.tabsHidden, v);
    if (want.buyIn) assert.equal(s.buyIn, want.buyIn, v);
    assert.equal(await page.evaluate(() => window.scrollY), 0, v);
  }
  // The tabs themselves navigate.
  await page.evaluate(() => go('home'));
  await page.click('#tabs [data-tab="account"]');
  assert.deepEqual((await state()).active, ['s-account']);
  await page.click('#tabs [data-tab="home"]');
  assert.deepEqual((await state()).active, ['s-home']);
});

test('the support tab shows, and the tactile row hides, only under the desktop bridge; support opens outside', async () => {
  await page.evaluate(() => go('account'));
  const hapRow = () => page.evaluate(() => getComputedStyle(document.getElementById('hap-row')).display);
  assert.equal(await page.isVisible('#tabs .tab-sup'), true);
  assert.equal(await hapRow(), 'none');  // no vibration on a desktop
  await page.evaluate(() => document.documentElement.classList.remove('win'));
  assert.equal(await page.isVisible('#tabs .tab-sup'), false);
  assert.equal(await hapRow(), 'block');
  await page.evaluate(() => document.documentElement.classList.add('win'));
  const opened = await page.evaluate(() => {
    const seen = [];
    const keep = window.Vpn.openUrl;
    window.Vpn.openUrl = u => seen.push(u);
    document.querySelector('#tabs .tab-sup').click();
    window.Vpn.openUrl = keep;
    return seen;
  });
  assert.equal(opened.length, 1);
  assert.match(opened[0], /^https:\/\//);
});

test('the sheet closes on the dimmed area, not on its panel, and tells its owner when it goes', async () => {
  await page.evaluate(() => {
    window.__gone = [];
    sheet('<h3>Первый</h3><p class="sh-n">текст</p><svg data-ic="key"></svg>', () => __gone.push('first'));
  });
  assert.equal(await page.isVisible('#sheet'), true);
  assert.equal(await page.evaluate(() => document.querySelector('#sheet-in svg').classList.contains('ic')), true);
  await page.click('#sheet-in h3');
  assert.equal(await page.isVisible('#sheet'), true);
  // Another sheet replaces the content; the first owner hears of it.
  await page.evaluate(() => sheet('<h3>Второй</h3>', () => __gone.push('second')));
  assert.equal(await page.textContent('#sheet-in'), 'Второй');
  assert.deepEqual(await page.evaluate(() => __gone), ['first']);
  await page.mouse.click(200, 40);
  assert.equal(await page.isVisible('#sheet'), false);
  assert.deepEqual(await page.evaluate(() => __gone), ['first', 'second']);
});

test('the back action closes the sheet first, then walks back to home or to the purchase screen', async () => {
  await page.evaluate(() => { go('plans'); sheet('<p>x</p>'); });
  assert.equal(await page.evaluate(() => window.__back()), true);
  assert.equal(await page.isVisible('#sheet'), false);
  assert.equal(await page.evaluate(() => view), 'plans');
  for (const [from, handled, to] of [['plans', true, 'home'], ['account', true, 'home'], ['devices', true, 'home'],
    ['mode', true, 'home'], ['login', true, 'pay'], ['home', false, 'home'], ['pay', false, 'pay']]) {
    const r = await page.evaluate(v => { go(v); return [window.__back(), view]; }, from);
    assert.deepEqual(r, [handled, to], from);
  }
});

test('messages: shown as text, replaced at once, each visible 2600 ms from its own start', async () => {
  const p = await ctx.newPage();
  await p.clock.install();
  await p.goto(app.url);
  await p.clock.pauseAt(Date.now() + 60000);  // from here on only runFor moves time
  const shown = () => p.evaluate(() => [document.getElementById('toast').classList.contains('show'),
    document.getElementById('toast').textContent]);
  await p.evaluate(() => toast('<b>первое</b>'));
  assert.deepEqual(await shown(), [true, '<b>первое</b>']);
  assert.equal(await p.locator('#toast b').count(), 0);
  await p.clock.runFor(1500);
  await p.evaluate(() => toast('второе'));
  await p.clock.runFor(1300);  // 2800 ms after the first
  assert.deepEqual(await shown(), [true, 'второе']);
  await p.clock.runFor(1250);  // 2550 ms after the second
  assert.deepEqual(await shown(), [true, 'второе']);
  await p.clock.runFor(100);
  assert.equal((await shown())[0], false);
  await p.close();
});

test('helpers: esc, fmt, plural', async () => {
  const r = await page.evaluate(() => ({
    esc: [esc(), esc(null), esc(0), esc(`<a href="x">Tom's & Jerry</a>`)],
    fmt: [fmt(2040), fmt(1234567.5), fmt(150)],
    plural: [1, 2, 5, 11, 12, 14, 21, 22, 25, 101, 111, 112, 0].map(n => plural(n, 'день', 'дня', 'дней')),
  }));
  assert.deepEqual(r.esc, ['', '', '0', '&lt;a href=&quot;x&quot;&gt;Tom&#39;s &amp; Jerry&lt;/a&gt;']);
  assert.deepEqual(r.fmt, ['2 040', '1 234 567,5', '150']);
  assert.deepEqual(r.plural, ['день', 'дня', 'дней', 'дней', 'дней', 'дней', 'день', 'дня', 'дней', 'день', 'дней', 'дней', 'дней']);
});

test('icons: drawn once, an unknown name stays empty, a cleared mark redraws', async () => {
  const r = await page.evaluate(() => {
    const box = document.createElement('div');
    box.innerHTML = '<svg data-ic="globe"></svg><svg data-ic="nope"></svg>';
    document.body.appendChild(box);
    paintIcons(box);
    const [g, n] = box.querySelectorAll('svg');
    const first = [g.getAttribute('viewBox'), g.classList.contains('ic'), g.childElementCount > 0, n.childElementCount, n.hasAttribute('data-drawn')];
    g.setAttribute('data-ic', 'check');
    paintIcons(box);
    const kept = g.querySelector('circle') !== null;  // still the globe
    g.removeAttribute('data-drawn');
    paintIcons(g);
    const redrawn = g.childElementCount === 1 && g.querySelector('circle') === null;  // the tick
    box.remove();
    return { first, kept, redrawn, count: Object.keys(ICONS).length };
  });
  assert.deepEqual(r.first, ['0 0 24 24', true, true, 0, true]);
  assert.ok(r.kept && r.redrawn);
  assert.equal(r.count, 17);  // the sixteen line icons and the screen for computers in the devices list
  // Every placeholder of the page is drawn at start.
  assert.equal(await page.locator('svg[data-ic]:not([data-drawn])').count(), 0);
});

test('the stored look applies before the page script runs, and "auto" follows the system', async () => {
  const p = await ctx.newPage();
  await p.emulateMedia({ colorScheme: 'dark' });
  await p.goto(app.url);
  await p.evaluate(() => localStorage.setItem('theme', 'light'));
  await p.route('**/app.js', r => r.abort());
  await p.reload();
  assert.equal(await p.evaluate(() => typeof go), 'undefined');  // the page script never ran
  assert.equal(await p.evaluate(() => document.documentElement.classList.contains('light')), true);
  await p.unroute('**/app.js');

  await p.evaluate(() => localStorage.setItem('theme', 'auto'));
  await p.reload();
  const light = () => p.evaluate(() => document.documentElement.classList.contains('light'));
  assert.equal(await light(), false);
  await p.emulateMedia({ colorScheme: 'light' });
  await p.waitForFunction(() => document.documentElement.classList.contains('light'));
  assert.deepEqual(await p.evaluate(() => [...document.querySelectorAll('#theme-seg .on')].map(b => b.textContent)), ['Авто']);
  await p.emulateMedia({ colorScheme: 'dark' });
  await p.waitForFunction(() => !document.documentElement.classList.contains('light'));
  await p.evaluate(() => localStorage.removeItem('theme'));
  await p.close();
});

test('reduced motion stops the style animations', async () => {
  const p = await ctx.newPage();
  const anim = () => p.evaluate(() => {
    document.getElementById('pill').className = 'pill active';
    return getComputedStyle(document.getElementById('pill')).animationName;
  });
  await p.goto(app.url);
  assert.equal(await anim(), 'breathe');
  await p.emulateMedia({ reducedMotion: 'reduce' });
  assert.equal(await anim(), 'none');
  await p.close();
});

test('at the window\'s smallest width every tab label stays inside its tab, apart from its neighbours', async () => {
  const labels = () => page.evaluate(() => [...document.querySelectorAll('#tabs .tab')].filter(t => t.offsetParent).map(t => {
    const r = document.createRange();
    const text = [...t.childNodes].find(n => n.nodeType === 3 && n.textContent.trim());
    r.selectNodeContents(text);
    const l = r.getBoundingClientRect(), b = t.getBoundingClientRect();
    return { name: text.textContent.trim(), left: l.left, right: l.right, tabLeft: b.left, tabRight: b.right, size: getComputedStyle(t).fontSize };
  }));
  await page.evaluate(() => go('home'));
  try {
    for (const width of [340, 360, 410]) {
      await page.setViewportSize({ width, height: 560 });
      const ls = await labels();
      assert.deepEqual(ls.map(l => l.name), ['Главная', 'Тарифы', 'Поддержка', 'Устройства', 'Аккаунт'], `${width}`);
      for (const l of ls) assert.ok(l.left >= l.tabLeft && l.right <= l.tabRight, `${width}: ${l.name} leaves its tab: ${JSON.stringify(l)}`);
      for (let i = 1; i < ls.length; i++) {
        assert.ok(ls[i].left - ls[i - 1].right >= 4, `${width}: ${ls[i - 1].name} and ${ls[i].name} run together`);
      }
      // The default window keeps the look it had.
      if (width === 410) assert.ok(ls.every(l => l.size === '10.5px'));
    }
  } finally {
    await page.setViewportSize({ width: 410, height: 840 });
  }
});
