'use strict';
// VELKORA VPN interface: one page, seven screens, one script.
//
// The build writes the three settings below from its cache (VELKORA_SERVICE_ORIGIN,
// VELKORA_SUPPORT_URL, VELKORA_PROMO_CODE), so keep each on its own line exactly as it is:
// the desktop program finds the API statement by its text and points it at its own relay.
// The build replaces at-sign-wrapped cache names anywhere in this file, so never write a
// name between two at-signs elsewhere.
const API = "@VELKORA_SERVICE_ORIGIN@/api/app";
const SUPPORT_URL = "@VELKORA_SUPPORT_URL@";
const PROMO_CODE = "@VELKORA_PROMO_CODE@";

// ==== Small helpers =========================================================

const $ = id => document.getElementById(id);

// Text for markup: every value from the user or the service goes through this
// (or through textContent) before it reaches innerHTML.
function esc(v) {
  return String(v == null ? '' : v)
    .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

// Numbers as ru-RU writes them, with plain spaces so lines break and copy predictably.
function fmt(n) {
  return Number(n).toLocaleString('ru-RU').replace(/\u00a0/g, ' ');
}

// Russian plural: plural(21, 'день', 'дня', 'дней') → 'день'.
function plural(n, one, few, many) {
  const a = Math.abs(Math.trunc(Number(n))), m10 = a % 10, m100 = a % 100;
  if (m10 === 1 && m100 !== 11) return one;
  if (m10 >= 2 && m10 <= 4 && (m100 < 12 || m100 > 14)) return few;
  return many;
}

// A count with its word: countText(2, 'сервис', 'сервиса', 'сервисов') → '2 сервиса'.
function countText(n, one, few, many) {
  return n + ' ' + plural(n, one, few, many);
}

// Links leave the page: the desktop bridge hands them to the system; a plain
// browser opens a new window without giving it a handle on this page.
function openUrl(u) {
  if (window.Vpn && typeof window.Vpn.openUrl === 'function') { window.Vpn.openUrl(String(u)); return; }
  window.open(String(u), '_blank', 'noopener');
}

let toastTimer = 0;
// One short message at a time; a new one replaces the text and restarts the clock.
function toast(msg) {
  const t = $('toast');
  t.textContent = msg == null ? '' : String(msg);
  t.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => t.classList.remove('show'), 2600);
}

let sheetGone = null;
// Opens the bottom sheet with `html` (built with esc for every outside value).
// `onGone`, when given, runs once when this content leaves: closed, tapped away
// or replaced by another sheet, so flows waiting on a sheet always finish.
function sheet(html, onGone) {
  const prev = sheetGone;
  sheetGone = null;
  const inner = $('sheet-in');
  inner.innerHTML = html;
  inner.scrollTop = 0;
  paintIcons(inner);
  $('sheet').classList.add('show');
  if (prev) prev();
  sheetGone = typeof onGone === 'function' ? onGone : null;
}

function closeSheet() {
  $('sheet').classList.remove('show');
  const prev = sheetGone;
  sheetGone = null;
  if (prev) prev();
}

function sheetOpen() { return $('sheet').classList.contains('show'); }

// Rows, options and cards that act on a click are reached with Tab and pressed with
// Enter or Space, as buttons are. Static ones carry the attributes in the page;
// `pressable` gives them to those built later.
function pressable(el) {
  el.tabIndex = 0;
  el.setAttribute('role', 'button');
  return el;
}

// A list rebuilt under the keyboard's focus: the returned call puts it back on the
// same place in the new list.
function focusAt(box) {
  const a = document.activeElement;
  const i = a && a.parentNode === box ? Array.prototype.indexOf.call(box.children, a) : -1;
  return () => { if (i >= 0 && box.children[i]) box.children[i].focus(); };
}

function onPressKey(e) {
  const t = e.target;
  if (e.key !== 'Enter' && e.key !== ' ') return;
  if (!t || !t.getAttribute || t.getAttribute('role') !== 'button' || /^(BUTTON|INPUT|TEXTAREA|SELECT|A)$/.test(t.tagName)) return;
  if (e.repeat) { e.preventDefault(); return; }
  e.preventDefault();  // Space would scroll the page
  t.click();
}

// ==== Icons =================================================================

// 24×24 line drawings, stroked in the current text colour (style class "ic").
const ICONS = {
  headset: '<path d="M4 15v-3a8 8 0 0 1 16 0v3"/><rect x="3" y="14" width="4" height="6" rx="1.5"/><rect x="17" y="14" width="4" height="6" rx="1.5"/><path d="M19 20c0 1.4-1.6 2-4 2h-2"/>',
  shield: '<path d="M12 3l7 3v5c0 4.6-3 8.4-7 10-4-1.6-7-5.4-7-10V6z"/>',
  shieldok: '<path d="M12 3l7 3v5c0 4.6-3 8.4-7 10-4-1.6-7-5.4-7-10V6z"/><path d="M9 12.2l2.1 2.1L15.2 10"/>',
  card: '<rect x="3" y="5.5" width="18" height="13" rx="2.5"/><path d="M3 10h18"/><path d="M7 14.5h4"/>',
  zap: '<path d="M13 2.5L4.5 13.5H11l-1 8 8.5-11H12z"/>',
  user: '<circle cx="12" cy="8" r="4"/><path d="M4.5 20.5c.8-3.8 3.8-6 7.5-6s6.7 2.2 7.5 6"/>',
  key: '<circle cx="8" cy="15" r="4.5"/><path d="M11.2 11.8L20 3"/><path d="M16.5 6.5l2.5 2.5"/><path d="M14 9l2 2"/>',
  clock: '<circle cx="12" cy="12" r="9"/><path d="M12 7v5l3.2 2"/>',
  chat: '<path d="M20.5 12a8.5 8.5 0 0 1-12.6 7.4L3.5 20.5l1.1-4.2A8.5 8.5 0 1 1 20.5 12z"/>',
  chev: '<path d="M9.5 6l6 6-6 6"/>',
  back: '<path d="M14.5 6l-6 6 6 6"/>',
  copy: '<rect x="9" y="9" width="11.5" height="11.5" rx="2.5"/><path d="M15 5.5V5a1.5 1.5 0 0 0-1.5-1.5H5A1.5 1.5 0 0 0 3.5 5v8.5A1.5 1.5 0 0 0 5 15h.5"/>',
  check: '<path d="M5 12.5l4.5 4.5L19 7.5"/>',
  phone: '<rect x="6.5" y="2.5" width="11" height="19" rx="2.5"/><path d="M10.5 5.5h3"/>',
  desktop: '<rect x="2.5" y="4" width="19" height="12.5" rx="2"/><path d="M12 16.5v4"/><path d="M8 20.5h8"/>',
  globe: '<circle cx="12" cy="12" r="9"/><path d="M3 12h18"/><path d="M12 3c2.4 2.5 3.6 5.5 3.6 9s-1.2 6.5-3.6 9c-2.4-2.5-3.6-5.5-3.6-9S9.6 5.5 12 3z"/>',
  receipt: '<path d="M6 2.5h12v19l-2-1.4-2 1.4-2-1.4-2 1.4-2-1.4-2 1.4z"/><path d="M9 8h6"/><path d="M9 12h6"/>',
};

// Draws every icon placeholder (<svg data-ic="name">) under root that is not drawn yet.
// To change a drawn icon: set its data-ic, remove its data-drawn, call paintIcons again.
function paintIcons(root) {
  const base = root || document;
  const list = Array.from(base.querySelectorAll('svg[data-ic]:not([data-drawn])'));
  if (root && root.matches && root.matches('svg[data-ic]:not([data-drawn])')) list.unshift(root);
  for (const el of list) {
    el.setAttribute('data-drawn', '1');
    el.setAttribute('viewBox', '0 0 24 24');
    el.setAttribute('aria-hidden', 'true');
    el.classList.add('ic');
    const name = el.getAttribute('data-ic');
    el.innerHTML = Object.prototype.hasOwnProperty.call(ICONS, name) ? ICONS[name] : '';
  }
}

// ==== Background network ====================================================

const LINK = 145;          // points closer than this are linked
const BG_AREA = 7000;      // window units² per point
const BG_MAX = 60;         // points at most
const BG_STEP = 66;        // ms between drawn frames: some 15 a second
const BG_STEP_AWAY = 250;  // ms between them while the window is shown but another has the focus:
                           // 4 a second, which keeps a window at a glance within 6 % of a core
const BG_UNIT = 1000 / 30; // ms of animation time in which a point moves by its speed: the
                           // drift per second is what it was at 30 frames a second
const BG_SLACK = 1;        // ms a frame may come before its step and still be drawn

const GLOW_MOVE = 4;       // window units a glow's centre may move before the glows are drawn
                           // again: they are so soft (0.2 × 245 colour levels over 0.75 of the
                           // window's longer side, 560 units at least) that this moves no pixel
                           // by half a level
const GLOW_SCALE = 0.25;   // the glows are drawn at a quarter of the size and scaled up: they
                           // are soft enough to look the same, at a fraction of the cost (at an
                           // eighth the gradient's dithering shows as faint squares)

// A frame's links, kept apart by the step of alpha the canvas stores (256 steps): each
// step heads a list through `next`, `alpha` holds the step's first alpha in thousandths,
// and `ends` each link's two ends. Reused by every frame.
const BG_STEPS = 256;
const BG_PAIRS = BG_MAX * (BG_MAX - 1) / 2;

// The power button's two rings while "ON" (one every 1.6 s, each growing for 3.2 s):
// drawn on the background's frames, by its time. Done as page styles they cost every
// frame a layout and a repaint of the button's glows, as much as the whole network.
const RING_MS = 3200;       // one ring's growth
const RING_GAP = 1600;      // the second ring follows the first this much later
const RING_GROW = 30.08;    // units its edge moves out (1.32 times the button's size)
const RING_ALPHA = 0.8;     // at its start; it fades out as it grows
const RING_WIDTH = [1, 1.32];  // its line, as it starts and ends (it grows with the ring)

const bg = { c: null, ctx: null, glow: null, base: null, baseAt: null, W: 0, H: 0, pts: [], t: 0, last: -1, raf: 0, wait: 0,
  ringFrom: null,  // animation time at which the rings began, or null when there are none
  head: new Int32Array(BG_STEPS).fill(-1), next: new Int32Array(BG_PAIRS), alpha: new Int32Array(BG_STEPS),
  ends: new Float64Array(4 * BG_PAIRS), used: new Int32Array(BG_STEPS) };

function bgSize() {
  if (!bg.ctx) return;
  const dpr = Math.min(window.devicePixelRatio || 1, 2);
  bg.W = window.innerWidth;
  bg.H = window.innerHeight;
  bg.c.width = Math.round(bg.W * dpr);
  bg.c.height = Math.round(bg.H * dpr);
  bg.ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  if (bg.glow) {
    bg.glow.canvas.width = Math.max(1, Math.ceil(bg.W * GLOW_SCALE));
    bg.glow.canvas.height = Math.max(1, Math.ceil(bg.H * GLOW_SCALE));
    bg.glow.setTransform(GLOW_SCALE, 0, 0, GLOW_SCALE, 0, 0);
    bg.base.canvas.width = bg.c.width;
    bg.base.canvas.height = bg.c.height;
    bg.baseAt = null;
  }
  const n = Math.min(BG_MAX, Math.round(bg.W * bg.H / BG_AREA));
  bg.pts = [];
  for (let i = 0; i < n; i++) {
    bg.pts.push({
      x: Math.random() * bg.W, y: Math.random() * bg.H,
      vx: (Math.random() - 0.5) * 0.28, vy: (Math.random() - 0.5) * 0.28,
      r: Math.random() * 1.8 + 1, ph: Math.random() * 6.28,
    });
  }
  bgFrame();
}

function bgGlow(ctx, x, y, r, a) {
  const g = ctx.createRadialGradient(x, y, 0, x, y, r);
  g.addColorStop(0, 'rgba(0,245,212,' + a + ')');
  g.addColorStop(1, 'rgba(0,245,212,0)');
  ctx.fillStyle = g;
  ctx.fillRect(x - r, y - r, 2 * r, 2 * r);
}

// Alpha with three decimals, as the colours are specified.
const a3 = a => Math.round(a * 1000) / 1000;

// The two glows' centres at animation time t: x and y of the first, then of the second.
const glowCentres = (W, H, t) => [W * (0.5 + 0.28 * Math.sin(t * 0.00011)), H * (-0.02 + 0.06 * Math.sin(t * 0.00017)),
  W * (0.15 + 0.2 * Math.cos(t * 0.00009)), H * (0.85 + 0.08 * Math.sin(t * 0.00013))];

// The dark background's glows, scaled up into `bg.base` at the canvas's own pixel size,
// so that a frame only copies them. They are drawn again when a centre has moved
// GLOW_MOVE units or more since (they move about a unit a frame).
function bgGlows(W, H, t) {
  const m = Math.max(W, H), at = glowCentres(W, H, t), was = bg.baseAt;
  if (was && at.every((v, i) => Math.abs(v - was[i]) < GLOW_MOVE)) return;
  bg.baseAt = at;
  const g = bg.glow;
  // The layer's whole pixels, in window units: a little more than the window, so
  // that its last row and column are painted in full and nothing is stretched.
  const lw = g.canvas.width / GLOW_SCALE, lh = g.canvas.height / GLOW_SCALE;
  g.fillStyle = '#050505';
  g.fillRect(0, 0, lw, lh);
  bgGlow(g, at[0], at[1], 0.75 * m, 0.2);
  bgGlow(g, at[2], at[3], 0.5 * m, 0.1);
  const b = bg.base, k = b.canvas.width / W;
  // Plain pixel scaling: a step of four units in so soft a gradient stays below
  // one colour level, and smoothing would cost more than the glows themselves.
  b.imageSmoothingEnabled = false;
  b.drawImage(g.canvas, 0, 0, lw * k, lh * k);
}

// The style sheets' ease-out, cubic-bezier(0, 0, 0.58, 1): the curve's y where its x is `x`.
function easeOut(x) {
  // x(u) = 3u²(1−u)·0.58 + u³ rises with u: found by halving, then y(u) = 3u²(1−u) + u³.
  let lo = 0, hi = 1;
  for (let i = 0; i < 30; i++) {
    const m = (lo + hi) / 2;
    if (3 * m * m * (1 - m) * 0.58 + m * m * m < x) lo = m; else hi = m;
  }
  const u = (lo + hi) / 2;
  return 3 * u * u * (1 - u) + u * u * u;
}

// Asked once: the query's answer follows the system's setting as it changes.
const reducedMotion = window.matchMedia ? matchMedia('(prefers-reduced-motion: reduce)') : { matches: false };

// The rings around the power button, over the network and under the button, as its own
// rings would be: from the edge of the button outwards, fading.
function bgRings(ctx, light) {
  if (bg.ringFrom === null || reducedMotion.matches) return;
  const r = $('power').getBoundingClientRect();
  if (!r.width) return;  // the home screen is not shown
  const t = bg.t - bg.ringFrom, dpr = bg.c.width / bg.W;
  // A ring's box falls on whole pixels of the screen, as a border's does.
  const snap = v => Math.round(v * dpr) / dpr;
  ctx.fillStyle = light ? 'rgb(0,145,124)' : 'rgb(0,245,212)';
  for (const delay of [0, RING_GAP]) {
    // Until its turn comes the second ring rests on the button's edge, in the full colour.
    const waiting = t < delay, p = waiting ? 0 : easeOut(((t - delay) % RING_MS) / RING_MS), grow = RING_GROW * p;
    const x0 = snap(r.left - grow), x1 = snap(r.right + grow), y0 = snap(r.top - grow), y1 = snap(r.bottom + grow);
    const w = RING_WIDTH[0] + (RING_WIDTH[1] - RING_WIDTH[0]) * p;
    ctx.globalAlpha = waiting ? 1 : RING_ALPHA * (1 - p);
    // The band inside the ring's edge, filled as a border is.
    const cx = (x0 + x1) / 2, cy = (y0 + y1) / 2, R = (x1 - x0) / 2;
    ctx.beginPath();
    ctx.arc(cx, cy, R, 0, 2 * Math.PI);
    ctx.arc(cx, cy, R - w, 2 * Math.PI, 0, true);
    ctx.fill();
  }
  ctx.globalAlpha = 1;
}

// The rings begin when the connection is "ON" and end with it; the frame shows either at once.
function bgRingsOn(on) {
  if (on === (bg.ringFrom !== null)) return;
  bg.ringFrom = on ? bg.t : null;
  bgFrame(0);
}

// One frame, `dt` ms of animation time after the last: the points move by their speed
// for every BG_UNIT of it. A redraw (dt 0) moves nothing.
function bgFrame(dt = 0) {
  const ctx = bg.ctx;
  // A window with no area has nothing to draw, and a canvas of no size cannot be copied.
  if (!ctx || !bg.c.width || !bg.c.height) return;
  const { W, H, pts, t } = bg;
  const light = document.documentElement.classList.contains('light');
  if (light || !bg.glow) {
    ctx.fillStyle = light ? '#eef1f0' : '#050505';
    ctx.fillRect(0, 0, W, H);
  }
  if (!light) {
    if (bg.glow) {
      bgGlows(W, H, t);
      ctx.drawImage(bg.base.canvas, 0, 0, W, H);
    } else {
      const m = Math.max(W, H), at = glowCentres(W, H, t);
      bgGlow(ctx, at[0], at[1], 0.75 * m, 0.2);
      bgGlow(ctx, at[2], at[3], 0.5 * m, 0.1);
    }
  }
  const k = dt / BG_UNIT;
  for (const p of pts) {
    p.x += p.vx * k; p.y += p.vy * k;
    if (p.x < -20) p.x = W + 20; else if (p.x > W + 20) p.x = -20;
    if (p.y < -20) p.y = H + 20; else if (p.y > H + 20) p.y = -20;
  }
  // One colour each and the alpha apart: the same pixels as rgba() strings, without
  // parsing a colour for every line and disc.
  const linkA = light ? 0.3 : 0.38;
  ctx.strokeStyle = light ? 'rgb(10,18,17)' : 'rgb(0,245,212)';
  ctx.lineWidth = 0.9;
  // Links go into one path for each step of alpha the canvas stores (alpha × 255,
  // rounded): their three-decimal alphas give the same pixels there, a stroke costs far
  // more than the line in it, and lines of one colour look the same in any order. Each
  // path is stroked with the first of its alphas. An alpha of 0 draws nothing.
  const L2 = LINK * LINK, { head, next, alpha, ends, used } = bg;
  let n = 0, groups = 0;
  for (let i = 0; i < pts.length; i++) {
    const a = pts[i], ax = a.x, ay = a.y;
    for (let j = i + 1; j < pts.length; j++) {
      const b = pts[j], dx = ax - b.x, dy = ay - b.y, d2 = dx * dx + dy * dy;
      if (d2 >= L2) continue;
      const k = Math.round(linkA * (1 - Math.sqrt(d2) / LINK) * 1000);  // a3() in thousandths
      if (k <= 0) continue;
      const q = Math.round(k * 0.255);
      if (head[q] < 0) { used[groups++] = q; alpha[q] = k; }
      next[n] = head[q];
      head[q] = n;
      ends[4 * n] = ax; ends[4 * n + 1] = ay; ends[4 * n + 2] = b.x; ends[4 * n + 3] = b.y;
      n++;
    }
  }
  for (let g = 0; g < groups; g++) {
    const q = used[g];
    ctx.globalAlpha = alpha[q] / 1000;
    ctx.beginPath();
    for (let e = head[q]; e >= 0; e = next[e]) {
      ctx.moveTo(ends[4 * e], ends[4 * e + 1]);
      ctx.lineTo(ends[4 * e + 2], ends[4 * e + 3]);
    }
    ctx.stroke();
    head[q] = -1;
  }
  if (light) {
    ctx.globalAlpha = 0.55;
    ctx.fillStyle = 'rgb(10,18,17)';
    for (const p of pts) { ctx.beginPath(); ctx.arc(p.x, p.y, p.r, 0, 6.2832); ctx.fill(); }
    ctx.globalAlpha = 1;
    bgRings(ctx, true);
    return;
  }
  for (const p of pts) {
    const a = 0.65 + 0.35 * Math.sin(t * 0.002 + p.ph);
    ctx.globalAlpha = a3(a * 0.25);
    ctx.fillStyle = 'rgb(0,245,212)';
    ctx.beginPath(); ctx.arc(p.x, p.y, p.r * 3.2, 0, 6.2832); ctx.fill();
    ctx.globalAlpha = a3(a);
    ctx.fillStyle = 'rgb(120,255,240)';
    ctx.beginPath(); ctx.arc(p.x, p.y, p.r, 0, 6.2832); ctx.fill();
  }
  ctx.globalAlpha = 1;
  bgRings(ctx, false);
}

// The style animations that never end (the wordmark's sweep, the pill's glow and dot,
// the power button's amber glow) are held paused and moved on with the
// background's frames: left running they would each ask for a frame at the display's
// full rate, for motion too slow to tell the difference. They advance by the
// background's own time, so a pause stops them where they were, and they keep its pace
// (slower while another window has the focus). Every frame takes over any that began
// meanwhile.
function decoStep(dt) {
  for (const a of document.getAnimations()) {
    const e = a.effect, tm = e && e.getComputedTiming ? e.getComputedTiming() : null;
    if (!tm || tm.iterations !== Infinity || a.playState === 'idle') continue;
    a.pause();  // also takes over one that the style sheet holds (see sleepWhenHidden)
    if (dt) a.currentTime = (a.currentTime || 0) + dt;
  }
}

// While the window is shown but the user works in another one, a glance is all it
// gets: frames come less often, and on focus at the full pace again at once.
const bgStep = () => (document.hasFocus() ? BG_STEP : BG_STEP_AWAY);

function bgTick(now) {
  bg.raf = 0;
  const step = bgStep();
  let dt = 0;
  if (bg.last >= 0) {
    const gap = now - bg.last;
    // The display's frames come at whole multiples of its period, which add up to the
    // step give or take a rounding error: that is not early.
    if (gap < step - BG_SLACK) { bgLater(step); return; }
    dt = Math.min(gap, 2 * step);  // a late frame catches up at most two steps' worth
    bg.t += dt;
  }
  bg.last = now;
  bgFrame(dt);
  decoStep(dt);
  bgLater(step);
}

// Every display callback costs the page a frame of its own, drawn or not: ask for one
// only once the step since the last drawn frame is over (and the slack, so the display's
// frame it comes with is one at the step). Asked for earlier, it may come with a frame of
// the display that began before the step was over, and draw nothing.
function bgLater(step) {
  const ms = bg.last + step + BG_SLACK - performance.now();
  if (ms <= 0) { bg.raf = requestAnimationFrame(bgTick); return; }
  bg.wait = setTimeout(() => { bg.wait = 0; bg.raf = requestAnimationFrame(bgTick); }, ms);
}

const bgRunning = () => bg.raf !== 0 || bg.wait !== 0;

function bgRun() {
  if (!bg.ctx || bgRunning() || document.hidden) return;
  bg.last = performance.now();  // a pause never counts as animation time
  bg.raf = requestAnimationFrame(bgTick);
}

function bgStop() {
  if (bg.raf) cancelAnimationFrame(bg.raf);
  if (bg.wait) clearTimeout(bg.wait);
  bg.raf = 0;
  bg.wait = 0;
}

function startBg() {
  const c = $('bg-fx');
  const ctx = c && c.getContext ? c.getContext('2d', { alpha: false }) : null;
  if (!ctx) return;
  bg.c = c; bg.ctx = ctx;
  const layer = document.createElement('canvas');
  // Opaque: every frame paints all of it, and an opaque copy is cheaper to scale up.
  bg.glow = layer.getContext ? layer.getContext('2d', { alpha: false }) : null;
  const base = bg.glow && document.createElement('canvas');
  bg.base = base && base.getContext('2d', { alpha: false });
  if (!bg.base) bg.glow = null;
  bgSize();
  window.addEventListener('resize', bgSize);
  // The rings belong to the button: where the page scrolls they go with it at once.
  window.addEventListener('scroll', () => { if (bg.ringFrom !== null) bgFrame(0); }, { passive: true });
  document.addEventListener('visibilitychange', () => (document.hidden ? bgStop() : bgRun()));
  // Focus back: the wait for a frame at the slower pace is cut short. Going away needs
  // nothing: the next callback finds the longer step.
  window.addEventListener('focus', () => {
    if (!bgRunning()) return;
    bgStop();
    bg.raf = requestAnimationFrame(bgTick);
  });
  bgRun();
}

// While nobody can see the page every style animation stands still (the root's class
// "asleep" pauses them); shown again, each goes on from where it stopped.
function sleepWhenHidden() {
  const set = () => {
    // Ones that began while hidden are held first, so they too wait for the next frame.
    if (!document.hidden && bg.ctx) decoStep(0);
    document.documentElement.classList.toggle('asleep', document.hidden);
  };
  set();
  document.addEventListener('visibilitychange', set);
}

// One frame now, e.g. right after the theme changed.
window.bgRedraw = () => bgFrame(0);

// ==== Navigation ============================================================

let view = 'home';
const NO_TABS = ['login', 'pay'];

function moveBuy(slot) {
  const buy = $('buy'), to = $(slot);
  if (buy && to && buy.parentNode !== to) to.appendChild(buy);
}

function go(v) {
  view = v;
  for (const s of document.querySelectorAll('.screen')) s.classList.toggle('active', s.id === 's-' + v);
  for (const t of document.querySelectorAll('#tabs [data-tab]')) t.classList.toggle('on', t.getAttribute('data-tab') === v);
  const bare = NO_TABS.includes(v);
  $('tabs').classList.toggle('hide', bare);
  document.body.classList.toggle('no-tabs', bare);
  if (v === 'pay') { moveBuy('pw-slot'); renderPlans(); paintTrial(); }
  else if (v === 'plans') { moveBuy('acc-slot'); loadAccount(); }
  else if (v === 'account' || v === 'devices') loadAccount();
  else if (v === 'mode') paintMode();
  if (v === 'account') paintAutostart();
  window.scrollTo(0, 0);
  if (bg.ringFrom !== null) bgFrame(0);  // the rings leave or come with the home screen
}

// Hardware back button of hosts that have one; true when handled.
window.__back = function () {
  if (sheetOpen()) { closeSheet(); return true; }
  if (['account', 'plans', 'devices', 'mode'].includes(view)) { go('home'); return true; }
  if (view === 'login') { go('pay'); return true; }
  return false;
};

// ==== Service API and sign-in ===============================================
// The API client and the sign-in flows live here.

// The stored bearer token, or null when there is none.
function token() { return localStorage.getItem('token'); }

// Stores the token; false when the page's storage did not keep it (nothing would
// be signed in, however the service answered).
function saveToken(t) {
  const v = t == null ? '' : String(t);
  try { localStorage.setItem('token', v); } catch (e) { return false; }
  return localStorage.getItem('token') === v;
}

// The program's data folder when it cannot be written there, else ''; asked once at
// the start (the program finds it out before it serves the page). The sign-in, kept
// in the window's storage inside that folder, would not last, nor would anything
// else the program keeps.
let noKeepDir = '';
function readUnwritableFolder() {
  const v = window.Vpn;
  noKeepDir = v && typeof v.unwritableFolder === 'function' ? String(v.unwritableFolder() || '') : '';
}
const NO_KEEP_TITLE = 'Папка программы недоступна для записи';
const NO_KEEP_NOTE = 'Без записи в неё вход не сохранится, а VPN не включится. ' +
  'Разрешите запись в эту папку и перезапустите программу.';
const NO_KEEP_SIGNIN = 'Вход невозможен: папка программы недоступна для записи';
const NO_KEEP_STORAGE = 'Вход невозможен: окно программы не сохраняет данные';

// The notice above every screen while the data folder cannot be written.
function paintDataWarn() {
  const box = $('data-warn');
  box.classList.toggle('hide', !noKeepDir);
  box.replaceChildren();
  if (!noKeepDir) return;
  const add = (tag, cls, text) => {
    const el = document.createElement(tag);
    if (cls) el.className = cls;
    el.textContent = text;
    box.appendChild(el);
  };
  add('b', '', NO_KEEP_TITLE);
  add('div', 'mono', noKeepDir);
  add('span', 'small', NO_KEEP_NOTE);
}

// Asked before a sign-in begins: one that cannot be kept is not started at all (it
// would show the account for a moment, then fall back signed out).
function signInBlocked() {
  if (!noKeepDir) return false;
  toast(NO_KEEP_SIGNIN);
  return true;
}

// A token arrived: kept, or said that it was not; true when kept.
function keepToken(t) {
  if (saveToken(t)) return true;
  try { localStorage.removeItem('token'); } catch (e) { /* nothing was kept either */ }
  toast(NO_KEEP_STORAGE);
  return false;
}

// The three device values, read from the bridge for every request (nothing caches
// them); a page opened without its host sends fixed browser values.
function deviceHeaders() {
  const v = window.Vpn;
  if (!v) return [['x-hwid', 'browser-test-0000'], ['x-device-model', 'Browser'], ['x-ver-os', '']];
  return [['x-hwid', String(v.hwid())], ['x-device-model', String(v.model())], ['x-ver-os', String(v.osVersion())]];
}

function apiError(message, code, data) {
  const e = new Error(message);
  e.code = code;
  if (data !== undefined) e.data = data;
  return e;
}

// One request to the service. `body` (an object, also {}) makes it a POST with JSON;
// without it the request is a GET. `extra` headers go on top of the usual ones.
// Resolves with the parsed answer; rejects with {message, code, data}. No retries and
// no time limit of its own: a request ends when fetch ends it.
function api(path, body, extra) {
  const hasBody = body !== undefined && body !== null;
  let sent;
  try {
    const h = new Headers();
    h.set('Accept', 'application/json');
    for (const [k, v] of deviceHeaders()) h.set(k, v);
    const t = token();
    if (t) h.set('Authorization', 'Bearer ' + t);
    if (hasBody) h.set('Content-Type', 'application/json');
    if (extra) for (const k of Object.keys(extra)) h.set(k, extra[k]);
    const init = { method: hasBody ? 'POST' : 'GET', headers: h };
    if (hasBody) init.body = JSON.stringify(body);
    sent = fetch(API + path, init);
  } catch (e) {
    sent = Promise.reject(e);  // a header the browser cannot send: nothing went out
  }
  const noAnswer = () => apiError('Нет связи с сервером. Проверьте интернет', 0);
  return sent.then(async res => {
    // The program's relay could not reach the service at all: that is no answer,
    // not an answer of the service (whose own 502 carries no such mark).
    if (res.status === 502 && res.headers.get('X-Velkora-Relay') === 'unreachable') throw noAnswer();
    let rec = {};
    try {
      const parsed = JSON.parse(await res.text());
      // Anything but an object (empty text, "null", a number) reads as an empty record.
      if (parsed && typeof parsed === 'object') rec = parsed;
    } catch (e) { /* not JSON */ }
    if (res.status < 200 || res.status > 299) {
      const err = apiError(rec.error ? String(rec.error) : 'Ошибка ' + res.status, res.status, rec);
      if (res.status === 401 && path !== '/logout') onLoggedOut();
      throw err;
    }
    return rec;
  }, () => { throw noAnswer(); });
}

const sleep = ms => new Promise(r => setTimeout(r, ms));

// The account record: the last "/me" answer, or null before it and after sign-out.
let me = null;
// The Telegram sign-in being polled; a loop runs only while this is its own nonce.
let loginNonce = null;

const TG_CAPTION = 'Войти через Telegram';

function tgCaption(text) { const b = $('tg-login'); if (b) b.textContent = text; }

async function tgLogin() {
  if (signInBlocked()) return;
  const b = $('tg-login');
  b.disabled = true;
  tgCaption('Открываю Telegram…');
  let r;
  try {
    r = await api('/login/start', {});
  } catch (e) {
    toast(e.message);
    tgCaption(TG_CAPTION);
    b.disabled = false;
    return;
  }
  loginNonce = r.nonce;
  openUrl(r.url);
  tgCaption('Жду подтверждения в Telegram…');
  pollLogin(r.nonce);
  b.disabled = false;
}

// Waits up to ten minutes for the bot to confirm `nonce`, asking for the owner
// password when the service wants one. A newer sign-in ends this loop.
async function pollLogin(nonce) {
  const until = Date.now() + 600000;
  let pw = '';
  // Ends this loop; the caption goes back unless a newer sign-in is waiting.
  const stop = () => {
    if (loginNonce === nonce) loginNonce = null;
    if (loginNonce == null) tgCaption(TG_CAPTION);
  };
  while (loginNonce === nonce && Date.now() < until) {
    try {
      const r = await api('/login/poll?nonce=' + encodeURIComponent(nonce), null, pw ? { 'x-owner-password': pw } : null);
      if (r.token) {
        stop();  // the sign-in screen is left behind; it must not keep saying "waiting"
        if (keepToken(r.token)) await onLoggedIn();
        return;
      }
    } catch (e) {
      if (e.code === 403 && e.data && e.data.needPassword) {
        const p = await askPassword(pw ? e.message : '');
        if (p == null) { stop(); return; }
        pw = p;
        continue;  // the password goes out at once
      }
      if (e.code === 410) { toast(e.message); stop(); return; }
      // anything else: try again after the pause
    }
    await sleep(2000);
  }
  if (loginNonce === nonce) stop();  // ten minutes without an answer: quietly give up
}

// The owner-password prompt. Resolves with the trimmed password, or null when the
// sheet goes away any other way (Отмена, a tap outside, another sheet).
function askPassword(err) {
  return new Promise(resolve => {
    let done = false;
    const finish = v => { if (!done) { done = true; resolve(v); } };
    sheet('<h3>Введите пароль</h3><p class="sh-n">Эта подписка защищена паролем</p>' +
      '<input class="in" id="pw-in" type="password" inputmode="numeric" maxlength="64" autocomplete="off" autocapitalize="off" autocorrect="off" spellcheck="false">' +
      '<div class="err" id="pw-err"></div>' +
      '<div class="in-row"><button class="btn btn-glass" id="pw-cancel">Отмена</button><button class="btn btn-main" id="pw-ok">Войти</button></div>',
    () => finish(null));
    $('pw-err').textContent = err || '';
    const submit = () => {
      const v = $('pw-in').value.trim();
      if (!v) return;
      finish(v);
      closeSheet();
    };
    $('pw-ok').onclick = submit;
    $('pw-in').onkeydown = e => { if (e.key === 'Enter') submit(); };
    $('pw-cancel').onclick = () => closeSheet();
    setTimeout(() => { const f = $('pw-in'); if (f) f.focus(); }, 100);
  });
}

function codeSheet() {
  sheet('<h3>Уже есть подписка</h3>' +
    '<p class="sh-n">Вставьте <b>код VL-…</b> или <b>ссылку подписки</b> — ту, что добавляли в Happ. Обе есть в боте: «Профиль».</p>' +
    '<input class="in" id="code-in" placeholder="VL-A1B2C3 или https://…" maxlength="300" autocomplete="off" autocorrect="off" autocapitalize="off" spellcheck="false">' +
    '<div class="in-row"><button class="btn btn-glass" id="code-paste"><svg data-ic="copy"></svg>Вставить</button>' +
    '<button class="btn btn-main" id="code-go">Войти</button></div>');
  $('code-paste').onclick = pasteCode;
  $('code-go').onclick = codeLogin;
  $('code-in').onkeydown = e => { if (e.key === 'Enter') codeLogin(); };
  setTimeout(() => { const f = $('code-in'); if (f) f.focus(); }, 100);
}

function pasteCode() {
  const v = window.Vpn;
  const text = v && typeof v.paste === 'function' ? String(v.paste() || '') : '';
  if (!text.trim()) { toast('Буфер пуст — скопируйте код или ссылку в боте'); return; }
  const f = $('code-in');
  if (f) f.value = text;
  codeLogin();
}

// Codes go in capitals; a subscription link goes exactly as typed.
function codeText(raw) {
  const t = String(raw || '').trim();
  return /^https?:/i.test(t) ? t : t.toUpperCase();
}

async function codeLogin() {
  if (signInBlocked()) return;
  const f = $('code-in');
  const code = codeText(f ? f.value : '');
  let pw = '';
  for (let i = 0; i < 5; i++) {
    const body = { code };
    if (pw) body.password = pw;
    try {
      const r = await api('/login/code', body);
      if (!keepToken(r.token)) return;
      closeSheet();
      await onLoggedIn();
      return;
    } catch (e) {
      if (e.code === 403 && e.data && e.data.needPassword) {
        const p = await askPassword(pw ? e.message : '');
        if (p == null) return;
        pw = p;
        continue;
      }
      toast(e.message);
      return;
    }
  }
}

function emailLoginSheet() { emailSheet('login'); }
function emailLinkSheet() { emailSheet('link'); }

function emailSheet(kind) {
  const login = kind === 'login';
  sheet('<h3>' + (login ? 'Вход по почте' : 'Почта для восстановления') + '</h3>' +
    '<p class="sh-n">' + (login
      ? 'Если вы привязали почту в боте, кабинете или приложении — пришлём на неё код.'
      : 'Привяжите почту: если потеряете телефон или код VL-…, войдёте по коду из письма.') + '</p>' +
    '<input class="in" id="em-in" type="email" placeholder="name@example.com" maxlength="120" autocomplete="email" autocapitalize="off" autocorrect="off" spellcheck="false">' +
    '<div class="in-row"><button class="btn btn-main" id="em-send">Получить код</button></div>' +
    '<div class="hide" id="em-step">' +
    // Room for the separators of a pasted "123 456" or "12-34-56": only the digits are sent.
    '<input class="in" id="em-code" inputmode="numeric" maxlength="12" placeholder="Код из письма" autocomplete="one-time-code" style="letter-spacing:.35em;text-align:center;margin-top:12px">' +
    '<div class="in-row"><button class="btn btn-main" id="em-ok">' + (login ? 'Войти' : 'Подтвердить') + '</button></div></div>');
  $('em-send').onclick = () => emailSend(kind);
  $('em-ok').onclick = () => emailConfirm(kind);
  $('em-code').onkeydown = e => { if (e.key === 'Enter') emailConfirm(kind); };
  setTimeout(() => { const f = $('em-in'); if (f) f.focus(); }, 100);
}

async function emailSend(kind) {
  if (kind === 'login' && signInBlocked()) return;
  const addr = $('em-in').value.trim();
  if (!/^[^@\s]+@[^@\s]+\.[^@\s]+$/.test(addr)) { toast('Проверьте адрес почты'); return; }
  const b = $('em-send');
  b.disabled = true;
  try {
    const r = await api(kind === 'login' ? '/email/login/start' : '/email/link/start', { email: addr });
    const step = $('em-step');
    if (step && b.isConnected) {  // the sheet may have gone meanwhile
      step.classList.remove('hide');
      $('em-code').focus();
      b.textContent = 'Отправить ещё раз';
    }
    toast(kind === 'login' ? 'Если почта привязана — код уже в письме (проверьте «Спам»)'
      : 'Код отправлен на ' + (r.sentTo || addr));
  } catch (e) {
    toast(e.message);
  }
  b.disabled = false;
}

async function emailConfirm(kind) {
  const code = $('em-code').value.replace(/\D/g, '');
  if (code.length !== 6) { toast('Введите 6 цифр из письма'); return; }
  const email = $('em-in').value.trim();
  if (kind === 'login' && signInBlocked()) return;
  try {
    if (kind === 'login') {
      const r = await api('/email/login/confirm', { email, code });
      if (!keepToken(r.token)) return;
      closeSheet();
      toast('Вход выполнен');
      await onLoggedIn();
    } else {
      const r = await api('/email/link/confirm', { email, code });
      closeSheet();
      toast('Почта привязана: ' + (r.email == null ? '' : r.email));
      paintEmail(r.email);
    }
  } catch (e) {
    toast(e.message);
  }
}

function paintEmail(masked) {
  $('a-email').textContent = masked ? 'Привязана: ' + masked : 'Привязать почту';
}

function refreshEmail() {
  return api('/email').then(r => paintEmail(r.email), () => {});
}

// True when a token is stored or a new app account was just registered.
async function ensureAccount() {
  if (token()) return true;
  // A new account whose token cannot be kept would be lost at once.
  if (signInBlocked()) return false;
  try {
    const r = await api('/register', {});
    return keepToken(r.token);
  } catch (e) {
    toast(e.message);
    if (e.data && e.data.needCode) codeSheet();
    return false;
  }
}

// Reloads the account record; true when a fresh one arrived.
async function refreshMe() {
  try {
    me = await api('/me');
  } catch (e) {
    if (e.code === 0 && !me) $('home-sub-t').textContent = 'Нет связи с сервером';
    return false;
  }
  if (typeof paintMe === 'function') paintMe();
  refreshEmail();
  return true;
}

async function onLoggedIn() {
  await refreshMe();
  go(me && !me.has_sub ? 'pay' : 'home');
}

// The local sign-out: also what a 401 from the service leads to. The chosen server,
// routing and looks stay; the list in memory stays until the next page load.
function onLoggedOut() {
  if (window.Vpn) { try { window.Vpn.disconnect(); } catch (e) { /* best effort */ } }
  localStorage.removeItem('token');
  localStorage.removeItem('servers');
  me = null;
  paintSignedOut();
  go('pay');
}

async function logout() {
  let q = 'Выйти из аккаунта? VPN отключится.';
  if (me && me.app_account) q += '\n\nЗапишите код ' + (me.code == null ? '' : me.code) + ': без Telegram только по нему можно войти снова.';
  if (!confirm(q)) return;
  try { await api('/logout', {}); } catch (e) { /* signing out locally all the same */ }
  onLoggedOut();
}

function onVisible() {
  if (!token()) return;
  refreshMe();
  if (view === 'account') loadAccount();
}

// The first screen: signed-in users start at home (or the purchase screen once the
// record says there never was a subscription), everyone else at the purchase screen.
function firstScreen() {
  if (!token()) { go('pay'); return; }
  go('home');
  refreshMe().then(ok => { if (ok && me && !me.has_sub) go('pay'); });
}

// ==== Home screen and connection ============================================
// Connection control, the state poll and the server choice live here.

const AUTO_LABEL = '⚡ Авто — лучший сервер';

let servers = null;      // the last list from "/config" (or from storage); null when none
let connecting = false;  // a connect request is being prepared; a second one is refused
let uiWait = false;      // the server list is being fetched: show "connecting" meanwhile
let localErr = '';       // an error found here before the bridge was called
// How the last connect request ended: 'sent' (the bridge has it), 'net' (the
// service could not be reached and no list was kept) or 'refused' (anything else).
let lastConnect = '';

// The list kept from the last successful "/config"; null when there is none.
function readServers() {
  try {
    const v = JSON.parse(localStorage.getItem('servers'));
    return Array.isArray(v) ? v : null;
  } catch (e) { return null; }
}

function selected() {
  const v = localStorage.getItem('server');
  return v === null ? 'auto' : v;
}

function serverLabel() {
  const sel = selected();
  if (sel === 'auto' || !servers) return AUTO_LABEL;
  const hit = servers.find(s => s && String(s.id) === sel);
  return hit ? String(hit.name == null ? '' : hit.name) : AUTO_LABEL;
}

// The controller's record; a missing bridge or an unreadable answer counts as "OFF".
// The home screen's own reads say so ("home"): they keep the program checking that
// traffic passes while the user can see the result.
function vpnState(home) {
  if (!window.Vpn || typeof window.Vpn.state !== 'function') return { state: 'OFF' };
  try {
    const s = JSON.parse(home ? window.Vpn.state('home') : window.Vpn.state());
    return s && typeof s === 'object' ? s : { state: 'OFF' };
  } catch (e) { return { state: 'OFF' }; }
}

// h:mm:ss with every field padded to two digits; hours keep growing past 99.
// A clock set back under a running connection shows zero rather than negative fields.
function fmtElapsed(ms) {
  const t = Math.max(0, Math.floor(ms / 1000));
  const p = n => String(n).padStart(2, '0');
  return p(Math.floor(t / 3600)) + ':' + p(Math.floor(t % 3600 / 60)) + ':' + p(t % 60);
}

function paintVpn(home) {
  const s = vpnState(home);
  const st = uiWait && s.state !== 'ON' ? 'CONNECTING' : s.state;
  const btn = $('power');
  btn.classList.toggle('on', st === 'ON');
  bgRingsOn(st === 'ON');
  btn.classList.toggle('wait', st === 'CONNECTING');
  btn.classList.toggle('err', st !== 'ON' && st !== 'CONNECTING' && (st === 'ERROR' || localErr !== ''));
  $('power-lbl').textContent = st === 'ON' ? 'ПОДКЛЮЧЕНО' : st === 'CONNECTING' ? 'ПОДКЛЮЧАЮ' : 'ПОДКЛЮЧИТЬ';

  // Redraw the icon only when it changes: the poll runs every second.
  const ic = $('power-ic'), want = st === 'ON' ? 'shieldok' : 'shield';
  if (ic.getAttribute('data-ic') !== want) {
    ic.setAttribute('data-ic', want);
    ic.removeAttribute('data-drawn');
    paintIcons(ic);
  }

  const err = localErr || (st === 'ERROR' ? (s.error ? String(s.error) : 'Ошибка подключения') : '');
  // "ON" only says that the engine runs; the program's last request through it got no answer.
  const silent = st === 'ON' && s.noAnswer === true;
  const status = $('status');
  status.textContent = st === 'ON' ? (silent ? 'Подключено · сервер не отвечает' : 'Подключено · защищено')
    : st === 'CONNECTING' ? 'Подключение…' : (err || 'Не защищено');
  status.classList.toggle('on', st === 'ON' && !silent);
  status.classList.toggle('err', silent || (st !== 'ON' && err !== ''));

  const timer = $('timer');
  timer.textContent = '';
  const at = Number(s.connectedAt);
  if (st === 'ON' && at) {
    const line = document.createElement('div');
    line.textContent = fmtElapsed(Date.now() - at) + (s.label ? ' · ' + s.label : '');
    const hint = document.createElement('div');
    hint.className = 's';
    hint.textContent = 'нажмите на кнопку, чтобы отключить';
    timer.append(line, hint);
  }
}

function onPower() {
  stopAutoconnect();  // the user's press wins over connecting at start
  const st = vpnState().state;
  if (st === 'ON' || st === 'CONNECTING') {
    if (window.Vpn) window.Vpn.disconnect();
    paintVpn();
    return;
  }
  connect();
}

async function connect() {
  if (connecting) return;
  connecting = true;
  localErr = '';
  lastConnect = 'refused';
  uiWait = true;
  paintVpn();
  try {
    let list = servers;
    try {
      const r = await api('/config');
      list = r.servers;
      // Only a real list replaces the kept one; anything else still goes to the
      // program as received, which reports it as a damaged list.
      if (Array.isArray(list)) {
        servers = list;
        localStorage.setItem('servers', JSON.stringify(list));
        paintServer();
      }
    } catch (e) {
      if (e.code === 402) {
        localErr = 'Подписка не активна — продлите во вкладке «Тарифы»';
        refreshMe();
        return;
      }
      // The service is out of reach: the list kept from before still works.
      if ((e.code !== 0 && e.code !== 502) || !servers) {
        if (e.code === 0 || e.code === 502) lastConnect = 'net';
        localErr = e.message;
        return;
      }
    }
    if (!window.Vpn) { localErr = 'Подключение работает только в приложении'; return; }
    const text = JSON.stringify(list === undefined ? null : list);
    if (typeof window.Vpn.connectEx === 'function') window.Vpn.connectEx(text, selected(), serverLabel(), JSON.stringify(routing()));
    else window.Vpn.connect(text, selected(), serverLabel());
    lastConnect = 'sent';
  } finally {
    connecting = false;
    uiWait = false;
    paintVpn();
  }
}

// ==== Connecting at start ====================================================
// With the preference "autoconnect" on, the first page load in a run of the
// program connects as a press of the power button would. A failure for lack of
// network is tried again after 10 s, 30 s and 60 s, then every 5 minutes, until it
// works, the user presses the button or the preference goes off; any other
// failure is shown once, as a press would show it.

const AUTO_RETRY_S = [10, 30, 60, 300];
let autoActive = false;  // connecting at start until it works or is given up
let autoTries = 0;       // failures for lack of network so far
let autoTimer = 0;
let autoChecks = 0;      // state reads since the request went to the program

function autoconnectOn() { return localStorage.getItem('autoconnect') === '1'; }

function stopAutoconnect() {
  autoActive = false;
  clearTimeout(autoTimer);
  autoTimer = 0;
}

// Called once at every page load: the program answers "1" only to the first load
// of its run, so a reload (or a second window) does not connect again.
function connectAtStart() {
  if (!window.Vpn || typeof window.Vpn.firstLoad !== 'function') return;
  if (window.Vpn.firstLoad() !== '1') return;
  if (!autoconnectOn() || !token() || vpnState().state !== 'OFF') return;
  autoActive = true;
  autoTries = 0;
  autoAttempt();
}

async function autoAttempt() {
  autoTimer = 0;
  if (!autoActive || !autoconnectOn() || !token()) { stopAutoconnect(); return; }
  await connect();
  if (!autoActive) return;
  if (lastConnect === 'net') autoLater();
  else if (lastConnect === 'sent') { autoChecks = 0; autoTimer = setTimeout(autoWatch, 1000); }
  else stopAutoconnect();
}

// The controller's answer to the request, read once a second (also while the
// window is hidden, where the home screen's poll rests).
function autoWatch() {
  autoTimer = 0;
  if (!autoActive) return;
  const s = vpnState();
  // "OFF" at first only until the program has begun (a busy machine may take a moment).
  if (s.state === 'CONNECTING' || (s.state === 'OFF' && ++autoChecks < 10)) { autoTimer = setTimeout(autoWatch, 1000); return; }
  // The engine could not start on any server: as good as no network at all.
  if (s.state === 'ERROR' && String(s.error || '').startsWith('Ядро VPN не запустилось')) { autoLater(); return; }
  stopAutoconnect();  // "ON", an error of another kind, or switched off meanwhile
}

function autoLater() {
  const wait = AUTO_RETRY_S[Math.min(autoTries, AUTO_RETRY_S.length - 1)];
  autoTries++;
  autoTimer = setTimeout(autoAttempt, wait * 1000);
}

function paintAutoconnect() { $('ac-sw').classList.toggle('on', autoconnectOn()); }

function toggleAutoconnect() {
  localStorage.setItem('autoconnect', autoconnectOn() ? '0' : '1');
  if (!autoconnectOn()) stopAutoconnect();
  paintAutoconnect();
}

// The start-at-log-in switch shows what the system holds, read from the program.
function paintAutostart(reply) {
  if (!window.Vpn || typeof window.Vpn.autostart !== 'function') return;
  const r = reply === undefined ? window.Vpn.autostart() : reply;
  if (r === '1' || r === '0') $('as-sw').classList.toggle('on', r === '1');
  else if (r) toast(r);
}

function toggleAutostart() {
  if (!window.Vpn || typeof window.Vpn.autostart !== 'function') return;
  paintAutostart(window.Vpn.autostart($('as-sw').classList.contains('on') ? '0' : '1'));
}

// Not while the page is hidden: nobody sees the display, and a state call a second
// would be most of what a hidden page costs. Shown again, it is repainted at once.
function pollState() { if (view === 'home' && !document.hidden) paintVpn(true); }

function paintServer() {
  $('srv-name').textContent = serverLabel();
  $('srv-sub').textContent = selected() === 'auto' ? 'Самый быстрый · резервы включены' : 'Выбран вручную · нажмите, чтобы сменить';
}

function kindText(kind) {
  if (kind === 'tcp') return 'VLESS Reality';
  if (kind === 'xhttp') return 'XHTTP — если основной режут';
  return 'Hysteria2 — если основной режут';
}

function serverSheet() {
  if (!servers) { toast('Список серверов появится после первого подключения'); return; }
  const sel = selected();
  const opts = [{ id: 'auto', ic: 'zap', name: AUTO_LABEL, sub: 'Рекомендуем: сам переключится, если сервер упадёт' }];
  for (const s of servers) {
    const name = s && s.name != null ? String(s.name) : '';
    if (!s || name.includes('Авто')) continue;
    opts.push({ id: String(s.id), ic: 'globe', name, sub: kindText(s.kind) });
  }
  // Names go in escaped; ids stay out of the markup and are bound to the handlers.
  sheet('<h3>Выберите сервер</h3>' + opts.map((o, i) =>
    '<div class="opt' + (o.id === sel ? ' on' : '') + '" data-i="' + i + '"><div class="tile"><svg data-ic="' + o.ic + '"></svg></div>' +
    '<div class="grow"><div class="t">' + esc(o.name) + '</div><div class="s">' + esc(o.sub) + '</div></div></div>').join(''));
  for (const row of $('sheet-in').querySelectorAll('.opt[data-i]')) {
    const id = opts[Number(row.getAttribute('data-i'))].id;
    pressable(row).addEventListener('click', () => pickServer(id));
  }
}

function pickServer(id) {
  localStorage.setItem('server', id);
  closeSheet();
  paintServer();
  if (vpnState().state === 'ON') connect();
}

// ==== Plans, trial and payment ==============================================
// Plan cards use: .plan (.on when chosen) > .pl-l label, .pl-p price with <small>₽</small>,
// .pl-old struck price, .pl-m monthly line, .disc badge, .tick > svg[data-ic=check].

// The offer until the service sends its own list ("/account" replaces it).
let PLANS = [
  { id: '1m', price: 200, days: 30, label: '1 месяц' },
  { id: '3m', price: 570, days: 90, label: '3 месяца' },
  { id: '6m', price: 1080, days: 180, label: '6 месяцев' },
  { id: '12m', price: 2040, days: 365, label: '12 месяцев' },
];
const MONTHS = { '1m': 1, '3m': 3, '6m': 6, '12m': 12 };
const BASE_MONTH = 200;  // roubles a month that every discount is measured against

const TRIAL_TITLE = '🎁 Пробный доступ на 24 часа включён';
// Fixed text of ours, so it may go in as markup.
const TRIAL_NOTE = '🌍 Серверы по странам — безлимит, 2 устройства.<br>🛡 <b>Белые списки (LTE) — 5 ГБ</b>' +
  ' в пробном: это сервер для мобильного интернета, когда его режут. После оплаты — 30 ГБ в месяц.';

let plan = '1m';       // the chosen plan id
let promo = null;      // the last accepted "/promo" answer
let payOrder = null;   // the order being watched; a newer payment replaces it

const monthsOf = id => (Object.prototype.hasOwnProperty.call(MONTHS, id) ? MONTHS[id] : 1);
const promoFor = p => !!(promo && p && promo.plan === p.id);

function priceOf(p) { return promoFor(p) ? Number(promo.price) : Number(p.price); }

// The chosen plan; a chosen id that the current list lacks falls back to the first plan,
// so the pay button never names a price or plan that is not on screen.
function curPlan() {
  const hit = PLANS.find(p => p.id === plan);
  if (hit || !PLANS.length) return hit || null;
  plan = PLANS[0].id;
  return PLANS[0];
}

function renderPlans() {
  const box = $('plans');
  if (!box) return;
  const sel = curPlan();
  const refocus = focusAt(box);
  box.textContent = '';
  for (const p of PLANS) {
    const m = monthsOf(p.id), pr = priceOf(p), here = promoFor(p);
    const card = mk('div', 'plan' + (sel && p.id === sel.id ? ' on' : ''));
    // Exact halves stay exact: one division of whole numbers.
    const disc = Math.round((BASE_MONTH * m - pr) * 100 / (BASE_MONTH * m));
    if (disc > 0) card.append(mk('div', 'disc', '−' + disc + '%'));
    const tick = mk('div', 'tick');
    const ic = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
    ic.setAttribute('data-ic', 'check');
    tick.append(ic);
    card.append(tick, mk('div', 'pl-l', p.label));
    const price = mk('div', 'pl-p');
    if (here) price.append(mk('span', 'pl-old', fmt(p.price)));
    price.append(fmt(pr), mk('small', '', '₽'));
    card.append(price, mk('div', 'pl-m', here ? 'по промокоду' : fmt(Math.round(pr / m)) + ' ₽/мес'));
    pressable(card).addEventListener('click', () => pickPlan(p.id));
    box.append(card);
  }
  paintIcons(box);
  refocus();
  $('pay-t').textContent = sel ? 'Оплатить ' + fmt(priceOf(sel)) + ' ₽' : 'Оплатить';
}

function pickPlan(id) {
  plan = id;
  renderPlans();
}

function togglePromo(open) {
  $('promo-box').classList.toggle('hide', !open);
  $('promo-open').classList.toggle('hide', !!open);
  if (open) setTimeout(() => $('promo-in').focus(), 50);
}

async function applyPromo() {
  const text = $('promo-in').value.trim();  // sent as typed: the field only shows capitals
  if (!text) return;
  if (!(await ensureAccount())) return;
  let r;
  try {
    r = await api('/promo?code=' + encodeURIComponent(text));
  } catch (e) {
    toast(e.message);  // the promo and plan from before stay
    return;
  }
  promo = r;
  plan = r.plan;
  $('promo-code').textContent = r.code == null ? '' : String(r.code);
  $('promo-desc').textContent = (r.label == null ? '' : String(r.label)) + ' за ' + fmt(r.price) + ' ₽';
  $('promo-ok').classList.remove('hide');
  $('promo-box').classList.add('hide');
  renderPlans();
  toast('Промокод применён');
}

function clearPromo() {
  promo = null;
  $('promo-ok').classList.add('hide');
  $('promo-open').classList.remove('hide');
  renderPlans();
}

async function payPlan() {
  const b = $('pay-btn');
  b.disabled = true;
  try {
    if (!(await ensureAccount())) return;
    const sel = curPlan();
    const body = { plan: sel ? sel.id : plan };
    if (promoFor(sel)) body.promo = promo.code;
    const r = await api('/pay', body);
    payOrder = r.order_id;
    openUrl(r.pay_url);
    toast('Открыл страницу оплаты');
    watchPayment(r.order_id);
  } catch (e) {
    toast(e.message);
  } finally {
    b.disabled = false;
  }
}

// Follows `order` for up to 30 minutes; a newer payment ends this watch at its next check.
async function watchPayment(order) {
  const until = Date.now() + 1800000;
  while (payOrder === order && Date.now() < until) {
    await sleep(4000);
    if (payOrder !== order) return;
    // Signed out: asking without a token would sign out again every few seconds and
    // pull the user back to the purchase screen, so wait for a token instead.
    if (!token()) continue;
    let st;
    try {
      st = (await api('/pay/status?order_id=' + encodeURIComponent(order))).status;
    } catch (e) {
      continue;  // asked again at the next interval
    }
    if (st === 'canceled' || st === 'expired') {
      if (payOrder === order) payOrder = null;
      return;
    }
    if (st !== 'paid') continue;
    if (payOrder === order) payOrder = null;
    clearPromo();
    await refreshMe();
    paintTrial();
    if (view === 'pay') {
      go('home');
      if (me && me.app_account) codeSaveSheet();
      else toast('✅ Оплата получена — можно подключаться');
    } else {
      toast('✅ Оплата получена — подписка продлена');
      loadAccount();
    }
    return;
  }
}

// The purchase screen's card shows while signed out too: the service decides then.
function paintTrial() {
  const avail = !!(me && me.trial_available);
  $('trial-pay').classList.toggle('hide', !(!token() || avail));
  $('trial-home').classList.toggle('hide', !avail);
}

async function startTrial(btn) {
  if (btn) btn.disabled = true;
  try {
    if (!(await ensureAccount())) return;
    await api('/trial', {});
    await refreshMe();
    paintTrial();
    go('home');
    if (me && me.app_account) codeSaveSheet(TRIAL_TITLE, TRIAL_NOTE);
    else {
      sheet('<h3>' + TRIAL_TITLE + '</h3><p class="sh-n">' + TRIAL_NOTE + '</p>' +
        '<button class="btn btn-main" id="trial-go"><svg data-ic="shield"></svg>Подключиться</button>');
      $('trial-go').onclick = sheetConnect;
    }
  } catch (e) {
    toast(e.message);
    if (e.code === 409) {
      if (me) me.trial_available = false;
      await refreshMe();
      paintTrial();
    }
  } finally {
    if (btn) btn.disabled = false;
  }
}

function sheetConnect() {
  closeSheet();
  onPower();
}

// Asks an app-account user to keep the sign-in code: without Telegram it is the only
// way back in. `extra` is markup of our own; the code goes in as text.
function codeSaveSheet(title, extra) {
  const code = me && me.code != null ? String(me.code) : '';
  sheet('<h3>' + esc(title || '✅ Оплата получена') + '</h3>' + (extra ? '<p class="sh-n">' + extra + '</p>' : '') +
    '<p class="sh-n">Сохраните код входа. Без Telegram только по нему можно войти на новом телефоне или после переустановки.</p>' +
    '<div class="row" id="save-code"><div class="tile"><svg data-ic="key"></svg></div>' +
    '<div class="grow"><div class="code" id="save-code-t"></div><div class="s">Нажмите, чтобы скопировать</div></div>' +
    '<svg data-ic="copy"></svg></div>' +
    '<button class="btn btn-main" id="save-go"><svg data-ic="shield"></svg>Подключиться</button>');
  $('save-code-t').textContent = code;
  pressable($('save-code')).onclick = () => saveSheetCopy(code);
  $('save-go').onclick = sheetConnect;
}

function saveSheetCopy(text) {
  if (window.Vpn && typeof window.Vpn.copy === 'function') {
    window.Vpn.copy(text);
    toast('Код скопирован');
  } else if (navigator.clipboard) {
    navigator.clipboard.writeText(text).then(() => toast('Код скопирован'), () => {});
  }
}

// ==== Account, devices and preferences ======================================

const DAY_MS = 86400000;

// Whole days of subscription left; a missing end counts as none.
function daysLeft() {
  if (!me || !me.expire_at) return 0;
  return Math.max(0, Math.floor((Number(me.expire_at) * 1000 - Date.now()) / DAY_MS));
}

// More than ten years left: sold as a lifetime subscription.
function forever() { return daysLeft() > 3650; }

// Time left as a figure with its unit: days from one day up, hours and minutes below.
function leftParts() {
  const ms = me && me.expire_at ? Number(me.expire_at) * 1000 - Date.now() : 0;
  if (ms >= DAY_MS) {
    const d = Math.floor(ms / DAY_MS);
    return { num: d, unit: plural(d, 'день', 'дня', 'дней'), text: countText(d, 'день', 'дня', 'дней') };
  }
  const min = Math.max(0, Math.floor(ms / 60000));
  const h = Math.floor(min / 60), mm = min % 60;
  if (h) return { num: h, unit: 'ч ' + mm + ' мин', text: h + ' ч ' + mm + ' мин' };
  return { num: mm, unit: 'мин', text: mm + ' мин' };
}

// "5 марта"; empty without an end.
function endDate() {
  if (!me || !me.expire_at) return '';
  return new Date(Number(me.expire_at) * 1000).toLocaleDateString('ru-RU', { day: 'numeric', month: 'long' });
}

function setPill(text, cls) {
  const p = $('pill');
  p.textContent = text;
  p.classList.toggle('active', cls === 'active');
  p.classList.toggle('warn', cls === 'warn');
}

// Signed out: nothing of the last account stays on screen; the next one paints anew.
function paintSignedOut() {
  setPill('VPN', '');
  $('home-sub-t').textContent = 'Загрузка…';
  $('home-sub-s').textContent = '';
  $('home-sub-tile').classList.remove('amber');
}

// The big figure of the account card: a number with its unit in small type.
function setFigure(num, unit) {
  const el = $('a-days');
  el.textContent = String(num);
  if (unit) el.append(mk('small', '', unit));
}

// Every subscription figure, from the account record as of now.
function paintMe() {
  if (!me) return;
  paintTrial();
  const days = daysLeft(), perm = forever(), expiring = days <= 3;
  const left = leftParts(), until = endDate();
  const badge = $('a-badge');
  if (me.active) {
    setPill(expiring ? 'ИСТЕКАЕТ' : 'АКТИВНА', expiring ? 'warn' : 'active');
    $('home-sub-t').textContent = perm ? 'Бессрочная подписка' : 'Активна до ' + until;
    $('home-sub-s').textContent = perm ? 'Продлевать не нужно' : 'Осталось ' + left.text + (expiring ? ' — продлите' : '');
    $('home-sub-tile').classList.toggle('amber', expiring);
    badge.textContent = expiring ? 'истекает' : 'активна';
    badge.classList.toggle('warn', expiring);
    if (perm) setFigure('∞', 'бессрочно'); else setFigure(left.num, left.unit);
    $('a-until').textContent = perm ? 'Продлевать не нужно' : 'Действует до ' + until;
  } else {
    const had = !!me.has_sub;
    setPill(had ? 'ЗАКОНЧИЛАСЬ' : 'НЕТ ПОДПИСКИ', 'warn');
    $('home-sub-t').textContent = had ? 'Подписка закончилась' : 'Подписки пока нет';
    $('home-sub-s').textContent = had ? 'Продлите — VPN заработает сразу' : 'Первый месяц 150 ₽ с промокодом ' + PROMO_CODE;
    $('home-sub-tile').classList.add('amber');
    badge.textContent = had ? 'закончилась' : 'нет подписки';
    badge.classList.add('warn');
    setFigure('—');
    $('a-until').textContent = had ? 'Продлите подписку ниже' : 'Выберите тариф ниже';
  }
  $('a-bar').style.width = Math.min(100, days * 100 / 30) + '%';

  const lbl = $('plans-lbl');
  lbl.textContent = me.has_sub ? 'Продлить подписку' : 'Оформить подписку';
  // Nothing to buy for a lifetime subscription.
  lbl.classList.toggle('hide', perm);
  $('acc-slot').classList.toggle('hide', perm);

  $('a-who').textContent = me.app_account ? 'Аккаунт приложения'
    : me.username ? '@' + me.username : (me.name == null ? '' : String(me.name));
  $('code-hint').textContent = me.app_account ? 'Сохраните: нужен для входа без Telegram'
    : 'Вход на другом телефоне · нажмите, чтобы скопировать';
}

// The plan's label from the current list, or its id when no plan has it.
function planLabel(id) {
  const hit = PLANS.find(p => p && p.id === id);
  return hit && hit.label != null ? String(hit.label) : String(id == null ? '' : id);
}

function svgIcon(name) {
  const ic = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
  ic.setAttribute('data-ic', name);
  return ic;
}

function iconTile(name) {
  const t = mk('div', 'tile');
  t.append(svgIcon(name));
  return t;
}

// "05.03.2026" for a date the page's parser takes; '' for one it cannot read.
function shortDate(v, opts) {
  const d = new Date(v);
  return isNaN(d.getTime()) ? '' : d.toLocaleDateString('ru-RU', opts);
}

// Computers get a screen, everything else (phones, tablets, what we cannot tell) a phone.
// The desktop programs send "Windows PC" / "Linux PC" and their system's name.
const DESKTOP_DEVICE = /\bPC\b|windows|linux|mac ?os|os x|ubuntu|debian|fedora|chrome ?os/i;
function deviceIcon(d) {
  const said = String(d.model == null ? '' : d.model) + ' ' + String(d.platform == null ? '' : d.platform);
  return DESKTOP_DEVICE.test(said) ? 'desktop' : 'phone';
}

function paintDevices(r) {
  const devs = Array.isArray(r.devices) ? r.devices : [];
  $('devs-lbl').textContent = 'Устройства · ' + devs.length + ' из ' + (r.device_limit == null ? '' : r.device_limit);
  const box = $('devs');
  box.textContent = '';
  if (!devs.length) { box.append(mk('div', 'note', 'Устройства появятся после первого подключения')); return; }
  for (const d of devs) {
    if (!d) continue;
    const row = mk('div', 'row');
    const added = d.added ? shortDate(d.added) : '';
    const sub = (d.platform == null ? '' : String(d.platform)) + (added ? ' · с ' + added : '');
    row.append(iconTile(deviceIcon(d)), optText(d.model == null ? '' : String(d.model), sub));
    if (d.this) {
      row.append(mk('span', 'acc', 'ЭТО УСТРОЙСТВО'));
    } else {
      const b = mk('button', 'btn btn-glass btn-sm', 'Отвязать');
      const hwid = d.hwid;
      b.addEventListener('click', () => unlink(hwid));
      row.append(b);
    }
    box.append(row);
  }
  paintIcons(box);
}

function paintHistory(r) {
  const paid = (Array.isArray(r.payments) ? r.payments : []).filter(p => p && p.status === 'paid').slice(0, 10);
  const box = $('history');
  box.textContent = '';
  if (!paid.length) { box.append(mk('div', 'note', 'Оплат пока нет')); return; }
  for (const p of paid) {
    const row = mk('div', 'row');
    const at = p.paid_at || p.at;
    const when = at ? shortDate(Number(at) * 1000, { day: '2-digit', month: '2-digit', year: 'numeric' }) : '';
    const amount = String(p.amount == null ? '' : p.amount).split('.')[0];
    row.append(iconTile('receipt'), optText(planLabel(p.plan), when), mk('b', '', '✅ ' + amount + ' ₽'));
    box.append(row);
  }
  paintIcons(box);
}

// Answers may arrive out of order: an older one never paints over a newer one.
let accountSeq = 0, accountShown = 0;

// Repaints what is known, then loads the account's code, plans, devices and payments.
async function loadAccount() {
  paintMe();
  renderPlans();
  const seq = ++accountSeq;
  let r;
  try {
    r = await api('/account');
  } catch (e) {
    if (e.code !== 401) toast(e.message);  // a 401 has signed out already
    return;
  }
  if (seq < accountShown) return;
  accountShown = seq;
  if (Array.isArray(r.plans) && r.plans.length) {
    PLANS = r.plans.slice();
    renderPlans();
  }
  $('a-code').textContent = r.code ? String(r.code) : '—';
  paintDevices(r);
  paintHistory(r);
}

async function unlink(hwid) {
  if (!confirm('Отвязать это устройство? На нём VPN перестанет работать, место освободится.')) return;
  try {
    await api('/devices/delete', { hwid });
  } catch (e) {
    toast(e.message);
    return;
  }
  toast('Устройство отвязано');
  loadAccount();
}

function copyCode() {
  const code = $('a-code').textContent;
  if (!code || code === '—') return;
  if (window.Vpn && typeof window.Vpn.copy === 'function') {
    window.Vpn.copy(code);
    toast('Код скопирован');
    return;
  }
  if (navigator.clipboard && navigator.clipboard.writeText) {
    navigator.clipboard.writeText(code).then(() => toast('Код скопирован'), () => {});
  }
}

// Appearance: "light", "dark" or "auto" (follows the system); absent means dark.
function themePref() { return localStorage.getItem('theme') || 'dark'; }

function applyTheme() {
  const t = themePref();
  const dark = window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches;
  const light = t === 'light' || (t === 'auto' && !dark);
  document.documentElement.classList.toggle('light', light);
  for (const b of document.querySelectorAll('#theme-seg [data-theme]')) b.classList.toggle('on', b.getAttribute('data-theme') === t);
  if (window.Vpn && typeof window.Vpn.setTheme === 'function') {
    try { window.Vpn.setTheme(light ? 'light' : 'dark'); } catch (e) { /* cosmetic only */ }
  }
  if (window.bgRedraw) window.bgRedraw();
}

function setTheme(t) {
  localStorage.setItem('theme', t);
  applyTheme();
}

// Tactile feedback: off only when stored "0".
function hapticOn() { return localStorage.getItem('haptic') !== '0'; }

function haptic(ms) {
  if (!hapticOn()) return;
  const d = ms || 12;
  try {
    if (window.Vpn && typeof window.Vpn.vibrate === 'function') window.Vpn.vibrate(d);
    else if (navigator.vibrate) navigator.vibrate(d);
  } catch (e) { /* no vibration here */ }
}

function paintHaptic() { $('hap-sw').classList.toggle('on', hapticOn()); }

function toggleHaptic() {
  localStorage.setItem('haptic', hapticOn() ? '0' : '1');
  paintHaptic();
  haptic();
}

function onTapFeedback(e) {
  const t = e.target;
  if (t && t.closest && t.closest('button, .tab, .opt, .row')) haptic();
}

// ==== Routing mode ==========================================================
// The mode screen and the routing preference live here.

const MODES = [
  { id: 'all', name: 'Весь трафик', tag: '', desc: 'Все сайты и приложения — через VPN. Максимум защиты.' },
  { id: 'smart', name: 'Умный режим', tag: 'СОВЕТУЕМ', desc: 'Российские сайты и банки — напрямую и быстро, зарубежные — через VPN.' },
  { id: 'sites', name: 'По сайтам', tag: '', desc: 'Через VPN — только выбранные сервисы. Всё остальное — напрямую.' },
];

const domains = (...xs) => xs.map(x => 'domain:' + x);

// Sites that go direct in smart mode: the national zones plus the big national services
// that live outside them.
const RU_DIRECT = {
  domain: domains(
    'ru', 'su', 'xn--p1ai',
    'yandex.net', 'yandex.com', 'yastatic.net', 'ya.cc',
    'vk.com', 'vk.me', 'userapi.com', 'vkuser.net', 'vk-cdn.net', 'mycdn.me', 'ok.ru', 'mail.ru',
    'dzen.ru', 'rutube.ru', 'kinopoisk.ru', 'avito.st', 'wbbasket.ru', 'ozon.ru', 'ozone.ru',
    'max.ru', '2gis.com', 'sberbank.ru', 'tbank.ru', 'gosuslugi.ru'),
  ip: [],
};

const SITE_GROUPS = [
  { id: 'cf', name: 'Cloudflare', desc: 'Большинство неработающих сайтов', domain: [], ip: [
    '104.16.0.0/13', '104.24.0.0/14', '172.64.0.0/13', '162.158.0.0/15', '188.114.96.0/20',
    '141.101.64.0/18', '108.162.192.0/18', '190.93.240.0/20', '173.245.48.0/20', '103.21.244.0/22',
    '103.22.200.0/22', '103.31.4.0/22', '197.234.240.0/22', '198.41.128.0/17', '131.0.72.0/22'] },
  { id: 'yt', name: 'YouTube', desc: 'YouTube и сервисы Google', ip: [], domain: domains(
    'youtube.com', 'youtu.be', 'googlevideo.com', 'ytimg.com', 'ggpht.com', 'youtube-nocookie.com',
    'youtubei.googleapis.com', 'google.com', 'googleapis.com', 'gstatic.com', 'googleusercontent.com') },
  { id: 'tt', name: 'TikTok', desc: 'Короткие видео', ip: [], domain: domains(
    'tiktok.com', 'tiktokv.com', 'tiktokcdn.com', 'tiktokcdn-us.com', 'byteoversea.com', 'ibytedtos.com', 'musical.ly') },
  { id: 'ig', name: 'Instagram', desc: 'Instagram, Facebook, Threads', ip: [], domain: domains(
    'instagram.com', 'cdninstagram.com', 'facebook.com', 'fbcdn.net', 'fb.com', 'facebook.net', 'threads.net', 'messenger.com') },
  { id: 'wa', name: 'WhatsApp', desc: 'Звонки и сообщения', ip: [], domain: domains('whatsapp.com', 'whatsapp.net', 'wa.me') },
  { id: 'tg', name: 'Telegram', desc: 'Каналы, звонки, медиа', domain: domains(
    'telegram.org', 't.me', 'telegram.me', 'telesco.pe', 'tdesktop.com', 'cdn-telegram.org'), ip: [
    '91.108.4.0/22', '91.108.8.0/22', '91.108.12.0/22', '91.108.16.0/22', '91.108.20.0/22',
    '91.108.56.0/22', '149.154.160.0/20', '95.161.64.0/20', '185.76.151.0/24'] },
  { id: 'dc', name: 'Discord', desc: 'Голос и сообщества', ip: [], domain: domains(
    'discord.com', 'discord.gg', 'discordapp.com', 'discordapp.net', 'discord.media') },
  { id: 'x', name: 'X (Twitter)', desc: 'Лента и новости', ip: [], domain: domains('x.com', 'twitter.com', 'twimg.com', 't.co') },
  { id: 'ai', name: 'ChatGPT и Claude', desc: 'Нейросети', ip: [], domain: domains(
    'openai.com', 'chatgpt.com', 'oaiusercontent.com', 'anthropic.com', 'claude.ai', 'claude.com') },
];

const SITE_EXAMPLE = 'netflix.com';

function routeMode() { return localStorage.getItem('route_mode') || 'all'; }

// Stored lists are read leniently: a damaged value counts as empty instead of breaking the page.
function storedList(key) {
  try {
    const v = JSON.parse(localStorage.getItem(key));
    return Array.isArray(v) ? v.filter(x => typeof x === 'string') : [];
  } catch (e) { return []; }
}
function routeOff() { return storedList('route_off'); }
function routeCustom() { return storedList('route_custom'); }

function routing() {
  const mode = routeMode();
  if (mode === 'smart') {
    return {
      mode: 'smart',
      direct: { domain: RU_DIRECT.domain.slice(), ip: RU_DIRECT.ip.slice() },
      proxy: { domain: SITE_GROUPS.flatMap(g => g.domain), ip: SITE_GROUPS.flatMap(g => g.ip) },
    };
  }
  if (mode === 'sites') {
    const off = routeOff();
    const on = SITE_GROUPS.filter(g => !off.includes(g.id));
    return {
      mode: 'sites',
      proxy: {
        domain: on.flatMap(g => g.domain).concat(routeCustom().map(x => 'domain:' + x)),
        ip: on.flatMap(g => g.ip),
      },
    };
  }
  return { mode: 'all' };
}

// Returns the bare domain, or '' when the text is not a Latin domain name.
function normSite(text) {
  let v = String(text ?? '').trim().toLowerCase();
  if (v.startsWith('http://')) v = v.slice(7);
  else if (v.startsWith('https://')) v = v.slice(8);
  if (v.startsWith('www.')) v = v.slice(4);
  v = v.split(/[/?#:]/)[0];
  return /^[a-z0-9-]+(\.[a-z0-9-]+)+$/.test(v) ? v : '';
}

function curMode() { return MODES.find(m => m.id === routeMode()) || MODES[0]; }

// A line of an option list: name and small text, built as text nodes.
function optText(title, sub) {
  const box = mk('div', 'grow');
  const t = mk('div', 't', title);
  box.append(t, mk('div', 's', sub));
  return box;
}

function mk(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function paintMode() {
  const m = curMode();
  const off = routeOff(), own = routeCustom();
  $('mode-name').textContent = 'Режим: ' + m.name.toLowerCase();
  // Ids that name no group (a damaged store) switch nothing off, so they are not counted.
  const offCount = SITE_GROUPS.filter(g => off.includes(g.id)).length;
  $('mode-sub').textContent = m.id === 'sites'
    ? 'Через VPN: ' + countText(SITE_GROUPS.length - offCount + own.length, 'сервис', 'сервиса', 'сервисов') + ', остальное напрямую'
    : m.desc;
  if (view !== 'mode') return;

  const list = $('mode-list'), refocusMode = focusAt(list);
  list.textContent = '';
  for (const x of MODES) {
    const row = mk('div', 'opt' + (x.id === m.id ? ' on' : ''));
    const ic = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
    ic.setAttribute('data-ic', x.id === m.id ? 'check' : 'globe');
    const txt = optText(x.name, x.desc);
    if (x.tag) txt.firstChild.append(mk('span', 'mode-tag', x.tag));
    row.append(ic, txt);
    pressable(row).addEventListener('click', () => setMode(x.id));
    list.append(row);
  }

  $('sites-box').classList.toggle('hide', m.id !== 'sites');
  const groups = $('sites-list'), refocusSite = focusAt(groups);
  groups.textContent = '';
  for (const g of SITE_GROUPS) {
    const row = mk('div', 'opt');
    row.append(optText(g.name, g.desc), mk('div', 'sw' + (off.includes(g.id) ? '' : ' on')));
    pressable(row).addEventListener('click', () => toggleSite(g.id));
    groups.append(row);
  }
  refocusMode();
  refocusSite();

  const custom = $('custom-list');
  custom.textContent = '';
  for (const site of own) {
    const row = mk('div', 'opt');
    const del = mk('button', 'btn btn-glass btn-sm', 'Убрать');
    del.addEventListener('click', () => delSite(site));
    row.append(optText(site, 'свой сайт'), del);
    custom.append(row);
  }

  $('mode-note').textContent = vpnState().state === 'ON'
    ? 'Изменения применяются сразу — VPN переподключится на секунду.'
    : 'Режим заработает после включения VPN на «Главной».';
  paintIcons($('s-mode'));
}

function setMode(id) {
  localStorage.setItem('route_mode', id);
  routeChanged();
}

function toggleSite(id) {
  const off = routeOff();
  const i = off.indexOf(id);
  if (i >= 0) off.splice(i, 1); else off.push(id);
  localStorage.setItem('route_off', JSON.stringify(off));
  routeChanged();
}

function addSite() {
  const input = $('site-in');
  const site = normSite(input.value);
  if (!site) { toast('Введите адрес сайта, например ' + SITE_EXAMPLE); return; }
  const own = routeCustom();
  if (!own.includes(site)) own.push(site);
  localStorage.setItem('route_custom', JSON.stringify(own.slice(0, 50)));
  input.value = '';
  routeChanged();
}

function delSite(site) {
  localStorage.setItem('route_custom', JSON.stringify(routeCustom().filter(x => x !== site)));
  routeChanged();
}

function routeChanged() {
  paintMode();
  if (vpnState().state === 'ON') connect();
}

// ==== Start =================================================================

function start() {
  paintIcons();
  startBg();
  sleepWhenHidden();
  for (const el of document.querySelectorAll('.promo-word')) el.textContent = PROMO_CODE;

  servers = readServers();

  if (window.matchMedia) {
    const mq = window.matchMedia('(prefers-color-scheme: dark)');
    if (mq.addEventListener) mq.addEventListener('change', applyTheme);
  }
  document.addEventListener('click', onTapFeedback, true);
  document.addEventListener('keydown', onPressKey);
  setInterval(pollState, 1000);
  document.addEventListener('visibilitychange', () => { if (!document.hidden) { pollState(); onVisible(); } });

  $('ver').textContent = 'VELKORA VPN ' + (window.Vpn ? window.Vpn.version() : 'web');

  paintServer();
  paintMode();
  applyTheme();
  paintHaptic();
  paintAutoconnect();

  readUnwritableFolder();
  paintDataWarn();
  firstScreen();
  connectAtStart();
}

$('sheet').addEventListener('click', e => { if (e.target === e.currentTarget) closeSheet(); });
start();
