'use strict';
// The window bar, resize handles, close dialog and flag images that page delivery injects.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startProgram, launchBrowser, openPage, fakeBindings } = require('./harness.js');

let app, ctx;
before(async () => { app = await startProgram(); ctx = await launchBrowser(); });
after(async () => { await ctx?.close(); await app?.stop(); });

const calls = page => page.evaluate(() => window.__calls.splice(0));

async function pressAt(page, selector, button) {
  const box = await page.locator(selector).boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down({ button });
  await page.mouse.up({ button });
}

test('without window bindings the bar is removed and nothing else is added', async () => {
  const page = await openPage(ctx, app.url);
  assert.equal(await page.locator('#wbar').count(), 0);
  assert.equal(await page.locator('.wrs').count(), 0);
  assert.equal(await page.evaluate(() => document.body.classList.contains('wchrome')), false);
  await page.close();
});

test('bar and handles call the window with the primary button only', async () => {
  const page = await openPage(ctx, app.url, { init: [fakeBindings] });
  assert.equal(await page.evaluate(() => document.body.classList.contains('wchrome')), true);
  const padding = await page.evaluate(() => getComputedStyle(document.body).paddingTop);
  assert.equal(padding, '34px');

  await pressAt(page, '#wbar', 'right');
  assert.deepEqual(await calls(page), []);
  const bar = await page.locator('#wbar').boundingBox();
  await page.mouse.move(bar.x + 60, bar.y + 17);
  await page.mouse.down();
  await page.mouse.up();
  assert.deepEqual(await calls(page), [['drag']]);

  const sides = await page.evaluate(() => [...document.querySelectorAll('.wrs')].map(d => d.className));
  assert.deepEqual(sides, ['wrs l', 'wrs r', 'wrs t', 'wrs tl', 'wrs tr', 'wrs b', 'wrs bl', 'wrs br']);
  const codes = { l: 10, r: 11, t: 12, tl: 13, tr: 14, b: 15, bl: 16, br: 17 };
  for (const [side, code] of Object.entries(codes)) {
    await pressAt(page, `.wrs.${side}`, 'right');
    assert.deepEqual(await calls(page), [], side);
    await pressAt(page, `.wrs.${side}`, 'left');
    assert.deepEqual(await calls(page), [['resize', code]], side);
  }

  // The two buttons are not drag areas.
  await page.click('#wbar .wmin');
  assert.deepEqual(await calls(page), [['min']]);
  await page.close();
});

test('close asks, remembers when told, and a stored choice acts at once', async () => {
  const page = await openPage(ctx, app.url, { init: [fakeBindings] });
  await page.click('#wbar .wcl');
  await page.waitForSelector('#wc-tray');
  assert.deepEqual(await calls(page), []);
  const texts = await page.evaluate(() => document.querySelector('#wc-tray').parentNode.innerText);
  for (const t of ['Закрыть VELKORA VPN?', 'В трее (значок у часов) VPN продолжит работать. Если закрыть совсем — VPN отключится.',
    'Свернуть в трей', 'Закрыть и отключить VPN', 'Запомнить выбор', 'Отмена']) assert.ok(texts.includes(t), t);

  // Cancel, and a click beside the box, close the dialog without a choice.
  await page.click('#wc-x');
  assert.equal(await page.locator('#wc-tray').count(), 0);
  await page.click('#wbar .wcl');
  await page.mouse.click(5, 800);
  assert.equal(await page.locator('#wc-tray').count(), 0);
  // A click inside the box (not on a control) keeps it.
  await page.click('#wbar .wcl');
  await page.click('text=Закрыть VELKORA VPN?');
  assert.equal(await page.locator('#wc-tray').count(), 1);

  // Quit without the remember box: nothing stored, the dialog comes back next time.
  await page.click('#wc-quit');
  assert.deepEqual(await calls(page), [['close']]);
  assert.equal(await page.evaluate(() => localStorage.getItem('vl_close')), null);
  await page.click('#wbar .wcl');
  assert.equal(await page.locator('#wc-tray').count(), 1);

  // Tray with the box ticked: stored, and from now on the button hides at once.
  await page.check('#wc-rem');
  await page.click('#wc-tray');
  assert.deepEqual(await calls(page), [['hide']]);
  assert.equal(await page.evaluate(() => localStorage.getItem('vl_close')), 'tray');
  await page.click('#wbar .wcl');
  assert.equal(await page.locator('#wc-tray').count(), 0);
  assert.deepEqual(await calls(page), [['hide']]);

  await page.evaluate(() => localStorage.setItem('vl_close', 'quit'));
  await page.click('#wbar .wcl');
  assert.deepEqual(await calls(page), [['close']]);
  await page.evaluate(() => localStorage.removeItem('vl_close'));
  await page.close();
});

test('flag pairs in added text become images; others and typed text stay', async () => {
  const page = await openPage(ctx, app.url);
  await page.evaluate(() => {
    const d = document.createElement('div');
    d.id = 'f1';
    d.textContent = '\u{1F1E9}\u{1F1EA} Германия, \u{1F1EF}\u{1F1F5} Япония \u{1F1FA}\u{1F1F8}';
    document.querySelector('.wrap').appendChild(d);
    const t = document.createElement('textarea');
    t.id = 'f2';
    t.textContent = '\u{1F1EB}\u{1F1F7}';
    document.querySelector('.wrap').appendChild(t);
  });
  await page.waitForSelector('#f1 img');
  const f1 = await page.evaluate(() => [...document.getElementById('f1').childNodes].map(n =>
    n.nodeType === 3 ? n.data : { src: n.getAttribute('src'), alt: n.alt, w: n.style.width, h: n.style.height }));
  assert.deepEqual(f1, [
    { src: '/flags/de.svg', alt: 'DE', w: '1.3em', h: '0.87em' },
    ' Германия, \u{1F1EF}\u{1F1F5} Япония ',
    { src: '/flags/us.svg', alt: 'US', w: '1.3em', h: '0.87em' },
  ]);

  // Text changed in place is processed too.
  await page.evaluate(() => { document.getElementById('f1').childNodes[1].data = ' \u{1F1EB}\u{1F1EE} '; });
  await page.waitForFunction(() => document.querySelectorAll('#f1 img').length === 3);

  await page.fill('#f2', '\u{1F1E9}\u{1F1EA} набрано');
  await page.waitForTimeout(50);
  assert.equal(await page.inputValue('#f2'), '\u{1F1E9}\u{1F1EA} набрано');
  assert.equal(await page.locator('#f2 img').count(), 0);
  assert.equal(await page.evaluate(() => document.getElementById('f2').textContent), '\u{1F1EB}\u{1F1F7}');
  await page.close();
});

test('a flag image loads from the program', { skip: process.env.VELKORA_UI_STATIC === '1' }, async () => {
  const page = await openPage(ctx, app.url);
  await page.evaluate(() => { document.getElementById('srv-name').textContent = '\u{1F1E9}\u{1F1EA} Франкфурт'; });
  const img = page.locator('#srv-name img');
  await img.waitFor({ state: 'attached' });
  await page.waitForFunction(() => document.querySelector('#srv-name img').complete);
  assert.ok(await img.evaluate(i => i.naturalWidth > 0));
  await page.close();
});
