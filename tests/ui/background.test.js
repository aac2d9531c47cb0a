'use strict';
// The background network: point count, redraw on theme change, timing and pause while hidden.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startProgram, launchBrowser, openPage, controlled } = require('./harness.js');

let app, ctx;
before(async () => { app = await startProgram(); ctx = await launchBrowser(); });
after(async () => { await ctx?.close(); await app?.stop(); });

// Points drawn by one dark frame: a halo and a disc each.
const pointsNow = page => page.evaluate(() => { __reset(); bgRedraw(); return __log.arcs / 2; });

test('the number of points follows the window area, at most 60', async () => {
  const page = await openPage(ctx, app.url, { init: [controlled] });
  assert.equal(await pointsNow(page), 49);  // 410 × 840 / 7000 = 49.2
  for (const [w, h, n] of [[700, 600, 60], [1200, 900, 60], [500, 700, 50], [300, 400, 17]]) {
    await page.setViewportSize({ width: w, height: h });
    // the page has taken the new size (its resize handler ran)
    await page.waitForFunction(([w, h]) => bg.W === w && bg.H === h, [w, h], { polling: 20 });  // frames are the test's here
    assert.equal(await pointsNow(page), n, `${w}×${h}`);
  }
  await page.close();
});

test('a theme change repaints the background at once', async () => {
  const page = await openPage(ctx, app.url, { init: [controlled] });
  const frame = theme => page.evaluate(t => { __reset(); setTheme(t); return [__log.fills[0], __log.images, __log.arcs]; }, theme);
  const [lightBg, lightImages, lightArcs] = await frame('light');
  assert.equal(lightBg, '#eef1f0');
  assert.equal(lightImages, 0);  // no glows
  assert.equal(lightArcs, 49);   // one disc a point, no halo
  const [, darkImages, darkArcs] = await frame('dark');
  assert.equal(darkImages, 1);   // the glows, over the whole canvas
  assert.equal(darkArcs, 98);
  await page.close();
});

test('glows kept from an earlier frame look the same as glows drawn afresh', async () => {
  const page = await openPage(ctx, app.url, { init: [controlled] });
  const r = await page.evaluate(() => {
    bgStop();
    setTheme('dark');
    const c = bg.ctx, w = bg.c.width, h = bg.c.height;
    const kept = document.createElement('canvas').getContext('2d');
    kept.canvas.width = w; kept.canvas.height = h;
    let worst = 0, redrawn = 0;
    for (let i = 0; i < 60; i++) {
      bg.t += 33;
      const pts = bg.pts.map(p => ({ ...p })), was = bg.baseAt;
      bgFrame();
      if (bg.baseAt !== was) redrawn++;
      const a = c.getImageData(0, 0, w, h).data;
      // The same frame with the glows drawn now; then the kept ones back for the next frame.
      kept.clearRect(0, 0, w, h);
      kept.drawImage(bg.base.canvas, 0, 0);
      const at = bg.baseAt;
      bg.pts = pts;
      bg.baseAt = null;
      bgFrame();
      const b = c.getImageData(0, 0, w, h).data;
      for (let k = 0; k < a.length; k++) worst = Math.max(worst, Math.abs(a[k] - b[k]));
      bg.base.drawImage(kept.canvas, 0, 0);
      bg.baseAt = at;
    }
    return { worst, redrawn };
  });
  assert.ok(r.worst <= 1, `a colour level off by ${r.worst}`);
  assert.ok(r.redrawn >= 3 && r.redrawn <= 30, `glows drawn in ${r.redrawn} of 60 frames`);
  await page.close();
});

test('frames at most every 33 ms; a long hidden spell moves the glows by one frame only', async () => {
  const page = await openPage(ctx, app.url, { init: [controlled] });
  // The animation time of each frame drawn (a halo and a disc for every point).
  const frames = () => page.evaluate(() => Array(__log.arcs / (2 * bg.pts.length)).fill(bg.t));
  // The page asks for the next display callback a little after a drawn frame: wait for it.
  const pump = async now => {
    await page.waitForFunction(() => __queued() > 0, null, { polling: 5 });
    await page.evaluate(n => { __reset(); __pump(n); }, now);
    return frames();
  };
  const near = (a, b) => Math.abs(a - b) < 0.5;

  let f = await pump(1000);              // 1000 ms since start: more than 200, so one step
  assert.equal(f.length, 1);
  assert.ok(near(f[0], 33), `t=${f[0]}`);
  f = await pump(1040);
  assert.ok(near(f[0], 73), `t=${f[0]}`);
  assert.equal((await pump(1060)).length, 0);  // 20 ms after the last frame: nothing drawn
  f = await pump(1080);
  assert.ok(near(f[0], 113), `t=${f[0]}`);

  await page.evaluate(() => __setHidden(true));
  await page.waitForTimeout(60);  // longer than the wait before the next callback is asked for
  assert.deepEqual(await page.evaluate(() => [__queued(), bgRunning()]), [0, false]);

  await page.evaluate(() => { __now = 61080; __setHidden(false); });
  assert.equal((await pump(61100)).length, 0);
  f = await pump(61120);
  assert.ok(near(f[0], 153), `t=${f[0]}`);   // 40 ms on from the last frame before the pause
  await page.close();
});

// Runs before the page: every stroke of the background canvas, with its segments and the
// alpha, colour and width it was stroked with.
function strokes() {
  const P = CanvasRenderingContext2D.prototype;
  const rec = window.__strokes = [];
  let path = [], at = null;
  const begin = P.beginPath, move = P.moveTo, line = P.lineTo, stroke = P.stroke;
  P.beginPath = function (...a) { path = []; return begin.apply(this, a); };
  P.moveTo = function (x, y) { at = [x, y]; return move.call(this, x, y); };
  P.lineTo = function (x, y) { path.push([...at, x, y]); at = [x, y]; return line.call(this, x, y); };
  P.stroke = function (...a) {
    if (this.canvas.id === 'bg-fx') rec.push({ alpha: this.globalAlpha, colour: String(this.strokeStyle), width: this.lineWidth, segs: path });
    return stroke.apply(this, a);
  };
}

test('every pair of points closer than 145 is linked once, at its alpha as the canvas stores it', async () => {
  const page = await openPage(ctx, app.url, { init: [strokes] });
  await page.setViewportSize({ width: 700, height: 600 });
  await page.waitForFunction(() => bg.W === 700 && bg.H === 600, null, { polling: 20 });
  for (const [theme, top, colour] of [['dark', 0.38, '#00f5d4'], ['light', 0.3, '#0a1211']]) {
    for (let frame = 0; frame < 3; frame++) {
      const { drawn, pts } = await page.evaluate(t => {
        bgStop();
        setTheme(t);
        __strokes.length = 0;
        bgRedraw();
        return { drawn: __strokes, pts: bg.pts.map(p => [p.x, p.y]) };
      }, theme);
      const want = new Map();  // "x,y,x,y" of each link, as drawn from its first point → alpha
      for (let i = 0; i < pts.length; i++) {
        for (let j = i + 1; j < pts.length; j++) {
          const d = Math.hypot(pts[i][0] - pts[j][0], pts[i][1] - pts[j][1]);
          const alpha = Math.round(top * (1 - d / 145) * 1000) / 1000;
          if (d < 145 && alpha > 0) want.set([...pts[i], ...pts[j]].join(), alpha);
        }
      }
      assert.ok(want.size > 20, `${theme}: only ${want.size} links`);
      const seen = new Set();
      for (const s of drawn) {
        assert.equal(s.colour, colour, theme);
        assert.ok(Math.abs(s.width - 0.9) < 1e-6, `${theme}: width ${s.width}`);  // kept as a float
        for (const seg of s.segs) {
          const key = seg.join(), alpha = want.get(key);
          assert.ok(alpha !== undefined, `${theme}: a line that is no link: ${key}`);
          assert.ok(!seen.has(key), `${theme}: a link drawn twice: ${key}`);
          seen.add(key);
          // Within a step of the 256 the canvas stores; its three decimals come from the link alpha formula.
          assert.equal(Math.round(s.alpha * 255), Math.round(alpha * 255), `${theme}: alpha ${s.alpha} for a link of ${alpha}`);
          assert.equal(Math.round(s.alpha * 1000), s.alpha * 1000, `${theme}: alpha ${s.alpha} has more than three decimals`);
        }
      }
      assert.equal(seen.size, want.size, `${theme}: links drawn`);
    }
  }
  await page.close();
});
