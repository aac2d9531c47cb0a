'use strict';
// The keyboard: rows, option lines and plan cards are reached with Tab and pressed with
// Enter or Space like buttons, with a ring in the accent colour while the keyboard has
// them (a mouse press shows none), in both themes.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startProgram, launchBrowser, openPage } = require('./harness.js');

let app, ctx, page;
const errors = [];
before(async () => {
  app = await startProgram();
  ctx = await launchBrowser();
  page = await openPage(ctx, app.url, { errors });
  await page.evaluate(() => {
    servers = [{ id: 'nl-1', name: 'Нидерланды', kind: 'tcp' }];
    window.Vpn.state = () => '{"state":"OFF"}';
  });
});
after(async () => { await ctx?.close(); await app?.stop(); });

// Presses Tab until the element matching `sel` has the focus; false when it never does.
async function tabTo(sel, max = 60) {
  for (let i = 0; i < max; i++) {
    await page.keyboard.press('Tab');
    if (await page.evaluate(s => document.activeElement && document.activeElement.matches(s), sel)) return true;
  }
  return false;
}

const focusRing = sel => page.evaluate(s => {
  const st = getComputedStyle(document.querySelector(s));
  return [st.outlineStyle, st.outlineWidth, st.outlineColor];
}, sel);
const accent = () => page.evaluate(() => {
  const probe = document.createElement('i');
  probe.style.color = 'var(--acid)';
  document.body.append(probe);
  const c = getComputedStyle(probe).color;
  probe.remove();
  return c;
});

test('home rows: Tab reaches each, Enter and Space press them', async () => {
  for (const [sel, key, check] of [
    ['#srv-row', 'Enter', () => page.evaluate(() => sheetOpen() && document.querySelector('#sheet-in h3').textContent)],
    ['#mode-row', ' ', () => page.evaluate(() => view)],
    ['#home-sub', 'Enter', () => page.evaluate(() => view)],
  ]) {
    await page.evaluate(() => { closeSheet(); go('home'); document.activeElement.blur(); });
    assert.ok(await tabTo(sel), `${sel} is not reached with Tab`);
    await page.keyboard.press(key === ' ' ? 'Space' : key);
    assert.equal(await check(), { '#srv-row': 'Выберите сервер', '#mode-row': 'mode', '#home-sub': 'plans' }[sel], sel);
  }
});

test('the server sheet, the mode options and the plan cards are pressed from the keyboard; focus stays in place', async () => {
  await page.evaluate(() => { closeSheet(); go('home'); servers = [{ id: 'nl-1', name: 'Нидерланды', kind: 'tcp' }]; serverSheet(); });
  assert.ok(await tabTo('#sheet-in .opt[data-i="1"]'));
  await page.keyboard.press('Enter');
  assert.deepEqual(await page.evaluate(() => [localStorage.getItem('server'), sheetOpen()]), ['nl-1', false]);

  await page.evaluate(() => { localStorage.removeItem('route_mode'); go('mode'); document.activeElement.blur(); });
  assert.ok(await tabTo('#mode-list .opt:nth-child(3)'));
  await page.keyboard.press('Space');
  assert.equal(await page.evaluate(() => localStorage.getItem('route_mode')), 'sites');
  // The list was drawn again: the keyboard is still on the option it pressed.
  assert.ok(await page.evaluate(() => document.activeElement === document.querySelector('#mode-list .opt:nth-child(3)')));
  assert.ok(await tabTo('#sites-list .opt:nth-child(2)'));
  await page.keyboard.press('Enter');
  assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('route_off'))), ['yt']);
  // A held key presses once.
  await page.keyboard.down('Enter');
  await page.keyboard.down('Enter');
  await page.keyboard.up('Enter');
  assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('route_off'))), []);

  await page.evaluate(() => { go('plans'); plan = '1m'; renderPlans(); document.activeElement.blur(); });
  assert.ok(await tabTo('#plans .plan:nth-child(3)'));
  await page.keyboard.press('Enter');
  assert.deepEqual(await page.evaluate(() => [plan, document.activeElement === document.querySelector('#plans .plan:nth-child(3)')]), ['6m', true]);
});

test('Space presses a row without scrolling the page; keys typed in a field are left alone', async () => {
  await page.evaluate(() => { go('account'); window.scrollTo(0, 0); document.activeElement.blur(); });
  await page.evaluate(() => { window.__copied = []; window.Vpn.copy = t => window.__copied.push(t); $('a-code').textContent = 'VL-KEY1'; });
  assert.ok(await tabTo('#s-account .row[onclick="copyCode()"]'));
  const y = await page.evaluate(() => window.scrollY);
  await page.keyboard.press('Space');
  assert.deepEqual(await page.evaluate(() => window.__copied), ['VL-KEY1']);
  assert.equal(await page.evaluate(() => window.scrollY), y);
  await page.evaluate(() => { localStorage.setItem('route_mode', 'sites'); go('mode'); });
  await page.focus('#site-in');
  await page.keyboard.type('a b');
  assert.equal(await page.inputValue('#site-in'), 'a b');
});

test('the ring shows for the keyboard in both themes, not for a mouse press', async () => {
  for (const theme of ['dark', 'light']) {
    await page.evaluate(t => { setTheme(t); closeSheet(); go('home'); document.activeElement.blur(); }, theme);
    assert.equal((await focusRing('#srv-row'))[0], 'none', 'no ring before the keyboard comes');
    assert.ok(await tabTo('#srv-row'));
    assert.deepEqual(await focusRing('#srv-row'), ['solid', '2px', await accent()], theme);
    assert.ok(await tabTo('#power'));
    assert.deepEqual(await focusRing('#power'), ['solid', '2px', await accent()], theme);
  }
  await page.evaluate(() => { setTheme('dark'); go('home'); servers = null; document.activeElement.blur(); });
  await page.click('#srv-row');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'srv-row');
  assert.equal((await focusRing('#srv-row'))[0], 'none');
});

test('the window\'s close question: its "Отмена" is reached with Tab and pressed with Enter', async () => {
  const { fakeBindings } = require('./harness.js');
  const p = await openPage(ctx, app.url, { init: [fakeBindings], errors });
  await p.click('#wbar .wcl');
  await p.waitForSelector('#wc-x');
  let reached = false;
  for (let i = 0; i < 60 && !reached; i++) {
    await p.keyboard.press('Tab');
    reached = await p.evaluate(() => document.activeElement && document.activeElement.id === 'wc-x');
  }
  assert.ok(reached, '"Отмена" is not reached with Tab');
  assert.equal(await p.evaluate(() => getComputedStyle(document.activeElement).outlineStyle), 'solid');
  await p.keyboard.press('Enter');
  assert.equal(await p.locator('#wc-tray').count(), 0);
  assert.deepEqual(await p.evaluate(() => window.__calls), [], 'cancelling neither hides nor closes');
  await p.close();
});

test('no script errors on the way', () => assert.deepEqual(errors, []));
