'use strict';
// The real program with the service out of reach (nothing listens on its port, so each
// relayed call is refused): the page hears "no answer", not an error of the service.
// A service that is up and answers 502 itself is shown as that answer.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { startProgram, launchBrowser, openPage } = require('./harness.js');

const NO_ANSWER = 'Нет связи с сервером. Проверьте интернет';
const LIST = [{ id: 'de-1', name: 'Германия', kind: 'tcp', outbound: { protocol: 'vless' } }];

let app, ctx;

before(async () => {
  app = await startProgram();
  ctx = await launchBrowser();
});
after(async () => {
  await ctx?.close();
  await app?.stop();
});

// A page with `storage` seeded before its script runs; the bridge's connect calls are
// answered here and recorded, so no engine starts.
async function pageWith(storage = {}) {
  const errors = [];
  const page = await ctx.newPage();
  page.on('pageerror', e => errors.push(e.message));
  const sent = [];
  await page.route('**/bridge/connectEx', route => {
    sent.push(JSON.parse(route.request().postData()));
    route.fulfill({ status: 200, body: '' });
  });
  await page.addInitScript(s => {
    if (sessionStorage.getItem('seeded')) return;
    sessionStorage.setItem('seeded', '1');
    localStorage.clear();
    for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
  }, storage);
  await page.goto(app.url);
  await page.waitForFunction(() => typeof view === 'string' && document.querySelector('.screen.active'));
  return { page, sent, errors };
}

const text = (page, sel) => page.evaluate(s => document.querySelector(s).textContent, sel);

test('"Попробовать бесплатно" with the service out of reach says there is no connection and signs nobody in', async () => {
  const { page, errors } = await pageWith();
  assert.equal(await page.evaluate(() => view), 'pay');
  const err = await page.evaluate(() => api('/me').then(() => null, e => ({ message: e.message, code: e.code, data: 'data' in e })));
  assert.deepEqual(err, { message: NO_ANSWER, code: 0, data: false });
  await page.click('#trial-pay button');
  await page.waitForFunction(m => document.getElementById('toast').classList.contains('show') &&
    document.getElementById('toast').textContent === m, NO_ANSWER);
  assert.equal(await page.evaluate(() => [view, localStorage.getItem('token')].join()), 'pay,');
  assert.deepEqual(errors, []);
  await page.close();
});

test('signed in, never loaded: "/me" reads "Нет связи с сервером"; "/config" falls back to the kept list, or says so without one', async () => {
  const kept = await pageWith({ token: 'tok-offline', servers: JSON.stringify(LIST), server: 'de-1' });
  const { page, sent } = kept;
  assert.equal(await page.evaluate(() => view), 'home');
  await page.waitForFunction(() => document.getElementById('home-sub-t').textContent === 'Нет связи с сервером');
  await page.click('#power');
  await page.waitForFunction(() => !connecting);
  assert.equal(sent.length, 1, 'the kept list went to the program');
  assert.deepEqual(JSON.parse(sent[0][0]), LIST);
  assert.equal(sent[0][1], 'de-1');
  assert.equal(await page.evaluate(() => localStorage.getItem('token')), 'tok-offline', 'no answer signs nobody out');
  assert.deepEqual(kept.errors, []);
  await page.close();

  const bare = await pageWith({ token: 'tok-offline' });
  await bare.page.click('#power');
  await bare.page.waitForFunction(m => document.getElementById('status').textContent === m, NO_ANSWER);
  assert.ok(await bare.page.evaluate(() => document.getElementById('status').classList.contains('err')));
  assert.equal(bare.sent.length, 0);
  assert.equal(await text(bare.page, '#home-sub-t'), 'Нет связи с сервером');
  assert.deepEqual(bare.errors, []);
  await bare.page.close();
});

test('a service that is up and answers 502 itself is shown as its answer, "Ошибка 502"', async () => {
  const service = http.createServer((req, res) => { req.resume(); res.writeHead(502); res.end(); });
  await new Promise(r => service.listen(47400, '127.0.0.1', r));
  try {
    const { page, errors } = await pageWith();
    const err = await page.evaluate(() => api('/me').then(() => null, e => [e.message, e.code]));
    assert.deepEqual(err, ['Ошибка 502', 502]);
    await page.click('#trial-pay button');
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'Ошибка 502');
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    await new Promise(r => service.close(r));
  }
});

test('a token that the page\'s storage does not keep signs nobody in: said, no account shown, no fall back', async () => {
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', e => errors.push(e.message));
  // Storage that takes writes and keeps nothing, as a window profile that cannot be written may.
  await page.addInitScript(() => {
    const set = Storage.prototype.setItem;
    Storage.prototype.setItem = function (k, v) { if (k !== 'token') set.call(this, k, v); };
  });
  const calls = [];
  await page.route('**/api/app/**', route => {
    const p = new URL(route.request().url()).pathname;
    calls.push(p);
    route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ token: 'tok-lost' }) });
  });
  await page.goto(app.url);
  await page.waitForFunction(() => view === 'pay');
  const WHY = 'Вход невозможен: окно программы не сохраняет данные';
  for (const [how, run] of [
    ['code', async () => { await page.evaluate(() => codeSheet()); await page.fill('#code-in', 'vl-a1'); await page.click('#code-go'); }],
    ['trial', () => page.click('#trial-pay button')],
  ]) {
    calls.length = 0;
    await run();
    await page.waitForFunction(w => document.getElementById('toast').textContent === w, WHY);
    await page.evaluate(() => { document.getElementById('toast').textContent = ''; closeSheet(); });
    assert.deepEqual(calls, [how === 'code' ? '/api/app/login/code' : '/api/app/register'], how);
    assert.equal(await page.evaluate(() => [view, String(localStorage.getItem('token')), String(me)].join()), 'pay,null,null', how);
  }
  assert.deepEqual(errors, []);
  await page.close();
});
