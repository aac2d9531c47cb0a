'use strict';
// Interface benchmarks in headless chromium (software rendering, as on a machine
// without a GPU). Run inside a private network namespace, since the program binds
// its fixed port:
//   unshare -n bash -c 'ip link set lo up && node bench/ui/page.js'
// 1. Time to first contentful paint of "/" from the program's local server, beside
//    the same served bytes from nginx in the same run.
// 2. The background's cost per frame with 60 points, beside a frame of the same
//    canvas with no points, in the same run; with and without forcing the raster.
//    The points come from seeded sets (LAYOUTS of them, the same in every run), since
//    the number of links, and with it the cost, varies from one random set to another.
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { startProgram, launchBrowser, tempDir, sleep, withKey } = require('../../tests/ui/harness.js');

const LOADS = Number(process.env.LOADS || 30);
const FRAMES = Number(process.env.FRAMES || 100);  // frames per batch, ten batches
const LAYOUTS = Number(process.env.LAYOUTS || 5);  // seeded point sets

const stats = xs => {
  const s = [...xs].sort((a, b) => a - b);
  const q = p => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  return { median: q(0.5), p90: q(0.9), min: s[0] };
};
const ms = x => x.toFixed(3) + ' ms';

async function nginxWith(files) {
  const dir = tempDir('nginx');
  const www = path.join(dir, 'www');
  fs.mkdirSync(www);
  for (const [name, body] of Object.entries(files)) fs.writeFileSync(path.join(www, name), body);
  const port = 47590;
  fs.writeFileSync(path.join(dir, 'nginx.conf'), `user root; daemon off; worker_processes 1; pid ${dir}/nginx.pid; error_log ${dir}/error.log;
events {} http { access_log off; types { text/html html; application/javascript js; }
  server { listen 127.0.0.1:${port}; root ${www}; index index.html; add_header Cache-Control no-store; } }`);
  const p = spawn('nginx', ['-c', path.join(dir, 'nginx.conf'), '-p', dir], { stdio: 'ignore' });
  for (let i = 0; i < 100; i++) {
    try { await fetch(`http://127.0.0.1:${port}/`); break; } catch (e) { await sleep(50); }
  }
  return { url: `http://127.0.0.1:${port}/`, stop: () => p.kill('SIGTERM') };
}

async function firstPaint(ctx, url) {
  const out = [];
  for (let i = 0; i < LOADS; i++) {
    const page = await ctx.newPage();
    await page.goto(url, { waitUntil: 'load' });
    const fcp = await page.evaluate(() => new Promise(resolve => {
      const get = () => performance.getEntriesByName('first-contentful-paint')[0];
      if (get()) return resolve(get().startTime);
      new PerformanceObserver(() => get() && resolve(get().startTime)).observe({ type: 'paint', buffered: true });
    }));
    out.push(fcp);
    await page.close();
  }
  return stats(out);
}

async function frameCost(ctx, url) {
  const page = await ctx.newPage();
  await page.setViewportSize({ width: 700, height: 600 });  // 420,000 units²: 60 points
  await page.goto(url);
  await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
  const run = (points, flush) => page.evaluate(([n, frames, flush]) => {
    // Stop the page's own loop so only the measured frames are drawn.
    bgStop();
    const keep = bg.pts;
    if (n === 0) bg.pts = [];
    const c = document.getElementById('bg-fx').getContext('2d');
    // performance.now() is coarse in a page, so time batches of frames.
    const batches = [];
    for (let b = 0; b < 10; b++) {
      const t0 = performance.now();
      for (let i = 0; i < frames; i++) {
        bg.t += 66;
        bgFrame(66);
        if (flush) c.getImageData(0, 0, 1, 1);
      }
      batches.push((performance.now() - t0) / frames);
    }
    const count = keep.length;
    bg.pts = keep;
    batches.sort((a, b) => a - b);
    return { count: n === 0 ? 0 : count, median: batches[5], p90: batches[9] };
  }, [points, FRAMES, flush]);
  // A new point set from a seeded generator (the page's own sizing code makes it).
  const layout = seed => page.evaluate(([seed, link]) => {
    bgStop();
    let a = seed;
    const random = Math.random;
    Math.random = () => {
      a = (a + 0x6D2B79F5) | 0;
      let t = Math.imul(a ^ (a >>> 15), 1 | a);
      t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
      return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
    bgSize();
    Math.random = random;
    let links = 0;
    for (let i = 0; i < bg.pts.length; i++) {
      for (let j = i + 1; j < bg.pts.length; j++) {
        if (Math.hypot(bg.pts[i].x - bg.pts[j].x, bg.pts[i].y - bg.pts[j].y) < link) links++;
      }
    }
    return links;
  }, [seed, 145]);
  const r = { sets: [] };
  for (let k = 1; k <= LAYOUTS; k++) {
    const set = { links: await layout(k) };
    for (const theme of ['dark', 'light']) {
      await page.evaluate(t => setTheme(t), theme);
      set[theme] = await run(60, true);
      if (k === 1) {
        r[theme] = { script: await run(60, false), emptyScript: await run(0, false), emptyRaster: await run(0, true) };
      }
    }
    r.sets.push(set);
  }
  await page.close();
  return r;
}

(async () => {
  const app = await startProgram();
  const files = {};
  for (const name of ['index.html', 'app.js', 'bridge.js']) files[name] = await (await fetch(app.url + name, { headers: withKey() })).text();
  const nginx = await nginxWith(files);
  const ctx = await launchBrowser();
  try {
    if (LOADS > 0) {  // LOADS=0 measures the background frame alone
      // One warm-up load each, so neither side pays for the browser's first start.
      await firstPaint(ctx, app.url); await firstPaint(ctx, nginx.url);
      const ours = await firstPaint(ctx, app.url);
      const theirs = await firstPaint(ctx, nginx.url);
      console.log(`first contentful paint of "/" over ${LOADS} loads each (same run):`);
      console.log(`  local server: median ${ms(ours.median)}, p90 ${ms(ours.p90)}, min ${ms(ours.min)}`);
      console.log(`  nginx, same bytes: median ${ms(theirs.median)}, p90 ${ms(theirs.p90)}, min ${ms(theirs.min)}`);
    }
    const f = await frameCost(ctx, app.url);
    console.log(`background frame at 700×600 (${f.sets[0].dark.count} points) in ${LAYOUTS} seeded point sets, ten batches of ${FRAMES} frames each,`
      + ' median and worst batch, raster forced each frame (same run):');
    for (const [k, x] of f.sets.entries()) {
      console.log(`  set ${k + 1}, ${x.links} links at first: dark ${ms(x.dark.median)} (worst batch ${ms(x.dark.p90)}),`
        + ` light ${ms(x.light.median)} (worst batch ${ms(x.light.p90)})`);
    }
    for (const theme of ['dark', 'light']) {
      const x = f[theme], sets = f.sets.map(s => s[theme]);
      const mid = stats(sets.map(s => s.median)).median, worst = Math.max(...sets.map(s => s.p90));
      console.log(`  ${theme}: median of the sets ${ms(mid)} (worst batch ${ms(worst)}); first set, empty canvas ${ms(x.emptyRaster.median)};`
        + ` calls only, raster left to the browser ${ms(x.script.median)} (worst batch ${ms(x.script.p90)}), empty canvas ${ms(x.emptyScript.median)}`);
    }
  } finally {
    await ctx.close();
    nginx.stop();
    await app.stop();
  }
})().catch(e => { console.error(e); process.exit(1); });
