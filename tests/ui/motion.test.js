'use strict';
// The style animations at rest: the never-ending ones move only with the background's
// frames, stand still while the page is hidden, and are off under reduced motion.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startProgram, launchBrowser, openPage, controlled } = require('./harness.js');

let app, ctx;
before(async () => { app = await startProgram(); ctx = await launchBrowser(); });
after(async () => { await ctx?.close(); await app?.stop(); });

// Home with the active pill and the connection in `state`; the clock and frames are the test's.
async function home(state, { reducedMotion } = {}) {
  const page = await ctx.newPage();
  if (reducedMotion) await page.emulateMedia({ reducedMotion });
  await page.addInitScript(controlled);
  await page.goto(app.url);
  await page.waitForFunction(() => document.readyState === 'complete');
  await page.evaluate(state => {
    go('home');
    document.getElementById('pill').className = 'pill active';
    window.Vpn = { state: () => JSON.stringify({ state, error: '', connectedAt: 0, label: '' }) };
    paintVpn();
    for (const a of document.getAnimations()) if (a.effect.getComputedTiming().iterations !== Infinity) a.finish();
  }, state);
  return page;
}

// Every style animation not yet over (transitions aside): its keyframes' name, play state and current time.
const anims = page => page.evaluate(() => document.getAnimations().filter(a => a.animationName && a.playState !== 'finished').map(a => ({
  name: a.animationName, state: a.playState, t: a.currentTime, endless: a.effect.getComputedTiming().iterations === Infinity,
})).sort((a, b) => (a.name + a.t < b.name + b.t ? -1 : 1)));

const frame = async (page, now) => {
  await page.waitForFunction(() => __queued() > 0, null, { polling: 5 });
  return page.evaluate(n => { __pump(n); return __queued(); }, now);
};

test('never-ending style animations move only with the background, on its frames, by its time', async () => {
  const page = await home('ON');
  assert.equal(await frame(page, 1000), 0, 'the next display callback waits for the next frame');
  const held = await anims(page);
  assert.deepEqual(held.map(a => a.name), ['breathe', 'dot', 'shine']);
  assert.ok(held.every(a => a.endless && a.state === 'paused'), JSON.stringify(held));
  const by = (now, was) => now.map((a, i) => [a.name, Math.round((a.t - was[i].t) * 1000) / 1000]);
  await frame(page, 1070);  // 70 ms of background time
  const first = await anims(page);
  assert.deepEqual(by(first, held), held.map(a => [a.name, 70]));
  await page.waitForTimeout(150);
  assert.deepEqual(await anims(page), first, 'time alone moves nothing');
  await frame(page, 1100);  // under 66 ms since the last frame: nothing drawn, nothing moves
  assert.deepEqual(await anims(page), first, 'a callback that draws nothing moves nothing');
  await frame(page, 1150);
  assert.deepEqual(by(await anims(page), first), first.map(a => [a.name, 80]));
  await page.close();
});

test('hidden, the background stops and every style animation stands still; shown, both go on from there', async () => {
  const page = await home('ON');
  await frame(page, 1000);
  await frame(page, 1070);
  await page.evaluate(() => __setHidden(true));
  // The connection changes while hidden: the amber glow starts, and must not run either.
  await page.evaluate(() => { window.Vpn.state = () => '{"state":"CONNECTING"}'; paintVpn(); });
  await page.waitForTimeout(60);
  assert.deepEqual(await page.evaluate(() => [__queued(), bgRunning(), document.documentElement.classList.contains('asleep')]), [0, false, true]);
  const still = await anims(page);
  assert.deepEqual(still.filter(a => a.endless).map(a => a.name), ['amber', 'breathe', 'dot', 'shine']);
  assert.ok(still.every(a => a.state === 'paused'), JSON.stringify(still));
  await page.waitForTimeout(150);
  assert.deepEqual(await anims(page), still);

  await page.evaluate(() => { __now = 61000; __setHidden(false); });
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('asleep')), false);
  await frame(page, 61040);  // too soon to draw
  await frame(page, 61080);
  // One frame of 80 ms from where each stood, though a minute went by.
  const was = still.filter(a => a.endless), moved = (await anims(page)).filter(a => a.endless);
  assert.deepEqual(moved.map(a => [a.name, a.state, Math.round((a.t - was[moved.indexOf(a)].t) * 1000) / 1000]),
    was.map(a => [a.name, 'paused', 80]));
  await page.close();
});

test('reduced motion switches every style animation off; the background keeps drawing', async () => {
  for (const state of ['ON', 'CONNECTING']) {
    const page = await home(state, { reducedMotion: 'reduce' });
    assert.deepEqual(await anims(page), [], state);
    const styles = await page.evaluate(() => ['.brand span', '#pill', '#pill::before', '#power']
      .map(sel => { const [s, pseudo] = sel.split('::'); return getComputedStyle(document.querySelector(s), pseudo ? '::' + pseudo : null).animationName; }));
    assert.deepEqual(styles, ['none', 'none', 'none', 'none'], state);
    await page.evaluate(() => __reset());
    await frame(page, 1000);
    assert.deepEqual(await page.evaluate(() => [__log.images, __log.arcs > 0]), [1, true], `${state}: a background frame`);
    await page.close();
  }
});
