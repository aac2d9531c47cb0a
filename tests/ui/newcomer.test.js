'use strict';
// What scripts/run gives a newcomer, end to end: the development service's server
// list, a local VPN server engine on the ports that list names, the real program.
// Signing in and pressing the power button carries traffic through the tunnel.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { spawn } = require('node:child_process');
const s = require('./stack.js');
const { ROOT, launchBrowser, openPage, tempDir } = require('./harness.js');

const SITE_PORT = 47470;
let svc, engine, site, app, dir;

before(async () => {
  dir = tempDir('newcomer');
  // The repository's server engine, except that whatever leaves it lands on this
  // machine (same port): a made-up name then answers only through the tunnel.
  const cfg = JSON.parse(fs.readFileSync(path.join(ROOT, 'tools/devservice/vpn-server.json'), 'utf8'));
  for (const o of cfg.outbounds) if (o.protocol === 'freedom') o.settings = { redirect: '127.0.0.1:0' };
  fs.writeFileSync(path.join(dir, 'server.json'), JSON.stringify(cfg));
  engine = spawn('v2ray', ['-config', path.join(dir, 'server.json')], { stdio: 'ignore' });
  site = http.createServer((req, res) => res.end('tunnel ok ' + req.headers.host));
  await new Promise(r => site.listen(SITE_PORT, '127.0.0.1', r));
  svc = await s.startService();
  app = await s.startApp();
});
after(async () => {
  if (app) await app.close();
  if (svc) await svc.stop();
  await s.stopChild(engine);
  if (site) site.close();
});

// A plain HTTP request through the program's HTTP inbound.
function viaProxy(host) {
  return new Promise(resolve => {
    const req = http.request({ host: '127.0.0.1', port: 10809, path: `http://${host}/`, headers: { Host: host } }, res => {
      let body = '';
      res.on('data', d => { body += d; });
      res.on('end', () => resolve(res.statusCode + ' ' + body));
    });
    req.on('error', e => resolve('error ' + e.code));
    req.setTimeout(5000, () => req.destroy());
    req.end();
  });
}

test('sign in with the demo code and owner password, connect through the local server engine, disconnect', async () => {
  const demo = (await s.service('GET', '/dev/accounts')).json.accounts.find(a => a.username === 'demo');
  const ctx = await launchBrowser();
  try {
    const errors = [];
    const page = await openPage(ctx, app.url, { errors });
    await page.evaluate(() => codeSheet());
    await page.fill('#code-in', demo.code);
    await page.click('#code-go');
    await page.waitForSelector('#pw-in');
    await page.fill('#pw-in', '1234');
    await page.click('#pw-ok');
    await page.waitForFunction(() => view === 'home');

    await page.click('#power');
    await page.waitForFunction(() => document.getElementById('status').textContent === 'Подключено · защищено',
      null, { timeout: 20000 });
    const host = `velkora-check.invalid:${SITE_PORT}`;
    assert.equal(await viaProxy(host), '200 tunnel ok ' + host);

    await page.click('#power');
    await page.waitForFunction(() => document.getElementById('status').textContent === 'Не защищено', null, { timeout: 10000 });
    assert.match(await viaProxy(host), /^error /);
    assert.deepEqual(errors, []);
  } finally {
    await ctx.close();
  }
});
