'use strict';
// The background network: point count, redraw on theme change, timing by elapsed time, its
// pace away from the focus and its pause while hidden.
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
      bg.t += 66;
      const pts = bg.pts.map(p => ({ ...p })), was = bg.baseAt;
      bgFrame(66);
      if (bg.baseAt !== was) redrawn++;
      const a = c.getImageData(0, 0, w, h).data;
      // The same frame with the glows drawn now; then the kept ones back for the next frame.
      kept.clearRect(0, 0, w, h);
      kept.drawImage(bg.base.canvas, 0, 0);
      const at = bg.baseAt;
      bg.pts = pts;
      bg.baseAt = null;
      bgFrame(66);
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

// The page asks for the next display callback a while after a drawn frame: wait for it,
// then give it at `now`. The animation time of each frame drawn (a halo and a disc a point).
async function pump(page, now) {
  await page.waitForFunction(() => __queued() > 0, null, { polling: 5 });
  return page.evaluate(n => { __reset(); __pump(n); return Array(__log.arcs / (2 * bg.pts.length)).fill(bg.t); }, now);
}
const near = (a, b) => Math.abs(a - b) < 0.5;

test('frames at most every 66 ms; a late one catches up two steps at most; a long hidden spell, one step', async () => {
  const page = await openPage(ctx, app.url, { init: [controlled] });
  let f = await pump(page, 1000);        // 1000 ms since start: two steps' worth
  assert.equal(f.length, 1);
  assert.ok(near(f[0], 132), `t=${f[0]}`);
  f = await pump(page, 1070);
  assert.ok(near(f[0], 202), `t=${f[0]}`);
  assert.equal((await pump(page, 1100)).length, 0);  // 30 ms after the last frame: nothing drawn
  assert.equal((await pump(page, 1133)).length, 0);  // 63 ms
  f = await pump(page, 1170);
  assert.ok(near(f[0], 302), `t=${f[0]}`);
  f = await pump(page, 1270);            // a frame 100 ms late is drawn by its own time
  assert.ok(near(f[0], 402), `t=${f[0]}`);

  await page.evaluate(() => __setHidden(true));
  await page.waitForTimeout(80);  // longer than the wait before the next callback is asked for
  assert.deepEqual(await page.evaluate(() => [__queued(), bgRunning()]), [0, false]);

  await page.evaluate(() => { __now = 61270; __setHidden(false); });
  assert.equal((await pump(page, 61300)).length, 0);
  f = await pump(page, 61340);
  assert.ok(near(f[0], 472), `t=${f[0]}`);   // 70 ms on from the last frame before the pause
  await page.close();
});

test('a second of animation moves every point as far as 30 frames of 33 ms did, however it is cut', async () => {
  const page = await openPage(ctx, app.url, { init: [controlled] });
  await pump(page, 1000);
  // Points in the middle, away from the edges where they wrap.
  const was = await page.evaluate(() => {
    for (const p of bg.pts) { p.x = bg.W / 2 + (p.x - bg.W / 2) / 2; p.y = bg.H / 2 + (p.y - bg.H / 2) / 2; }
    return { t: bg.t, pts: bg.pts.map(p => [p.x, p.y, p.vx, p.vy]) };
  });
  // 15 frames a second at the display's 60 Hz, then a second cut unevenly: 66.7 + 100 + … ms.
  const cuts = [Array.from({ length: 15 }, (_, k) => 1000 * (k + 1) / 15), [70, 170, 250, 320, 450, 520, 600, 700, 767, 880, 1000]];
  let at = 1000, from = was;
  for (const cut of cuts) {
    const start = at;
    for (const ms of cut) { at = start + ms; assert.equal((await pump(page, at)).length, 1, `a frame at ${ms} ms`); }
    const now = await page.evaluate(() => ({ t: bg.t, pts: bg.pts.map(p => [p.x, p.y]) }));
    assert.ok(Math.abs(now.t - from.t - 1000) < 1e-6, `the glows and the twinkle moved by ${now.t - from.t} ms`);
    from.pts.forEach(([x, y, vx, vy], i) => {
      // Today's code moved a point by its speed once a frame, 30 frames a second.
      const dx = now.pts[i][0] - (x + 30 * vx), dy = now.pts[i][1] - (y + 30 * vy);
      assert.ok(Math.abs(dx) < 0.01 && Math.abs(dy) < 0.01, `point ${i} off by ${dx}, ${dy}`);
    });
    from = { t: now.t, pts: now.pts.map(([x, y], i) => [x, y, was.pts[i][2], was.pts[i][3]]) };
  }
  await page.close();
});

test('a point that leaves the window by more than 20 units re-enters 20 units outside the opposite side', async () => {
  const page = await openPage(ctx, app.url, { init: [controlled] });
  const got = await page.evaluate(() => {
    bgStop();
    const { W, H } = bg, out = [];
    // [x, y, vx, vy] at the start; the point moves by 2 speeds in a frame of 66.7 ms.
    for (const [x, y, vx, vy] of [[W + 19.9, 100, 0.1, 0], [-19.9, 100, -0.1, 0], [100, H + 19.9, 0, 0.1], [100, -19.9, 0, -0.1],
      [W + 19.7, 100, 0.1, 0]]) {
      bg.pts = [{ x, y, vx, vy, r: 1, ph: 0 }];
      bgFrame(1000 / 15);
      out.push([bg.pts[0].x, bg.pts[0].y]);
    }
    return { W, H, out };
  });
  const { W, H } = got;
  assert.deepEqual(got.out.map(([x, y]) => [Math.round(x * 1000) / 1000, Math.round(y * 1000) / 1000]),
    [[-20, 100], [W + 20, 100], [100, -20], [100, H + 20], [W + 19.9, 100]]);
  await page.close();
});

test('while another window has the focus the background steps 4 times a second; focus brings the full pace back at once', async () => {
  const page = await openPage(ctx, app.url, { init: [controlled] });
  await pump(page, 1000);
  // The display as a real one would give it: callbacks at its 60 Hz ticks, the test's clock
  // going on with the real one. `frames` collects the animation time of each frame drawn.
  const tick = 1000 / 60;
  const run = async (from, ms) => {
    const real0 = Date.now(), times = [];
    let at = from;
    while (at - from < ms) {
      await page.waitForFunction(() => __queued() > 0, null, { polling: 5 });
      at = Math.max(at + tick, from + Math.ceil((Date.now() - real0) / tick) * tick);
      const drawn = await page.evaluate(n => { __reset(); __pump(n); return __log.arcs > 0; }, at);
      if (drawn) times.push(at);
    }
    return { at, times };
  };
  const gaps = ts => ts.slice(1).map((t, i) => Math.round(t - ts[i]));

  // The never-ending style animations: held, and stepped with the background's frames only.
  const deco = () => page.evaluate(() => [bg.t, document.getAnimations().filter(a => a.effect.getComputedTiming().iterations === Infinity)
    .map(a => [a.playState, a.currentTime])]);
  await page.evaluate(() => __setFocused(false));
  const [t1, before] = await deco();
  let r = await run(1000, 1500);
  assert.ok(r.times.length >= 3 && r.times.length <= 7, `${r.times.length} frames in 1.5 s`);
  assert.ok(gaps(r.times).every(g => g >= 250), `gaps ${gaps(r.times)}`);
  const [t2, after] = await deco();
  assert.ok(before.length > 0, 'no never-ending style animation on the page');
  assert.deepEqual(after.map(([s, t], i) => [s, Math.round(t - before[i][1])]), before.map(() => ['paused', Math.round(t2 - t1)]));

  // Just after a frame drawn away from the focus: the focus asks for a callback at once,
  // and a callback 70 ms after that frame draws.
  await page.waitForFunction(() => __queued() > 0, null, { polling: 5 });
  let last = r.at;
  for (;;) {
    last += tick;
    if (await page.evaluate(n => { __reset(); __pump(n); return __log.arcs > 0; }, last)) break;
    await page.waitForFunction(() => __queued() > 0, null, { polling: 5 });
  }
  assert.equal(await page.evaluate(() => __queued()), 0, 'away from the focus the next callback waits');
  assert.equal(await page.evaluate(() => { __setFocused(true); return __queued(); }), 1, 'focus asks for a callback at once');
  const t0 = await page.evaluate(() => bg.t);
  assert.equal(await page.evaluate(n => { __reset(); __pump(n); return __log.arcs > 0; }, last + 50), false, '50 ms on');
  await page.waitForFunction(() => __queued() > 0, null, { polling: 5 });
  assert.equal(await page.evaluate(n => { __reset(); __pump(n); return __log.arcs > 0; }, last + 70), true, '70 ms on');
  assert.ok(near(await page.evaluate(() => bg.t) - t0, 70));

  r = await run(last + 70, 1000);
  assert.ok(r.times.length >= 8 && r.times.length <= 15, `${r.times.length} frames in a second with the focus`);
  assert.ok(gaps(r.times).every(g => g >= 66), `gaps ${gaps(r.times)}`);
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

// Runs before the page: each filled ring band of the background canvas (two circles in one
// path, the wider the ring's edge), with the alpha it was filled with.
function ringBands() {
  const P = CanvasRenderingContext2D.prototype;
  const rec = window.__bands = [];
  let circles = [];
  const begin = P.beginPath, arc = P.arc, fill = P.fill;
  P.beginPath = function (...a) { circles = []; return begin.apply(this, a); };
  P.arc = function (x, y, r, ...a) { circles.push([x, y, r]); return arc.call(this, x, y, r, ...a); };
  P.fill = function (...a) {
    if (this.canvas.id === 'bg-fx' && circles.length === 2) {
      rec.push({ x: circles[0][0], y: circles[0][1], r: circles[0][2], w: circles[0][2] - circles[1][2], alpha: this.globalAlpha });
    }
    return fill.apply(this, a);
  };
}

test('while "ON" two rings grow out of the power button on the background\'s clock, as the style sheet\'s ease-out would move them', async () => {
  const page = await openPage(ctx, app.url, { init: [controlled, ringBands] });
  const setUp = () => page.evaluate(() => {
    bgStop();
    go('home');
    for (const a of document.getAnimations()) if (a.effect.getComputedTiming().iterations !== Infinity) a.finish();
    window.Vpn = { state: () => JSON.stringify({ state: 'ON', error: '', connectedAt: 0, label: '' }) };
    paintVpn();
  });
  await setUp();
  // The rings as drawn at ring time `at`, and where the browser's own ease-out puts a ring then.
  const at = ms => page.evaluate(ms => {
    bg.ringFrom = bg.t - ms;
    __bands.length = 0;
    bgRedraw();
    const b = document.getElementById('power').getBoundingClientRect();
    const probe = document.body.appendChild(document.createElement('i'));
    const eased = f => { const a = probe.animate([{ opacity: 0 }, { opacity: 1 }], { duration: 1000, easing: 'ease-out' });
      a.pause(); a.currentTime = f * 1000; const v = Number(getComputedStyle(probe).opacity); a.cancel(); return v; };
    const want = [0, 1600].map(d => (ms < d ? { p: 0, alpha: 1 } : { p: eased(((ms - d) % 3200) / 3200) }));
    probe.remove();
    return { bands: __bands.slice(), cx: b.left + b.width / 2, cy: b.top + b.height / 2, half: b.width / 2, want };
  }, ms);
  for (const ms of [0, 400, 1300, 1600, 2900, 3300, 6500]) {
    const { bands, cx, cy, half, want } = await at(ms);
    assert.equal(bands.length, 2, `${ms} ms: ${JSON.stringify(bands)}`);
    bands.forEach((b, i) => {
      const { p } = want[i], alpha = want[i].alpha ?? 0.8 * (1 - p);
      // The ring's box falls on whole pixels, so its edge may sit half a pixel from the exact size.
      assert.ok(Math.abs(b.r - (half + 30.08 * p)) <= 0.5, `${ms} ms, ring ${i}: edge at ${b.r}, not ${half + 30.08 * p}`);
      assert.ok(Math.abs(b.x - cx) <= 0.5 && Math.abs(b.y - cy) <= 0.5, `${ms} ms, ring ${i}: centre`);
      assert.ok(Math.abs(b.w - (1 + 0.32 * p)) < 1e-6, `${ms} ms, ring ${i}: line ${b.w}`);
      assert.ok(Math.abs(b.alpha - alpha) < 0.005, `${ms} ms, ring ${i}: alpha ${b.alpha}, not ${alpha}`);
    });
  }

  // They begin with the connection and move with the background's frames only.
  const drawnNow = () => page.evaluate(() => { __bands.length = 0; bgRedraw(); return __bands.map(b => b.r); });
  await page.evaluate(() => { window.Vpn.state = () => '{"state":"OFF"}'; __bands.length = 0; paintVpn(); });
  assert.deepEqual(await page.evaluate(() => [bg.ringFrom, __bands.length]), [null, 0], 'off: gone at once');
  await page.evaluate(() => { window.Vpn.state = () => '{"state":"ON"}'; paintVpn(); bgRun(); });
  const first = await drawnNow();
  for (const now of [1000, 1070]) {
    await page.waitForFunction(() => __queued() > 0, null, { polling: 5 });
    await page.evaluate(n => __pump(n), now);
  }
  const later = await drawnNow();
  assert.ok(later[0] > first[0], `the first ring grew from ${first[0]} to ${later[0]}`);
  await page.waitForTimeout(150);
  assert.deepEqual(await drawnNow(), later, 'time alone moves nothing');

  // Away from the home screen, and with reduced motion, there are none.
  await page.evaluate(() => { __bands.length = 0; go('account'); });
  assert.equal(await page.evaluate(() => __bands.length), 0, 'another screen');
  await page.evaluate(() => go('home'));
  await page.emulateMedia({ reducedMotion: 'reduce' });
  assert.deepEqual(await drawnNow(), [], 'reduced motion');
  await page.close();
});
