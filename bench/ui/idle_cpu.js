'use strict';
// CPU of the page at rest: every chromium process's CPU time read from /proc while the
// home screen sits shown and idle, for the page of an earlier commit (BEFORE, served in
// place of the program's own page bytes) and the page now, with the connection "ON",
// "CONNECTING" and off, with single animations switched off (what each one costs), and
// with the window minimised (the page hidden). The variants are interleaved in every
// round; the table gives the median over the rounds. Then the cost of one background
// frame, and, with LONG=minutes, a long idle run with CPU and script heap per minute.
// Beside them, an empty page of the program's origin: the browser's own floor; and the same
// page with a bare canvas changed 30, 15 and 4 times a second: the floor of any such animation
// at the page's earlier pace, at its pace now, and at its pace while another window has the focus.
// Every variant but the "unfocused" and minimised ones has the focus (emulated: a headless
// page has none).
// Run inside a private network namespace, since the program binds its fixed port:
//   bench/ui/idle_cpu.sh     (ROUNDS=5 SECONDS_EACH=12 BEFORE=17b0354 LONG=0)
// ONLY, EXTRA and BY_TYPE=1 are described where they are read; FLAGS='--enable-gpu …'
// adds browser flags (with "--enable-gpu" the browser is not told to do without a GPU).
const fs = require('node:fs');
const { startProgram, sleep } = require('../../tests/ui/harness.js');
const { pageAt } = require('../../tests/ui/page-at.js');
const { launch } = require('./cdp.js');

const ROUNDS = Number(process.env.ROUNDS || 5);
const SECONDS_EACH = Number(process.env.SECONDS_EACH || 12);
const SETTLE_MS = 3000;
const BEFORE = process.env.BEFORE || '17b0354';
const LONG = Number(process.env.LONG || 0);
// ONLY='name|name*|frame': just these variants (a trailing * takes every name it begins),
// and "frame" for the frame cost.
const ONLY = process.env.ONLY !== undefined ? process.env.ONLY.split('|') : null;
const chosen = name => ONLY.some(o => (o.endsWith('*') ? name.startsWith(o.slice(0, -1)) : name === o));
const FLAGS = process.env.FLAGS ? process.env.FLAGS.split(' ') : [];  // more browser flags, e.g. GPU trials
const TICK = 100;  // clock ticks a second in /proc (USER_HZ)

// Every process below `root`, with its CPU ticks so far and whether it is a renderer.
function tree(root) {
  const kids = new Map(), info = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const st = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const f = st.slice(st.lastIndexOf(')') + 2).split(' ');
      const ppid = Number(f[1]);
      if (!kids.has(ppid)) kids.set(ppid, []);
      kids.get(ppid).push(Number(d));
      info.set(Number(d), { ticks: Number(f[11]) + Number(f[12]) });
    } catch (e) { /* gone meanwhile */ }
  }
  const out = new Map(), todo = [root];
  while (todo.length) {
    const p = todo.pop();
    if (!info.has(p)) continue;
    let type = 'browser';
    try { type = (fs.readFileSync(`/proc/${p}/cmdline`, 'utf8').match(/--type=([a-z-]+)/) || [0, 'browser'])[1]; } catch (e) { /* gone */ }
    out.set(p, { ...info.get(p), type, renderer: type === 'renderer' });
    todo.push(...(kids.get(p) || []));
  }
  return out;
}

// CPU share of one core over `ms`: all processes, and the busiest renderer.
async function cpuOver(root, ms) {
  const a = tree(root), t0 = process.hrtime.bigint();
  await sleep(ms);
  const b = tree(root), secs = Number(process.hrtime.bigint() - t0) / 1e9;
  let all = 0, renderer = 0;
  const byType = {};
  for (const [p, x] of b) {
    const d = x.ticks - (a.get(p)?.ticks || 0);
    all += d;
    byType[x.type] = (byType[x.type] || 0) + d / TICK / secs;
    if (x.renderer) renderer = Math.max(renderer, d);
  }
  return { all: all / TICK / secs, renderer: renderer / TICK / secs, byType };
}

// Runs in the page before its own scripts: the bridge's state call still goes to the
// program (its cost is part of the page's), but the answer is the one the variant asks for.
const STATE_HOOK = `(() => {
  let v;
  Object.defineProperty(window, 'Vpn', { configurable: true, get: () => v, set: x => {
    const real = x.state;
    x.state = () => { const r = real.call(x); return window.__benchState ? JSON.stringify(window.__benchState) : r; };
    v = x;
  } });
})();`;

// The home screen as a subscriber sees it; `state` for the bridge, `css` added to the page.
const showHome = (state, css) => `(() => {
  go('home');
  const pill = document.getElementById('pill');
  pill.className = 'pill active';
  pill.textContent = 'АКТИВНА';
  window.__benchState = ${JSON.stringify(state)};
  if (window.__benchState && window.__benchState.state === 'ON') window.__benchState.connectedAt = Date.now() - 761000;
  ${css ? `const st = document.createElement('style'); st.textContent = ${JSON.stringify(css)}; document.head.appendChild(st);` : ''}
  paintVpn();
  return document.visibilityState;
})()`;

const ON = { state: 'ON', error: '', connectedAt: 1, label: 'Германия' };
const WAIT = { state: 'CONNECTING', error: '', connectedAt: 0, label: '' };
const OFF = { state: 'OFF', error: '', connectedAt: 0, label: '' };
const STILL = '*, *::before, *::after { animation: none !important; }';
// A full-window canvas that changes one pixel every `ms`, asking for display callbacks
// as the background does (a timer first, then one callback).
const BARE_CANVAS = ms => `(() => {
  const c = document.createElement('canvas');
  c.style.cssText = 'position:fixed;inset:0;width:100%;height:100%';
  c.width = innerWidth; c.height = innerHeight;
  document.body.appendChild(c);
  const g = c.getContext('2d', { alpha: false });
  let last = -1, on = false;
  const tick = now => {
    if (last >= 0 && now - last < ${ms}) { setTimeout(() => requestAnimationFrame(tick), Math.max(0, ${ms} - (now - last) - 13)); return; }
    last = now; on = !on; g.fillStyle = on ? '#060606' : '#050505'; g.fillRect(0, 0, 1, 1);
    setTimeout(() => requestAnimationFrame(tick), ${ms} - 13);
  };
  requestAnimationFrame(tick);
})()`;

const VARIANTS = [
  { name: 'before, "ON"', page: 'before', state: ON },
  { name: 'before, off', page: 'before', state: OFF },
  { name: 'before, "ON", hidden', page: 'before', state: ON, hidden: true },
  { name: 'before, "ON", unfocused', page: 'before', state: ON, unfocused: true },
  { name: 'now, "ON"', page: 'now', state: ON },
  { name: 'now, "CONNECTING"', page: 'now', state: WAIT },
  { name: 'now, off', page: 'now', state: OFF },
  { name: 'now, "ON", hidden', page: 'now', state: ON, hidden: true },
  // Another window has the focus: the headless browser's page has none unless the focus
  // is emulated, which every other variant asks for.
  { name: 'now, "ON", unfocused', page: 'now', state: ON, unfocused: true },
  { name: 'now, off, unfocused', page: 'now', state: OFF, unfocused: true },
  { name: 'now, "ON", no wordmark sweep', page: 'now', state: ON, css: '.brand span, .brand span::after { animation: none !important; }' },
  { name: 'now, "ON", no pill glow or dot', page: 'now', state: ON, css: '.pill, .pill::before, .pill::after { animation: none !important; }' },
  { name: 'now, "ON", no power rings', page: 'now', state: ON, css: '.power .ring { animation: none !important; }' },
  { name: 'now, "ON", no style animation', page: 'now', state: ON, css: STILL },
  { name: 'now, "ON", nothing animated', page: 'now', state: ON, css: STILL, stopBg: true },
  // Trials: EXTRA='[["name", "css"], …]' adds "now, ON" variants with that style added.
  // The browser alone, on an empty page of the same size: the floor under every figure.
  { name: 'empty page', page: 'blank' },
  { name: 'empty page, hidden', page: 'blank', hidden: true },
  // The same empty page with one full-window canvas that changes a pixel 30 times a second,
  // paced as the background is: what the browser's frame pipeline alone costs at that rate.
  { name: 'empty page, a canvas changing one pixel 30 times a second', page: 'blank', js: BARE_CANVAS(33) },
  { name: 'empty page, a canvas changing one pixel 15 times a second', page: 'blank', js: BARE_CANVAS(66) },
  { name: 'empty page, a canvas changing one pixel 4 times a second', page: 'blank', js: BARE_CANVAS(250) },
  // Trials: EXTRA='[["name", "css", "js", hidden], …]' adds "now, ON" variants with that
  // style added, that script run, and the window minimised when `hidden` is true.
  ...JSON.parse(process.env.EXTRA || '[]').map(([name, css, js, hidden]) => ({ name: `now, "ON", ${name}`, page: 'now', state: ON, css, js, hidden })),
].filter(v => !ONLY || chosen(v.name));

// Serves the earlier commit's page bytes in place of the program's.
async function serveBefore(pg, url, files) {
  await pg.send('Fetch.enable', { patterns: [{ urlPattern: url + '*', requestStage: 'Request' }] });
  pg.onEvent('Fetch.requestPaused', async ({ requestId, request }) => {
    const name = new URL(request.url).pathname.replace(/^\//, '') || 'index.html';
    const body = files[name];
    if (body === undefined) { await pg.send('Fetch.continueRequest', { requestId }).catch(() => {}); return; }
    await pg.send('Fetch.fulfillRequest', {
      requestId, responseCode: 200, body: Buffer.from(body).toString('base64'),
      responseHeaders: [{ name: 'Content-Type', value: name.endsWith('.html') ? 'text/html; charset=utf-8' : 'application/javascript; charset=utf-8' },
        { name: 'Cache-Control', value: 'no-store' }],
    }).catch(() => {});  // the browser closed meanwhile
  });
}

// A browser starting under a heavy load now and then loses its first page's session
// while attaching: then it is started again.
async function openVariant(app, before, v) {
  for (let k = 1; ; k++) {
    try { return await openOnce(app, before, v); } catch (e) {
      if (k === 3 || !/Session with given id not found/.test(e.message)) throw e;
      process.stderr.write(`${v.name}: ${e.message}, starting again\n`);
    }
  }
}

async function openOnce(app, before, v) {
  const b = launch({ extraArgs: FLAGS });
  try {
    const pg = await b.page(v.page === 'blank' ? app.url + 'empty-page-for-the-benchmark' : app.launch,
      { init: [STATE_HOOK], setup: v.page === 'before' ? p => serveBefore(p, app.url, before) : null });
    // (Emulated focus also keeps the page shown: not for the minimised variants.)
    const focus = !v.unfocused && !v.hidden;
    if (focus) await pg.send('Emulation.setFocusEmulationEnabled', { enabled: true });
    const seen = v.page === 'blank' ? await pg.evaluate('document.visibilityState') : await pg.evaluate(showHome(v.state, v.css));
    if (seen !== 'visible') throw new Error(`${v.name}: the page starts ${seen}`);
    const focused = await pg.evaluate('document.hasFocus()');
    if (focused !== focus) throw new Error(`${v.name}: the page ${focused ? 'has' : 'has not'} the focus`);
    if (v.js) await pg.evaluate(v.js);
    if (v.stopBg) await pg.evaluate('(() => { bgStop(); document.addEventListener("visibilitychange", bgStop); })()');
    if (v.hidden) {
      const { windowId } = await b.send('Browser.getWindowForTarget', { targetId: pg.targetId });
      await b.send('Browser.setWindowBounds', { windowId, bounds: { windowState: 'minimized' } });
      await sleep(300);
      const now = await pg.evaluate('document.visibilityState');
      if (now !== 'hidden') throw new Error(`${v.name}: minimised, the page is still ${now}`);
    }
    return { b, pg };
  } catch (e) { await b.close(); throw e; }
}

// One dark frame's cost, as the page benchmark measures it: ten batches of frames with
// the raster forced, 60 points from the same seeded set on either page.
const FRAME = `(async () => {
  bgStop();
  setTheme('dark');
  let a = 7;
  const random = Math.random;
  Math.random = () => { a = (a + 0x6D2B79F5) | 0; let t = Math.imul(a ^ (a >>> 15), 1 | a);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t; return ((t ^ (t >>> 14)) >>> 0) / 4294967296; };
  bgSize();
  Math.random = random;
  const c = document.getElementById('bg-fx').getContext('2d'), out = [];
  for (let k = 0; k < 11; k++) {
    const t0 = performance.now();
    for (let i = 0; i < 100; i++) { bg.t += 66; bgFrame(66); c.getImageData(0, 0, 1, 1); }
    if (k) out.push((performance.now() - t0) / 100);
  }
  out.sort((x, y) => x - y);
  return { points: bg.pts.length, median: out[5], worst: out[9] };
})()`;

async function frameCost(app, before, which) {
  const b = launch();
  try {
    const pg = await b.page(app.launch, { setup: which === 'before' ? p => serveBefore(p, app.url, before) : null });
    await pg.send('Emulation.setDeviceMetricsOverride', { width: 700, height: 600, deviceScaleFactor: 1, mobile: false });
    await sleep(200);
    return await pg.evaluate(FRAME);
  } finally { await b.close(); }
}

const median = xs => { const s = [...xs].sort((a, b) => a - b); return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2; };
const pct = x => (100 * x).toFixed(1).padStart(5) + ' %';

(async () => {
  const app = await startProgram();
  const before = pageAt(BEFORE);
  const res = new Map(VARIANTS.map(v => [v.name, []]));
  console.log(`page CPU at rest: home screen, 410×840, headless chromium (${FLAGS.length ? "flags " + FLAGS.join(" ") : "software raster"}), ${ROUNDS} rounds × ${SECONDS_EACH} s each,`
    + ` variants interleaved; before = page of ${BEFORE}; ${new Date().toISOString()}, load average ${fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`);
  try {
    for (let r = 0; r < (VARIANTS.length ? ROUNDS : 0); r++) {
      // A different order every round, so drift in the machine's load spreads evenly.
      const order = VARIANTS.map((v, i) => VARIANTS[(i + r * 5) % VARIANTS.length]);
      for (const v of order) {
        const { b } = await openVariant(app, before, v);
        try {
          await sleep(SETTLE_MS);
          res.get(v.name).push(await cpuOver(b.child.pid, SECONDS_EACH * 1000));
        } finally { await b.close(); }
      }
      process.stderr.write(`round ${r + 1} of ${ROUNDS} done\n`);
    }
    // With BY_TYPE=1, a column for each kind of browser process (the median of each).
    const types = process.env.BY_TYPE ? [...new Set([...res.values()].flatMap(xs => xs.flatMap(x => Object.keys(x.byType))))].sort() : [];
    if (VARIANTS.length) {
      console.log(`| variant | renderer | all browser processes | rounds (all) |${types.map(t => ` ${t} |`).join('')}`);
      console.log(`|---|---|---|---|${types.map(() => '---|').join('')}`);
    }
    for (const v of VARIANTS) {
      const xs = res.get(v.name);
      console.log(`| ${v.name} | ${pct(median(xs.map(x => x.renderer)))} | ${pct(median(xs.map(x => x.all)))} | ${xs.map(x => (100 * x.all).toFixed(1)).join(' ')} |`
        + types.map(t => ` ${pct(median(xs.map(x => x.byType[t] || 0)))} |`).join(''));
    }
    if (!ONLY || ONLY.includes('frame')) {
      // Each page three times, alternately, in fresh browsers; the median of their medians.
      const fr = { before: [], now: [] };
      for (let k = 0; k < 3; k++) for (const which of ['before', 'now']) fr[which].push(await frameCost(app, before, which));
      for (const [which, xs] of Object.entries(fr)) {
        console.log(`dark background frame, ${which}: ${xs[0].points} points at 700×600, median of three runs ${median(xs.map(f => f.median)).toFixed(3)} ms`
          + ` (runs ${xs.map(f => f.median.toFixed(3)).join(', ')}; worst batch ${Math.max(...xs.map(f => f.worst)).toFixed(3)} ms)`);
      }
    }
    if (LONG > 0) await longRun(app);
  } finally { await app.stop(); }
})().catch(e => { console.error(e); process.exit(1); });

// The page shown and "ON" for LONG minutes: CPU of all browser processes and the used
// script heap, minute by minute.
async function longRun(app) {
  const { b, pg } = await openVariant(app, null, { name: 'long', page: 'now', state: ON });
  try {
    await sleep(SETTLE_MS);
    console.log(`\nlong run, now, "ON", ${LONG} min:\n| minute | all browser processes | script heap used |`);
    console.log('|---|---|---|');
    for (let m = 1; m <= LONG; m++) {
      const c = await cpuOver(b.child.pid, 60000);
      await pg.send('HeapProfiler.collectGarbage');
      const { usedSize } = await pg.send('Runtime.getHeapUsage');
      console.log(`| ${m} | ${pct(c.all)} | ${(usedSize / 1024).toFixed(0)} KiB |`);
    }
  } finally { await b.close(); }
}
