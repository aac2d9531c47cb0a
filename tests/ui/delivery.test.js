'use strict';
// The page as the program delivers it to a browser.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startProgram, launchBrowser, openPage, withKey } = require('./harness.js');

let app, ctx;
before(async () => { app = await startProgram(); ctx = await launchBrowser(); });
after(async () => { await ctx?.close(); await app?.stop(); });

test('"/" and "/index.html" are the same page, not cached', async () => {
  const [a, b] = await Promise.all([fetch(app.url, { headers: withKey() }), fetch(app.url + 'index.html', { headers: withKey() })]);
  assert.equal(a.status, 200);
  assert.equal(a.headers.get('cache-control'), 'no-store');
  assert.equal(a.headers.get('content-type'), 'text/html; charset=utf-8');
  assert.equal(await a.text(), await b.text());
});

test('the bridge script runs before the page script, and the page calls the relay', async () => {
  const page = await openPage(ctx, app.url);
  const srcs = await page.evaluate(() => [...document.scripts].map(s => s.getAttribute('src')).filter(Boolean));
  assert.deepEqual(srcs, ['bridge.js', 'app.js']);
  assert.equal(await page.evaluate(() => typeof window.Vpn.state), 'function');
  assert.equal(await page.evaluate(() => API), '/api/app');
  await page.close();
});
