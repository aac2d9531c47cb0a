'use strict';
// What scripts/run gives a newcomer, end to end: the development service handing out the
// local VPN servers (one of each kind, as the development backend makes them), the real
// program with their root trusted. Signing in with the demo code and pressing the power
// button in "Авто" carries traffic through the tunnel.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const s = require('./stack.js');
const { launchBrowser, openPage } = require('./harness.js');

let servers, svc, app;

before(async () => {
  servers = await s.startServers();
  svc = await s.startService(servers.entries);
  app = await s.startApp({ env: servers.env });
});
after(async () => {
  if (app) await app.close();
  if (svc) await svc.stop();
  if (servers) await servers.stop();
});

test('sign in with the demo code and owner password, connect in "Авто" through the local servers, disconnect', async () => {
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
    assert.equal((await page.evaluate(() => vpnState())).label, '⚡ Авто — лучший сервер');
    const url = servers.siteUrl('velkora-check.invalid');
    assert.match(await s.viaProxy(url), /^tunnel (tcp|xhttp|hysteria2)$/);

    await page.click('#power');
    await page.waitForFunction(() => document.getElementById('status').textContent === 'Не защищено', null, { timeout: 10000 });
    assert.match(await s.viaProxy(url), /^error /);
    assert.deepEqual(errors, []);
  } finally {
    await ctx.close();
  }
});
