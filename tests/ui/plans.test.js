'use strict';
// Plans, promo code, trial and payment, in the browser, against the development
// service through the real program's relay; the payment page is used as a person would.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const s = require('./stack.js');

const stack = s.useStack();

const withPage = stack.withPage;

const viewIs = (page, v, timeout = 5000) => page.waitForFunction(x => view === x, v, { timeout });
const toastIs = (page, text, timeout = 5000) =>
  page.waitForFunction(t => document.getElementById('toast').textContent === t, text, { timeout });
const visible = (page, id) => page.evaluate(i => !document.getElementById(i).closest('.hide'), id);

// Requests that reach "/api/app" + `p` from now on.
function requests(page, p) {
  const seen = [];
  page.on('request', r => { if (new URL(r.url()).pathname === '/api/app' + p) seen.push(r); });
  return seen;
}

// What each card shows: label, price line, small line, badge, chosen.
function cards(page) {
  return page.$$eval('#plans .plan', els => els.map(c => ({
    label: c.querySelector('.pl-l').textContent,
    price: c.querySelector('.pl-p').textContent,
    old: c.querySelector('.pl-old') ? c.querySelector('.pl-old').textContent : null,
    small: c.querySelector('.pl-m').textContent,
    badge: c.querySelector('.disc') ? c.querySelector('.disc').textContent : null,
    on: c.classList.contains('on'),
    tickShown: getComputedStyle(c.querySelector('.tick')).display !== 'none',
  })));
}

// Accounts the app itself created (the service also keeps its demo account).
async function appAccounts() {
  return (await s.service('GET', '/dev/accounts')).json.accounts.filter(a => a.app_account);
}

// Starts a payment with the pay button; returns the order and the payment page link.
async function pay(page) {
  const answer = page.waitForResponse(r => r.url().endsWith('/api/app/pay'));
  await page.click('#pay-btn');
  const res = await answer;
  assert.equal(res.status(), 200, await res.text());
  const { order_id: order, pay_url: url } = await res.json();
  await toastIs(page, 'Открыл страницу оплаты');
  for (let i = 0; i < 50 && !stack.app.opened().includes(url); i++) await page.waitForTimeout(100);
  assert.ok(stack.app.opened().includes(url), 'the payment page was opened outside the page');
  return { order, url, body: JSON.parse(res.request().postData()) };
}

// The user on the service's payment page: "pay" or "cancel".
async function onPaymentPage(page, url, action) {
  const p = await page.context().newPage();
  await p.goto(url);
  await p.click(action === 'pay' ? '#pay' : '#cancel');
  const result = await p.textContent('#result');
  await p.close();
  return result;
}

test('plan cards: discounts, monthly prices, choosing a card; signed out the trial card shows', async () => {
  await withPage(async page => {
    await viewIs(page, 'pay');
    assert.equal(await page.evaluate(() => document.getElementById('buy').parentNode.id), 'pw-slot');
    assert.deepEqual(await cards(page), [
      { label: '1 месяц', price: '200₽', old: null, small: '200 ₽/мес', badge: null, on: true, tickShown: true },
      { label: '3 месяца', price: '570₽', old: null, small: '190 ₽/мес', badge: '−5%', on: false, tickShown: false },
      { label: '6 месяцев', price: '1 080₽', old: null, small: '180 ₽/мес', badge: '−10%', on: false, tickShown: false },
      { label: '12 месяцев', price: '2 040₽', old: null, small: '170 ₽/мес', badge: '−15%', on: false, tickShown: false },
    ]);
    assert.equal(await page.textContent('#pay-t'), 'Оплатить 200 ₽');
    await page.click('#plans .plan:nth-child(4)');
    const after = await cards(page);
    assert.deepEqual(after.map(c => c.on), [false, false, false, true]);
    assert.equal(after[3].tickShown, true);
    assert.equal(await page.textContent('#pay-t'), 'Оплатить 2 040 ₽');

    assert.equal(await visible(page, 'trial-pay'), true);
    assert.equal(await visible(page, 'trial-home'), false);

    // A service list without the chosen id: the first plan is chosen, and halves round up.
    const odd = await page.evaluate(() => {
      PLANS = [{ id: '3m', price: 510, days: 90, label: 'Три' }, { id: 'x', price: 99, days: 7, label: 'Неделя' }];
      renderPlans();
      return [plan, document.getElementById('pay-t').textContent,
        Array.from(document.querySelectorAll('#plans .disc')).map(e => e.textContent)];
    });
    assert.deepEqual(odd, ['3m', 'Оплатить 510 ₽', ['−15%', '−51%']]);
  });
});

test('promo code: empty field sends nothing, a refusal keeps the old promo, the offer marks its plan and goes to /pay only for it', async () => {
  await withPage(async page => {
    await viewIs(page, 'pay');
    const promos = requests(page, '/promo'), regs = requests(page, '/register');
    await page.click('#promo-open');
    assert.equal(await visible(page, 'promo-box'), true);
    assert.equal(await visible(page, 'promo-open'), false);
    await page.waitForFunction(() => document.activeElement === document.getElementById('promo-in'));

    await page.fill('#promo-in', '   ');
    await page.click('#promo-box button');
    await page.waitForTimeout(300);
    assert.equal(promos.length + regs.length, 0, 'an empty field sends nothing');

    // Sent as typed (the field only shows capitals); a first use registers an app account.
    await page.fill('#promo-in', ' start ');
    const sent = page.waitForRequest(r => r.url().includes('/api/app/promo'));
    await page.click('#promo-box button');
    assert.equal(new URL((await sent).url()).searchParams.get('code'), 'start');
    await toastIs(page, 'Промокод применён');
    assert.equal(regs.length, 1);
    assert.ok(await page.evaluate(() => localStorage.getItem('token')));
    assert.equal(await page.textContent('#promo-ok'), 'Промокод START · Первый месяц за 150 ₽ убрать');
    assert.equal(await visible(page, 'promo-box'), false);
    let c = await cards(page);
    assert.deepEqual(c[0], { label: '1 месяц', price: '200150₽', old: '200', small: 'по промокоду', badge: '−25%', on: true, tickShown: true });
    assert.equal(await page.textContent('#pay-t'), 'Оплатить 150 ₽');

    // A refused code: the service's words, and the promo and plan from before stay.
    await page.click('#plans .plan:nth-child(2)');
    await page.evaluate(() => togglePromo(true));
    await page.fill('#promo-in', 'NOPE<b>');
    await page.click('#promo-box button');
    await toastIs(page, 'Промокод «NOPE<b>» не найден');
    assert.equal(await page.evaluate(() => [promo.code, plan].join()), 'START,3m');

    // Another plan is chosen: its price is the ordinary one and the promo is not sent.
    c = await cards(page);
    assert.equal(c[0].badge, '−25%');
    assert.equal(c[0].tickShown, false);
    assert.equal(await page.textContent('#pay-t'), 'Оплатить 570 ₽');
    let p = await pay(page);
    assert.deepEqual(p.body, { plan: '3m' });

    await page.click('#plans .plan:nth-child(1)');
    p = await pay(page);
    assert.deepEqual(p.body, { plan: '1m', promo: 'START' });
    assert.match((await s.service('GET', '/dev/pay?order=' + p.order)).text, /<b id="amount">150 ₽<\/b>/);

    // "убрать": back to ordinary prices, the chosen plan stays.
    await page.click('#promo-ok button');
    assert.equal(await visible(page, 'promo-ok'), false);
    assert.equal(await visible(page, 'promo-open'), true);
    c = await cards(page);
    assert.equal(c[0].small, '200 ₽/мес');
    assert.equal(c[0].on, true);
    assert.equal(await page.textContent('#pay-t'), 'Оплатить 200 ₽');
  });
});

test('payment from the purchase screen: the watch sees "paid", goes home and asks to save the code', async () => {
  await withPage(async page => {
    await viewIs(page, 'pay');
    await page.click('#plans .plan:nth-child(2)');
    // The first check fails: it is asked again later, and the user sees nothing of it.
    let failed = 0;
    await page.route('**/api/app/pay/status*', route => {
      if (failed++) return route.continue();
      return route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"сбой проверки"}' });
    });
    const { order, url, body } = await pay(page);
    assert.deepEqual(body, { plan: '3m' });
    assert.equal(await page.evaluate(() => payOrder), order);
    const status = await page.waitForRequest(r => r.url().includes('/api/app/pay/status'), { timeout: 6000 });
    assert.equal(new URL(status.url()).searchParams.get('order_id'), order);
    for (let i = 0; i < 80 && failed < 2; i++) await page.waitForTimeout(100);
    assert.equal(failed, 2, 'asked again after the failure');
    assert.notEqual(await page.textContent('#toast'), 'сбой проверки');
    assert.equal(await onPaymentPage(page, url, 'pay'), 'Оплачено. Вернитесь в приложение.');

    await viewIs(page, 'home', 10000);
    await page.waitForSelector('#save-code');
    assert.equal(await page.textContent('#sheet-in h3'), '✅ Оплата получена');
    const acc = await appAccounts();
    assert.equal(acc.length, 1);
    assert.equal(await page.textContent('#save-code .code'), acc[0].code);
    assert.match(await page.textContent('#sheet-in'), /на новом устройстве или после переустановки/);
    assert.equal(await page.evaluate(() => [payOrder, me.active].join()), ',true');

    // The row copies the code through the bridge.
    const copy = page.waitForRequest(r => r.url().endsWith('/bridge/copy'));
    await page.click('#save-code');
    assert.deepEqual(JSON.parse((await copy).postData()), [acc[0].code]);
    await toastIs(page, 'Код скопирован');
  });
});

test('payment from the plans screen: the user stays, the account reloads; a newer payment ends the older watch; a cancel ends silently', async () => {
  await withPage(async page => {
    await viewIs(page, 'pay');
    await page.click('#trial-pay button');
    await viewIs(page, 'home');
    await page.evaluate(() => closeSheet());
    await page.evaluate(() => go('plans'));
    assert.equal(await page.evaluate(() => document.getElementById('buy').parentNode.id), 'acc-slot');

    const first = await pay(page);
    const second = await pay(page);
    assert.notEqual(first.order, second.order);
    const statuses = [];
    page.on('request', r => { if (r.url().includes('/api/app/pay/status')) statuses.push(new URL(r.url()).searchParams.get('order_id')); });
    await page.waitForTimeout(8500);
    assert.ok(statuses.length >= 2, 'the watch asks every four seconds');
    assert.ok(statuses.every(o => o === second.order), 'only the newest order is watched: ' + statuses);

    await page.evaluate(() => {
      window.__loads = 0;
      const load = loadAccount;
      loadAccount = function () { window.__loads++; return load.apply(this, arguments); };
    });
    assert.equal(await onPaymentPage(page, second.url, 'pay'), 'Оплачено. Вернитесь в приложение.');
    await toastIs(page, '✅ Оплата получена — подписка продлена', 6000);
    assert.equal(await page.evaluate(() => view), 'plans');
    assert.equal(await page.evaluate(() => sheetOpen()), false);
    assert.equal(await page.evaluate(() => window.__loads), 1, 'the account reloads');

    // A cancelled payment: the watch ends without a word.
    const third = await pay(page);
    assert.equal(await onPaymentPage(page, third.url, 'cancel'), 'Платёж отменён.');
    await page.waitForFunction(() => payOrder === null, null, { timeout: 6000 });
    const after = statuses.length;
    await page.waitForTimeout(4500);
    assert.equal(statuses.length, after, 'no more checks after the cancel');
    assert.equal(await page.evaluate(() => view), 'plans');
  });
});

test('registration refused: payment, promo and trial stop there, open the code sheet and free their button', async () => {
  await withPage(async page => {
    await viewIs(page, 'pay');
    await page.route('**/api/app/register', route => route.fulfill({ status: 409, contentType: 'application/json',
      body: JSON.stringify({ error: 'войдите по коду', needCode: true }) }));
    const later = ['/pay', '/promo', '/trial'].map(p => requests(page, p));
    await page.click('#promo-open');
    await page.fill('#promo-in', 'START');
    for (const sel of ['#pay-btn', '#promo-box button', '#trial-pay button']) {
      await page.evaluate(() => closeSheet());
      await page.click(sel);
      await toastIs(page, 'войдите по коду');
      await page.waitForSelector('#code-in');
      assert.equal(await page.isDisabled(sel), false, sel);
    }
    assert.deepEqual(later.map(r => r.length), [0, 0, 0]);
    assert.equal(await page.evaluate(() => [localStorage.getItem('token'), promo, view].join()), ',,pay');
  });
});

test('a payment watched across a sign-out does not pull the user back to the purchase screen', async () => {
  await withPage(async page => {
    await viewIs(page, 'pay');
    const { order } = await pay(page);
    const statuses = requests(page, '/pay/status');
    await page.evaluate(() => { onLoggedOut(); go('login'); });
    await page.waitForTimeout(9000);
    assert.equal(await page.evaluate(() => view), 'login');
    assert.equal(statuses.length, 0, 'nothing is asked without a token');
    assert.equal(await page.evaluate(() => payOrder), order, 'sign-out keeps the watched order');
  });
});

test('a payment never completed: after 30 minutes the watch stops asking, without a word', async () => {
  await withPage(async page => {
    await viewIs(page, 'pay');
    await page.clock.install();
    const { order } = await pay(page);
    await page.clock.fastForward(25 * 60000);
    await page.waitForRequest(r => r.url().includes('/api/app/pay/status'), { timeout: 6000 });  // still watching
    await page.clock.fastForward(5 * 60000 + 1000);
    const statuses = requests(page, '/pay/status');
    await page.waitForTimeout(6000);
    assert.ok(statuses.length <= 1, 'at most the check already due: ' + statuses.length);
    const before = statuses.length;
    await page.clock.fastForward(60000);
    await page.waitForTimeout(500);
    assert.equal(statuses.length, before, 'no checks once the time is up');
    assert.equal(await page.evaluate(() => payOrder), order, 'the order stays remembered; nothing is shown');
    assert.equal(await page.evaluate(() => view), 'pay');
  });
});

test('trial: a newcomer takes it in one press, gets the code sheet, and the cards go away', async () => {
  await withPage(async page => {
    await viewIs(page, 'pay');
    const trials = requests(page, '/trial');
    await page.click('#trial-pay button');
    await viewIs(page, 'home');
    assert.equal(trials.length, 1);
    assert.equal(trials[0].postData(), '{}');
    await page.waitForSelector('#save-code');
    assert.equal(await page.textContent('#sheet-in h3'), '🎁 Пробный доступ на 24 часа включён');
    const note = await page.$eval('#sheet-in .sh-n', e => [e.textContent, e.querySelector('b').textContent]);
    assert.deepEqual(note, ['🌍 Серверы по странам — безлимит, 2 устройства.🛡 Белые списки (LTE) — 5 ГБ в пробном: это сервер для мобильного интернета, когда его режут. После оплаты — 30 ГБ в месяц.',
      'Белые списки (LTE) — 5 ГБ']);
    const acc = await appAccounts();
    assert.equal(acc.length, 1);
    assert.equal(await page.textContent('#save-code .code'), acc[0].code);
    assert.equal(await page.evaluate(() => me.trial_available), false);
    assert.equal(await visible(page, 'trial-home'), false);
    assert.equal(await visible(page, 'trial-pay'), false);

    // "Подключиться" closes the sheet and presses the power button (the engine is not started here).
    await page.route('**/bridge/connectEx', r => r.fulfill({ status: 200, body: '' }));
    const connect = page.waitForRequest(r => r.url().endsWith('/bridge/connectEx'));
    await page.click('#save-go');
    await connect;
    assert.equal(await page.evaluate(() => sheetOpen()), false);
  });
});

test('trial refused with 409: the message shows and the cards disappear; a Telegram account gets the plain sheet', async () => {
  await withPage(async page => {
    // A Telegram user who never subscribed: the home card offers the trial.
    await page.evaluate(() => go('login'));
    const start = page.waitForResponse(r => r.url().endsWith('/api/app/login/start'));
    await page.click('#tg-login');
    await s.confirmOnBot((await start.then(r => r.json())).nonce, 'fresh_user');
    await viewIs(page, 'pay');
    assert.equal(await visible(page, 'trial-pay'), true);
    await page.evaluate(() => go('home'));
    assert.equal(await visible(page, 'trial-home'), true);

    // Someone else on this account takes the trial first.
    const tok = await page.evaluate(() => localStorage.getItem('token'));
    assert.equal((await s.service('POST', '/api/app/trial', { body: {}, token: tok, hwid: 'elsewhere' })).status, 200);
    const btn = await page.$('#trial-home button');
    const held = page.waitForResponse(r => r.url().endsWith('/api/app/trial'));
    await btn.click();
    assert.equal((await held).status(), 409);
    await toastIs(page, 'Пробный период уже использован');
    await page.waitForFunction(() => document.getElementById('trial-home').classList.contains('hide'));
    assert.equal(await btn.isDisabled(), false);
    assert.equal(await visible(page, 'trial-pay'), false);
  });
});

test('trial for a Telegram account: the sheet has the note and a connect button, no code', async () => {
  await withPage(async page => {
    await page.evaluate(() => go('login'));
    const start = page.waitForResponse(r => r.url().endsWith('/api/app/login/start'));
    await page.click('#tg-login');
    await s.confirmOnBot((await start.then(r => r.json())).nonce, 'tg_user');
    await viewIs(page, 'pay');
    await page.click('#trial-pay button');
    await viewIs(page, 'home');
    await page.waitForSelector('#trial-go');
    assert.equal(await page.textContent('#sheet-in h3'), '🎁 Пробный доступ на 24 часа включён');
    assert.equal(await page.$('#save-code'), null);
    assert.match(await page.textContent('#sheet-in .sh-n'), /^🌍 Серверы по странам/);
    await page.route('**/bridge/connectEx', r => r.fulfill({ status: 200, body: '' }));
    const connect = page.waitForRequest(r => r.url().endsWith('/bridge/connectEx'));
    await page.click('#trial-go');
    await connect;
    assert.equal(await page.evaluate(() => sheetOpen()), false);
  });
});

test('signed in without a trial to offer, neither trial card shows', async () => {
  await withPage(async page => {
    const demo = (await s.service('GET', '/dev/accounts')).json.accounts.find(a => a.username === 'demo');
    await page.evaluate(() => codeSheet());
    await page.fill('#code-in', demo.code);
    await page.click('#code-go');
    await page.fill('#pw-in', '1234');
    await page.click('#pw-ok');
    await viewIs(page, 'home');
    await page.waitForFunction(() => me && me.trial_available === false);
    await page.evaluate(() => paintTrial());
    assert.equal(await visible(page, 'trial-home'), false);
    await page.evaluate(() => go('pay'));
    assert.equal(await visible(page, 'trial-pay'), false);
  });
});
