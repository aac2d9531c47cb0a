'use strict';
// The page's look against pictures of the page as it was before its animations were made
// cheaper (commit a9a3973, made by `node tests/ui/look.js tests/ui/look a9a3973`): the
// header with the active pill and the power button "on" and "wait", in both themes, at
// fixed animation times, compared pixel by pixel.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, launchBrowser } = require('./harness.js');
const { SHOTS, THEMES, openLook, shoot } = require('./look.js');

const REFS = path.join(__dirname, 'look');
// Tolerance: anti-aliasing of the rings (drawn now on the background's canvas rather than
// as borders of the button) may move an edge pixel's colour a little; nothing else may change.
const LEVELS = 24;       // a pixel differs when a channel is off by more than this (of 255)
const SHARE = 0.006;     // at most this share of the pixels may differ (the rings' edges come to 0.4–0.55 %)

let app, ctx, page;
before(async () => { app = await startProgram(); ctx = await launchBrowser(); page = await openLook(ctx, app.url, null); });
after(async () => { await ctx?.close(); await app?.stop(); });

// Decodes both pictures in the page and counts the pixels that differ.
function compare(a, b, levels) {
  return page.evaluate(async ([a, b, levels]) => {
    const pixels = async b64 => {
      const img = await createImageBitmap(await (await fetch('data:image/png;base64,' + b64)).blob());
      const c = new OffscreenCanvas(img.width, img.height), g = c.getContext('2d');
      g.drawImage(img, 0, 0);
      return { w: img.width, h: img.height, d: g.getImageData(0, 0, img.width, img.height).data };
    };
    const [x, y] = [await pixels(a), await pixels(b)];
    if (x.w !== y.w || x.h !== y.h) return { size: `${x.w}×${x.h} against ${y.w}×${y.h}` };
    let off = 0, worst = 0;
    for (let i = 0; i < x.d.length; i += 4) {
      let m = 0;
      for (let k = 0; k < 3; k++) m = Math.max(m, Math.abs(x.d[i + k] - y.d[i + k]));
      worst = Math.max(worst, m);
      if (m > levels) off++;
    }
    return { off, share: off / (x.w * x.h), worst };
  }, [a.toString('base64'), b.toString('base64'), levels]);
}

test('the header and the power button look as before at fixed animation times, in both themes', async () => {
  for (const theme of THEMES) {
    for (const [name, shot] of Object.entries(SHOTS)) {
      const file = `${name}-${theme}.png`;
      const r = await compare(fs.readFileSync(path.join(REFS, file)), await shoot(page, theme, shot), LEVELS);
      if (process.env.LOOK_STATS) console.log(file, JSON.stringify(r));
      assert.equal(r.size, undefined, `${file}: ${r.size}`);
      assert.ok(r.share <= SHARE, `${file}: ${r.off} pixels differ (${(100 * r.share).toFixed(2)} %), worst by ${r.worst}`);
    }
  }
});

test('the comparison sees a changed look', async () => {
  // The same picture with the pill's glow at rest instead of at its brightest must fail.
  const glowing = await shoot(page, 'dark', SHOTS['on-1300']);
  const resting = await shoot(page, 'dark', ['ON', 0]);
  const r = await compare(glowing, resting, LEVELS);
  assert.ok(r.share > SHARE, `only ${r.off} pixels differ (${(100 * r.share).toFixed(2)} %)`);
});
