'use strict';
// A minimal DevTools-protocol client over the browser's debugging pipe (fds 3 and 4,
// messages ended by NUL). The page benchmark drives chromium through it rather than
// through the test driver, which keeps every page it attaches to counted as visible.
const { spawn } = require('node:child_process');
const path = require('node:path');
const { tempDir } = require('../../tests/ui/harness.js');

// `extraArgs` may hold "--enable-gpu" for the browser's GPU path (then "--disable-gpu" is left out).
function launch({ width = 410, height = 840, extraArgs = [] } = {}) {
  const home = tempDir('bench-browser');
  const env = { ...process.env };
  for (const v of ['XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_DATA_HOME']) env[v] = path.join(home, v.toLowerCase());
  const args = ['--headless', '--no-sandbox', ...(extraArgs.includes('--enable-gpu') ? [] : ['--disable-gpu']), '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-default-browser-check',
    `--user-data-dir=${path.join(home, 'profile')}`, `--window-size=${width},${height}`, '--remote-debugging-pipe',
    ...extraArgs, 'about:blank'];
  const child = spawn('/usr/bin/chromium', args, { env, stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'] });
  const out = child.stdio[3], inp = child.stdio[4];
  let id = 0, buf = Buffer.alloc(0);
  const waiting = new Map(), listeners = [];
  inp.on('data', d => {
    buf = Buffer.concat([buf, d]);
    for (let at; (at = buf.indexOf(0)) >= 0;) {
      const msg = JSON.parse(buf.subarray(0, at).toString('utf8'));
      buf = buf.subarray(at + 1);
      if (msg.id !== undefined && waiting.has(msg.id)) {
        const { resolve, reject } = waiting.get(msg.id);
        waiting.delete(msg.id);
        if (msg.error) reject(new Error(`${msg.error.message} (${msg.error.code})`)); else resolve(msg.result);
      } else listeners.forEach(f => f(msg));
    }
  });
  const send = (method, params = {}, sessionId) => new Promise((resolve, reject) => {
    const m = { id: ++id, method, params };
    if (sessionId) m.sessionId = sessionId;
    waiting.set(m.id, { resolve, reject });
    out.write(JSON.stringify(m) + '\0');
  });
  const on = f => listeners.push(f);
  const close = async () => {
    const gone = new Promise(r => child.once('exit', r));
    send('Browser.close').catch(() => {});
    const t = setTimeout(() => child.kill('SIGKILL'), 5000);
    await gone;
    clearTimeout(t);
  };
  // One page in its own session: evaluate returns the value of an expression.
  const page = async (url, { init = [], setup = null, width = 410, height = 840 } = {}) => {
    const { targetInfos } = await send('Target.getTargets');
    const first = targetInfos.find(t => t.type === 'page');
    const { targetId } = first || await send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
    const s = (m, p) => send(m, p, sessionId);
    const onEvent = (name, f) => on(m => { if (m.sessionId === sessionId && m.method === name) f(m.params); });
    await s('Page.enable');
    await s('Emulation.setDeviceMetricsOverride', { width, height, deviceScaleFactor: 1, mobile: false });
    if (setup) await setup({ send: s, onEvent });
    for (const source of init) await s('Page.addScriptToEvaluateOnNewDocument', { source });
    const loaded = new Promise(r => on(m => { if (m.sessionId === sessionId && m.method === 'Page.loadEventFired') r(); }));
    await s('Page.navigate', { url });
    await loaded;
    const evaluate = async expr => {
      const r = await s('Runtime.evaluate', { expression: expr, awaitPromise: true, returnByValue: true });
      if (r.exceptionDetails) throw new Error(r.exceptionDetails.exception?.description || r.exceptionDetails.text);
      return r.result.value;
    };
    return { targetId, sessionId, send: s, onEvent, evaluate, close: () => send('Target.closeTarget', { targetId }) };
  };
  return { child, send, on, page, close };
}

module.exports = { launch };
