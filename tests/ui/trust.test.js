'use strict';
// Only this user's own page drives the program, seen from a browser: the page needs
// the run's key, which a one-use ticket turns into a cookie and takes out of the
// address; other sites can neither frame the page nor reach the relay or the bridge.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { chromium } = require('playwright-core');
const harness = require('./harness.js');
const { startService, service } = require('./stack.js');

let svc, app;
before(async () => { svc = await startService(); app = await harness.startProgram(); });
after(async () => { await app?.stop(); await svc?.stop(); });

const NOTE = 'Откройте VELKORA VPN из её окна или значка в трее';

// A browser with no key at all: another browser of the user, or anyone else's.
async function bareBrowser() {
  const home = harness.tempDir('bare-browser');
  return chromium.launchPersistentContext(`${home}/profile`, {
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run'],
  });
}

// A page of another site: `host` is "localhost" (another site than 127.0.0.1) or
// "127.0.0.1" (the same site on another port, which is still not our origin).
async function otherSite(host, html) {
  const server = http.createServer((req, res) => { res.setHeader('Content-Type', 'text/html'); res.end(html); });
  await new Promise(r => server.listen(0, '127.0.0.1', r));
  return {
    url: `http://${host}:${server.address().port}/`,
    close: () => new Promise(r => { server.closeAllConnections(); server.close(r); }),
  };
}

test('without the key, "/" is a short note that says where to open the program', async () => {
  const ctx = await bareBrowser();
  try {
    const page = await ctx.newPage();
    for (const address of [app.url, app.url + 'index.html', `${app.url}?key=${'0'.repeat(64)}`]) {
      const res = await page.goto(address);
      assert.equal(res.status(), 403, address);
      assert.ok((await page.textContent('body')).includes(NOTE), address);
      assert.equal(await page.evaluate(() => typeof window.Vpn), 'undefined', 'no interface, no bridge');
    }
    // The relay and the bridge answer nothing without the key either.
    const answers = await page.evaluate(async () => Promise.all([
      fetch('/api/app/me').then(r => r.status),
      fetch('/bridge/state', { method: 'POST', body: '[]' }).then(r => r.status),
    ]));
    assert.deepEqual(answers, [403, 403]);
  } finally {
    await ctx.close();
  }
});

test('the one-use address leaves the ticket out of the address, and the page works after a reload', async () => {
  const ctx = await bareBrowser();
  try {
    const page = await ctx.newPage();
    const errors = [];
    page.on('pageerror', e => errors.push(e.message));
    const first = await page.goto(app.launch);
    assert.equal(first.status(), 200);
    assert.match(app.launch, /^http:\/\/127\.0\.0\.1:47321\/\?ticket=[0-9a-f]{32}$/);
    assert.ok(!app.launch.includes(app.key), 'the window is opened without the key');
    assert.equal(page.url(), app.url, 'the address no longer holds the ticket');
    assert.equal(first.request().redirectedFrom().url(), app.launch);
    // Spent: the same address in another browser is the note, with no cookie.
    const other = await bareBrowser();
    try {
      const again = await (await other.newPage()).goto(app.launch);
      assert.equal(again.status(), 403);
      assert.deepEqual(await other.cookies(app.url), []);
    } finally {
      await other.close();
    }
    const [cookie] = await ctx.cookies(app.url);
    assert.deepEqual([cookie.name, cookie.value, cookie.httpOnly, cookie.sameSite, cookie.path],
      ['velkora_key', app.key, true, 'Strict', '/']);
    assert.equal(await page.evaluate(() => document.cookie), '', 'the page script never sees the key');
    for (const round of ['first load', 'after a reload']) {
      if (round !== 'first load') await page.reload();
      await page.waitForFunction(() => typeof view === 'string' && document.querySelector('.screen.active'));
      assert.equal(JSON.parse(await page.evaluate(() => window.Vpn.state())).state, 'OFF', round);
      // Through the relay to the service, which wants a sign-in first.
      assert.equal(await page.evaluate(() => fetch('/api/app/me').then(r => r.status)), 401, round);
    }
    // Signed in after the reload: the relay carries the page's calls with the cookie.
    const demo = (await service('GET', '/dev/accounts')).json.accounts.find(a => a.username === 'demo');
    await page.evaluate(() => codeSheet());
    await page.fill('#code-in', demo.code);
    await page.click('#code-go');
    await page.waitForSelector('#pw-in');
    await page.fill('#pw-in', '1234');
    await page.click('#pw-ok');
    await page.waitForFunction(() => view === 'home');
    assert.deepEqual(errors, []);
  } finally {
    await ctx.close();
  }
});

test('another site can neither frame the page nor reach the relay, even where the browser holds the cookie', async () => {
  const ctx = await harness.launchBrowser();  // holds the key's cookie, as the user's browser would
  const sites = [];
  try {
    for (const host of ['localhost', '127.0.0.1']) {
      const site = await otherSite(host, `<!doctype html><body>
        <iframe id="page" src="${app.url}"></iframe>
        <iframe id="relay" src="${app.url}api/app/me"></iframe>
        <img src="${app.url}bridge/disconnect">
      </body>`);
      sites.push(site);
      const page = await ctx.newPage();
      const statuses = {};
      page.on('response', r => { if (r.url().startsWith(app.url)) statuses[new URL(r.url()).pathname] = r.status(); });
      await page.goto(site.url);
      await page.waitForLoadState('load');
      assert.equal(statuses['/'], 403, `${host}: the framed page`);
      assert.equal(statuses['/api/app/me'], 403, `${host}: the framed relay`);
      // The image's answer is kept from the page by the browser itself; the
      // program's log shows the command never ran.
      const log = fs.readFileSync(path.join(app.dir, 'data', 'VELKORA VPN', 'velkora.log'), 'utf8');
      assert.doesNotMatch(log, /disconnect requested/, `${host}: an image on the bridge`);
      // A link followed from that site: a navigation, which carries no Origin.
      const followed = page.waitForResponse(r => r.url() === `${app.url}api/app/me`);
      await page.evaluate(u => { location.href = u; }, `${app.url}api/app/me`);
      assert.equal((await followed).status(), 403, `${host}: a navigation from the site`);
    }
  } finally {
    await ctx.close();
    for (const s of sites) await s.close();
  }
});

test('pages and relayed replies carry the headers that keep them out of frames, unsniffed and uncached', async () => {
  const res = await fetch(app.url, { headers: harness.withKey() });
  assert.equal(res.status, 200);
  assert.equal(res.headers.get('content-security-policy'), "frame-ancestors 'none'");
  const relayed = await fetch(app.url + 'api/app/me', { headers: harness.withKey() });
  assert.equal(relayed.status, 401);
  assert.equal(relayed.headers.get('content-security-policy'), "sandbox; frame-ancestors 'none'");
  for (const r of [res, relayed]) {
    assert.equal(r.headers.get('x-frame-options'), 'DENY');
    assert.equal(r.headers.get('x-content-type-options'), 'nosniff');
    assert.equal(r.headers.get('referrer-policy'), 'same-origin');
    assert.equal(r.headers.get('cache-control'), 'no-store');
  }
  await service('POST', '/dev/reset');
});
