'use strict';
// Stills of the home screen "ON" at the background's pace, frame after frame, at a
// controlled clock: FRAMES frames at the full pace (one every 66.7 ms, the display's
// fourth tick at 60 Hz) and as many at the pace while another window has the focus
// (one every 250 ms), in both themes, the points seeded as in the look pictures.
// Each file is named by its theme, pace and animation time.
//   node bench/ui/pace_stills.js OUTDIR      (FRAMES=4)
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, launchBrowser } = require('../../tests/ui/harness.js');
const { THEMES, openLook, shoot } = require('../../tests/ui/look.js');

const FRAMES = Number(process.env.FRAMES || 4);

// Waits for the page to ask for its next display callback, then gives it at `now`;
// whether a frame was drawn.
async function frameAt(page, now) {
  await page.waitForFunction(() => __queued() > 0, null, { polling: 5 });
  return page.evaluate(n => { __reset(); __pump(n); return __log.arcs > 0; }, now);
}

async function main() {
  const out = path.resolve(process.argv[2] || 'pace-stills');
  fs.mkdirSync(out, { recursive: true });
  const app = await startProgram();
  const ctx = await launchBrowser();
  try {
    const page = await openLook(ctx, app.url, null);
    for (const theme of THEMES) {
      for (const [pace, focused, step] of [['focused', true, 1000 / 15], ['away', false, 250]]) {
        await shoot(page, theme, ['ON', 1300]);  // theme, state, seeded points, animations held at 1.3 s
        const start = await page.evaluate(f => {
          __setFocused(f);
          bgStop();
          window.__now = 10000;
          bg.last = 10000;
          bg.raf = requestAnimationFrame(bgTick);
          return bg.t;
        }, focused);
        let now = 10000;
        for (let k = 0; k < FRAMES; k++) {
          now += step;
          if (!(await frameAt(page, Math.round(now)))) throw new Error(`${theme} ${pace}: no frame at ${Math.round(now)} ms`);
          const t = await page.evaluate(() => bg.t);
          const name = `${theme}-${pace}-${String(Math.round(t - start)).padStart(4, '0')}ms.png`;
          fs.writeFileSync(path.join(out, name), await page.screenshot());
          console.log(name);
        }
      }
    }
  } finally {
    await ctx.close();
    await app.stop();
  }
}

main().catch(e => { console.error(e); process.exit(1); });
