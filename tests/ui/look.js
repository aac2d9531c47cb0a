'use strict';
// The header and the power button at fixed animation times, for comparing the page's
// look across commits. The background's points are seeded and its clock set, every
// never-ending style animation is paused at the given time and every other finished.
//   node tests/ui/look.js OUTDIR [REV]   writes the pictures of commit REV's page
//                                        (default: the page this build serves)
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, launchBrowser, openPage, controlled, seeded } = require('./harness.js');
const { pageAt } = require('./page-at.js');

// name: [connection state, animation time in ms]. 1.3 s is the pill's glow at its
// brightest and the first ring half grown; 2.9 s has both rings out; 0.6 s is the amber
// glow at its brightest.
const SHOTS = { 'on-1300': ['ON', 1300], 'on-2900': ['ON', 2900], 'wait-600': ['CONNECTING', 600] };
const THEMES = ['dark', 'light'];

// Serves commit `rev`'s page in place of the program's own page bytes.
async function servePageAt(page, url, rev) {
  const files = pageAt(rev);
  await page.route(u => u.href.startsWith(url) && new URL(u.href).pathname.replace(/^\//, '') in { '': 1, ...files }, route => {
    const name = new URL(route.request().url()).pathname.replace(/^\//, '') || 'index.html';
    route.fulfill({ status: 200, body: files[name], headers: { 'Cache-Control': 'no-store' },
      contentType: name.endsWith('.html') ? 'text/html; charset=utf-8' : 'application/javascript; charset=utf-8' });
  });
}

async function openLook(ctx, url, rev) {
  const page = await ctx.newPage();
  for (const s of [controlled, seeded]) await page.addInitScript(s);
  if (rev) await servePageAt(page, url, rev);
  await page.goto(url);
  await page.waitForFunction(() => document.readyState === 'complete');
  return page;
}

// One picture: the strip from the top of the window to below the status line.
async function shoot(page, theme, [state, at]) {
  const clip = await page.evaluate(([theme, state, at]) => {
    setTheme(theme);
    go('home');
    const pill = document.getElementById('pill');
    pill.className = 'pill active';
    pill.textContent = 'АКТИВНА';
    window.Vpn = { state: () => JSON.stringify({ state, error: '', connectedAt: 0, label: '' }) };
    paintVpn();
    __seed(7);
    bg.t = 5000;
    // Rings drawn with the background run on its clock (pages of earlier commits have none).
    if ('ringFrom' in bg && state === 'ON') bg.ringFrom = bg.t - at;
    bgSize();  // a new seeded point set, drawn at once
    for (const a of document.getAnimations()) {
      if (a.effect.getComputedTiming().iterations === Infinity) { a.pause(); a.currentTime = at; } else a.finish();
    }
    // Rings drawn with the background follow the button once the screen has risen into place.
    if ('ringFrom' in bg) bgRedraw();
    const st = document.getElementById('status').getBoundingClientRect();
    return { x: 0, y: 0, width: innerWidth, height: Math.ceil(st.bottom) + 4 };
  }, [theme, state, at]);
  return page.screenshot({ clip });
}

async function main() {
  const out = path.resolve(process.argv[2] || 'look');
  const rev = process.argv[3] || null;
  fs.mkdirSync(out, { recursive: true });
  const app = await startProgram();
  const ctx = await launchBrowser();
  try {
    const page = await openLook(ctx, app.url, rev);
    for (const theme of THEMES) {
      for (const [name, shot] of Object.entries(SHOTS)) fs.writeFileSync(path.join(out, `${name}-${theme}.png`), await shoot(page, theme, shot));
    }
  } finally {
    await ctx.close();
    await app.stop();
  }
}

if (require.main === module) main().catch(e => { console.error(e); process.exit(1); });

module.exports = { SHOTS, THEMES, openLook, shoot };
