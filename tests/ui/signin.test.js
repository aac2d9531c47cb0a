'use strict';
// Sign-in, sign-out and the service client, in the browser, against the
// development service through the relay of "/api/app/".
const { test } = require('node:test');
const assert = require('node:assert/strict');
const s = require('./stack.js');
const { launchBrowser } = require('./harness.js');

const stack = s.useStack();

const withPage = stack.withPage;

const viewIs = (page, v) => page.waitForFunction(x => view === x, v, { timeout: 5000 });
const toastIs = (page, text) =>
  page.waitForFunction(t => document.getElementById('toast').textContent === t, text, { timeout: 5000 });
const caption = page => page.textContent('#tg-login');
const stored = (page, key) => page.evaluate(k => localStorage.getItem(k), key);

// Counts the requests that reach "/api/app" + `p` from now on.
function countRequests(page, p) {
  const seen = [];
  page.on('request', r => { if (new URL(r.url()).pathname === '/api/app' + p) seen.push(r); });
  return seen;
}

async function startTelegram(page) {
  const start = page.waitForResponse(r => r.url().endsWith('/api/app/login/start'));
  await page.click('#tg-login');
  return (await (await start).json()).nonce;
}

test('Telegram sign-in: captions at each step, the bot confirms, a new account lands on the purchase screen', async () => {
  await withPage(async page => {
    await viewIs(page, 'pay');
    await page.click('#s-pay button:has-text("Войти через Telegram")');
    await viewIs(page, 'login');
    assert.equal(await caption(page), 'Войти через Telegram');
    assert.match(await page.textContent('#s-login .note'), /^🎁 По промокоду START первый месяц — 150 ₽$/);

    // Hold the start request to see the first caption.
    let release;
    const held = new Promise(r => { release = r; });
    await page.route('**/api/app/login/start', async route => { await held; await route.continue(); });
    const start = page.waitForResponse(r => r.url().endsWith('/api/app/login/start'));
    await page.click('#tg-login');
    await page.waitForFunction(() => document.getElementById('tg-login').textContent === 'Открываю Telegram…');
    assert.equal(await page.isDisabled('#tg-login'), true);
    release();
    const { nonce, url } = await (await start).json();
    assert.equal(url, s.SERVICE + '/dev/telegram?nonce=' + nonce);
    if (stack.app.opened) {  // the real program hands the link to the system
      for (let i = 0; i < 50 && !stack.app.opened().includes(url); i++) await new Promise(r => setTimeout(r, 100));
      assert.ok(stack.app.opened().includes(url), 'the bot link was opened outside the page');
    }
    await page.waitForFunction(() => document.getElementById('tg-login').textContent === 'Жду подтверждения в Telegram…');
    assert.equal(await page.isDisabled('#tg-login'), false);

    // Polls go out every two seconds and carry the nonce; nothing happens until the bot confirms.
    const poll = await page.waitForRequest(r => r.url().includes('/api/app/login/poll'));
    assert.equal(new URL(poll.url()).searchParams.get('nonce'), nonce);
    assert.equal(poll.headers()['x-owner-password'], undefined);
    // The user confirms on the bot's page, as a person would.
    const bot = await page.context().newPage();
    await bot.goto(url);
    await bot.fill('#user', 'new_user');
    await bot.click('#confirm');
    assert.equal(await bot.textContent('#result'), 'Вход подтверждён как @new_user. Вернитесь в приложение.');
    await bot.close();
    await viewIs(page, 'pay');  // never subscribed
    assert.match(await stored(page, 'token'), /^[0-9a-f]{64}$/);
    assert.equal(await page.evaluate(() => me.username), 'new_user');
    assert.equal(await page.evaluate(() => loginNonce), null);
  });
});

test('Telegram sign-in to a protected account: a wrong password shows the service message, cancelling stops polling', async () => {
  await withPage(async page => {
    await page.evaluate(() => go('login'));
    let nonce = await startTelegram(page);
    await s.confirmOnBot(nonce, 'demo');
    await page.waitForSelector('#pw-in');
    assert.equal(await page.textContent('#sheet-in h3'), 'Введите пароль');
    assert.equal(await page.textContent('#pw-err'), '', 'no error before a password was sent');

    // An empty field sends nothing; a wrong password comes back with the service's words.
    await page.click('#pw-ok');
    assert.equal(await page.isVisible('#pw-in'), true);
    await page.fill('#pw-in', ' 1111 ');
    const sent = page.waitForRequest(r => r.url().includes('/login/poll') && r.headers()['x-owner-password']);
    await page.click('#pw-ok');
    assert.equal((await sent).headers()['x-owner-password'], '1111');
    await page.waitForFunction(() => document.getElementById('pw-err') && document.getElementById('pw-err').textContent === 'Неверный пароль');

    const polls = countRequests(page, '/login/poll');
    await page.click('#pw-cancel');
    assert.equal(await caption(page), 'Войти через Telegram');
    await page.waitForTimeout(2600);
    assert.equal(polls.length, 0, 'cancelling ends the polling');
    assert.equal(await stored(page, 'token'), null);

    // Tapping outside the prompt cancels it as well.
    nonce = await startTelegram(page);
    await s.confirmOnBot(nonce, 'demo');
    await page.waitForSelector('#pw-in');
    await page.mouse.click(20, 20);
    await page.waitForFunction(() => document.getElementById('tg-login').textContent === 'Войти через Telegram');
    assert.equal(await page.evaluate(() => loginNonce), null);

    // The right password signs in; the subscribed account goes home.
    nonce = await startTelegram(page);
    await s.confirmOnBot(nonce, 'demo');
    await page.waitForSelector('#pw-in');
    await page.fill('#pw-in', '1234');
    await page.press('#pw-in', 'Enter');
    await viewIs(page, 'home');
    assert.ok(await stored(page, 'token'));
    assert.equal(await page.isVisible('#sheet'), false);
  });
});

test('Telegram sign-in: an expired request (410) ends polling with the service message', async () => {
  await withPage(async page => {
    await page.evaluate(() => go('login'));
    await startTelegram(page);
    await page.waitForRequest(r => r.url().includes('/login/poll'));
    await s.service('POST', '/dev/reset');  // the service forgets the request
    await toastIs(page, 'Запрос входа устарел — нажмите «Войти через Telegram» ещё раз');
    assert.equal(await caption(page), 'Войти через Telegram');
    const polls = countRequests(page, '/login/poll');
    await page.waitForTimeout(2600);
    assert.equal(polls.length, 0);
  });
});

test('Telegram sign-in: after ten minutes without confirmation polling stops; a later press starts anew', async () => {
  const b = await launchBrowser();
  try {
    const page = await b.newPage();
    await page.clock.install();
    await page.goto(stack.app.url);
    await page.waitForFunction(() => typeof view === 'string');
    await page.evaluate(() => go('login'));
    const polled = () => page.waitForResponse(r => r.url().includes('/login/poll'));
    let next = polled();
    const first = await startTelegram(page);
    await next;
    next = polled();
    await page.clock.fastForward(599000);  // the pause ends; still inside the ten minutes
    await next;
    await page.clock.fastForward(2000);
    await page.waitForFunction(() => loginNonce === null);
    const polls = countRequests(page, '/login/poll');
    await page.clock.fastForward(10000);
    await page.waitForTimeout(300);
    assert.equal(polls.length, 0, 'no polling after ten minutes');
    assert.equal(await caption(page), 'Войти через Telegram');

    next = polled();
    const second = await startTelegram(page);
    assert.notEqual(second, first);
    assert.ok((await next).url().endsWith('/login/poll?nonce=' + second));
  } finally {
    await b.close();
  }
});

test('coming back to the page refreshes the record, and the account screen reloads', async () => {
  await withPage(async page => {
    assert.equal(await page.evaluate(() => ensureAccount()), true);
    await page.evaluate(() => go('account'));
    await page.waitForTimeout(300);
    const mes = countRequests(page, '/me');
    await page.evaluate(() => {
      const load = loadAccount;
      window.__loads = 0;
      window.loadAccount = function () { window.__loads++; return load.apply(this, arguments); };
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await page.waitForResponse(r => r.url().endsWith('/api/app/me'));
    assert.equal(mes.length, 1);
    assert.equal(await page.evaluate(() => window.__loads), 1);

    // Signed out, nothing is asked.
    await page.evaluate(() => { localStorage.removeItem('token'); document.dispatchEvent(new Event('visibilitychange')); });
    await page.waitForTimeout(300);
    assert.equal(mes.length, 1);
  });
});

test('code sign-in: codes go in capitals, links as typed, an empty clipboard sends nothing', async () => {
  const reg = await s.service('POST', '/api/app/register', { body: {} });
  const { code } = reg.json;
  const acc = (await s.service('GET', '/dev/accounts')).json.accounts.find(a => a.code === code);
  await withPage(async page => {
    const sent = countRequests(page, '/login/code');
    await page.click('#s-pay button:has-text("Вставить код или ссылку подписки")');
    await page.waitForSelector('#code-in');
    assert.equal(await page.getAttribute('#code-in', 'placeholder'), 'VL-A1B2C3 или https://…');
    assert.equal(await page.getAttribute('#code-in', 'maxlength'), '300');

    await page.click('#code-paste');
    await toastIs(page, 'Буфер пуст — скопируйте код или ссылку в боте');
    assert.equal(sent.length, 0);

    await page.fill('#code-in', '  ' + code.toLowerCase() + ' ');
    await page.click('#code-go');
    await viewIs(page, 'pay');
    await page.waitForFunction(() => localStorage.getItem('token'));
    assert.deepEqual(JSON.parse(sent[0].postData()), { code });
    assert.equal(await page.isVisible('#sheet'), false);

    // A link keeps its letters: the service knows it only as issued.
    await page.evaluate(() => onLoggedOut());
    const link = acc.sub_url.replace(/^http/, 'HTTP');
    await page.evaluate(() => codeSheet());
    await page.fill('#code-in', link);
    await page.press('#code-in', 'Enter');
    await page.waitForFunction(() => localStorage.getItem('token'));
    assert.deepEqual(JSON.parse(sent[1].postData()), { code: link });

    // From the clipboard, the same rule (the bridge's answer stands in for the system clipboard).
    await page.evaluate(() => onLoggedOut());
    await page.route('**/bridge/paste', route => route.fulfill({ status: 200, contentType: 'text/plain', body: code.toLowerCase() }));
    await page.evaluate(() => codeSheet());
    await page.click('#code-paste');
    await page.waitForFunction(() => localStorage.getItem('token'));
    assert.equal(await page.inputValue('#code-in'), code.toLowerCase(), 'the field shows the clipboard as it was');
    assert.equal(await page.isVisible('#sheet'), false);
    assert.deepEqual(JSON.parse(sent[2].postData()), { code });
    await page.unroute('**/bridge/paste');

    // An unknown code: the service's message, the sheet stays.
    await page.evaluate(() => { localStorage.removeItem('token'); codeSheet(); });
    await page.fill('#code-in', 'vl-nope00');
    await page.click('#code-go');
    await toastIs(page, 'Код не найден — проверьте его в боте, раздел «Профиль»');
    assert.equal(await page.isVisible('#code-in'), true);
  });
});

test('code sign-in to a protected account asks for the password and sends it with the code', async () => {
  const demo = (await s.service('GET', '/dev/accounts')).json.accounts.find(a => a.username === 'demo');
  await withPage(async page => {
    const sent = countRequests(page, '/login/code');
    await page.evaluate(() => codeSheet());
    await page.fill('#code-in', demo.code);
    await page.click('#code-go');
    await page.waitForSelector('#pw-in');
    assert.equal(await page.textContent('#pw-err'), '');
    await page.fill('#pw-in', '0000');
    await page.click('#pw-ok');
    await page.waitForFunction(() => document.getElementById('pw-err') && document.getElementById('pw-err').textContent === 'Неверный пароль');
    await page.fill('#pw-in', '1234');
    await page.click('#pw-ok');
    await viewIs(page, 'home');
    assert.deepEqual(sent.map(r => JSON.parse(r.postData())), [
      { code: demo.code }, { code: demo.code, password: '0000' }, { code: demo.code, password: '1234' }]);
  });
});

test('e-mail sign-in: bad address and five digits refused without a request, a code with spaces accepted', async () => {
  await withPage(async page => {
    const starts = countRequests(page, '/email/login/start');
    const confirms = countRequests(page, '/email/login/confirm');
    await page.click('#s-pay button:has-text("Войти по почте · забыли код?")');
    await page.waitForSelector('#em-in');
    assert.equal(await page.textContent('#sheet-in h3'), 'Вход по почте');
    assert.equal(await page.isVisible('#em-code'), false);

    for (const bad of ['demo@example', 'demo example@x.ru', '@example.com']) {
      await page.fill('#em-in', bad);
      await page.click('#em-send');
      await toastIs(page, 'Проверьте адрес почты');
    }
    assert.equal(starts.length, 0);

    await page.fill('#em-in', ' demo@example.com ');
    await page.click('#em-send');
    await toastIs(page, 'Если почта привязана — код уже в письме (проверьте «Спам»)');
    assert.deepEqual(JSON.parse(starts[0].postData()), { email: 'demo@example.com' });
    assert.equal(await page.isVisible('#em-code'), true);
    assert.equal(await page.textContent('#em-send'), 'Отправить ещё раз');

    await page.fill('#em-code', '12345');
    await page.click('#em-ok');
    await toastIs(page, 'Введите 6 цифр из письма');
    assert.equal(confirms.length, 0);

    const code = await s.lastMailCode('demo@example.com');
    await page.fill('#em-code', code.slice(0, 3) + ' ' + code.slice(3));
    await page.click('#em-ok');
    await toastIs(page, 'Вход выполнен');
    assert.deepEqual(JSON.parse(confirms[0].postData()), { email: 'demo@example.com', code });
    await viewIs(page, 'home');
    assert.equal(await page.isVisible('#sheet'), false);
  });
});

test('linking a recovery address paints the masked address; registration through ensureAccount', async () => {
  await withPage(async page => {
    const registers = countRequests(page, '/register');
    assert.equal(await page.evaluate(() => ensureAccount()), true);
    assert.equal(registers.length, 1);
    assert.ok(await stored(page, 'token'));
    assert.equal(await page.evaluate(() => ensureAccount()), true, 'a stored token is enough');
    assert.equal(registers.length, 1);

    await page.evaluate(() => { refreshMe(); go('account'); });
    await page.waitForFunction(() => document.getElementById('a-email').textContent === 'Привязать почту');
    await page.click('#s-account .row:has(#a-email)');
    await page.waitForSelector('#em-in');
    assert.equal(await page.textContent('#sheet-in h3'), 'Почта для восстановления');
    await page.fill('#em-in', 'Ivan@Mail.ru');
    await page.click('#em-send');
    await toastIs(page, 'Код отправлен на i***@mail.ru');
    const code = await s.lastMailCode('ivan@mail.ru');
    await page.fill('#em-code', code.slice(0, 2) + '-' + code.slice(2, 4) + '-' + code.slice(4));
    await page.click('#em-ok');
    await toastIs(page, 'Почта привязана: i***@mail.ru');
    assert.equal(await page.textContent('#a-email'), 'Привязана: i***@mail.ru');
    assert.equal(await page.isVisible('#sheet'), false);
  });
});

test('registration refused with needCode opens the code sheet', async () => {
  await withPage(async page => {
    assert.equal(await page.evaluate(() => ensureAccount()), true);
    const hwid = await page.evaluate(() => window.Vpn.hwid());
    const trial = await s.service('POST', '/api/app/trial', { body: {}, token: await stored(page, 'token'), hwid });
    assert.equal(trial.status, 200);
    await page.evaluate(() => localStorage.removeItem('token'));
    assert.equal(await page.evaluate(() => ensureAccount()), false);
    await toastIs(page, 'С этого устройства уже оформляли подписку — войдите по коду VL-…');
    await page.waitForSelector('#code-in');
    assert.equal(await stored(page, 'token'), null);
  });
});

test('a stored token the service rejects leads from the home screen to the purchase screen', async () => {
  const seen = () => {
    window.__screens = [];
    document.addEventListener('DOMContentLoaded', () => {
      const note = () => {
        const a = document.querySelector('.screen.active');
        if (a && window.__screens[window.__screens.length - 1] !== a.id) window.__screens.push(a.id);
      };
      new MutationObserver(note).observe(document.body, { subtree: true, attributes: true, attributeFilter: ['class'] });
      note();
    });
  };
  await withPage(async page => {
    await page.evaluate(() => { localStorage.setItem('token', 'revoked'); localStorage.setItem('servers', '[]'); });
    await page.reload();
    await viewIs(page, 'pay');
    assert.deepEqual(await page.evaluate(() => window.__screens), ['s-home', 's-pay']);
    assert.equal(await stored(page, 'token'), null);
    assert.equal(await stored(page, 'servers'), null);
  }, { init: seen });
});

test('sign-out asks with the exact text, keeps the choices, removes token and servers', async () => {
  await withPage(async page => {
    const dialogs = [];
    let answer = false;
    page.on('dialog', d => { dialogs.push(d.message()); answer ? d.accept() : d.dismiss(); });
    assert.equal(await page.evaluate(() => ensureAccount()), true);
    const token = await stored(page, 'token');
    const code = await page.evaluate(async () => { await refreshMe(); return me.code; });
    await page.evaluate(() => {
      localStorage.setItem('server', 'de-1');
      localStorage.setItem('route_mode', 'smart');
      localStorage.setItem('theme', 'light');
      localStorage.setItem('servers', '[{"id":"de-1"}]');
      go('account');
    });
    await page.click('#s-account .row:has-text("Выйти")');
    assert.deepEqual(dialogs, ['Выйти из аккаунта? VPN отключится.\n\nЗапишите код ' + code +
      ': без Telegram только по нему можно войти снова.']);
    assert.equal(await stored(page, 'token'), token, 'declining changes nothing');
    assert.equal(await page.evaluate(() => view), 'account');

    answer = true;
    const out = page.waitForResponse(r => r.url().endsWith('/api/app/logout'));
    await page.click('#s-account .row:has-text("Выйти")');
    assert.equal((await out).status(), 200);
    await viewIs(page, 'pay');
    // Nothing of the account stays in the header or on the home row.
    assert.deepEqual(await page.evaluate(() => {
      const pill = document.getElementById('pill');
      return [pill.textContent, pill.className, $('home-sub-t').textContent, $('home-sub-s').textContent,
        $('home-sub-tile').classList.contains('amber')];
    }), ['VPN', 'pill', 'Загрузка…', '', false]);
    assert.deepEqual(await page.evaluate(() => [
      localStorage.getItem('token'), localStorage.getItem('servers'), localStorage.getItem('server'),
      localStorage.getItem('route_mode'), localStorage.getItem('theme'), me]), [null, null, 'de-1', 'smart', 'light', null]);
    assert.equal((await s.service('GET', '/api/app/me', { token })).status, 401, 'the service forgot the token');
    // The list in memory is gone with the next page load.
    await page.reload();
    await viewIs(page, 'pay');
    await page.evaluate(() => serverSheet());
    await toastIs(page, 'Список серверов появится после первого подключения');

    // A Telegram account is not told about a code.
    await page.evaluate(() => go('login'));
    const nonce = await startTelegram(page);
    await s.confirmOnBot(nonce, 'tg_person');
    await viewIs(page, 'pay');
    await page.evaluate(() => go('account'));
    await page.click('#s-account .row:has-text("Выйти")');
    assert.equal(dialogs[2], 'Выйти из аккаунта? VPN отключится.');
  });
});

test('api: methods, headers, error values, the 401 rule and encoded queries', async () => {
  await withPage(async page => {
    const r = await page.evaluate(async () => {
      const out = {};
      localStorage.removeItem('token');
      out.post = await api('/dev/echo', {});
      out.get = await api('/dev/echo');
      localStorage.setItem('token', '');
      out.emptyToken = await api('/dev/echo');
      localStorage.setItem('token', 'tok');
      out.extra = await api('/dev/echo', { a: 1 }, { 'x-owner-password': 'p', Accept: 'text/plain' });
      const err = async p => { try { await api(p); return 'resolved'; } catch (e) { return { message: e.message, code: e.code, data: e.data }; } };
      out.plain500 = await err('/dev/fail?status=500&body=' + encodeURIComponent('<html>oops</html>'));
      out.message = await err('/dev/fail?status=418&type=application/json&body=' + encodeURIComponent('{"error":"Своё «сообщение» <b>"}'));
      out.empty200 = await api('/dev/fail?status=200&body=');
      out.query = await api('/dev/echo?q=' + encodeURIComponent('a b+c&d=е ё'));
      out.device = [window.Vpn.hwid(), window.Vpn.model(), window.Vpn.osVersion()];
      out.logout401 = await (async () => { try { await api('/logout', {}); } catch (e) { return { code: e.code }; } })();
      out.tokenAfterLogout401 = localStorage.getItem('token');
      return out;
    });
    assert.equal(r.post.headers['x-forwarded-for'], '127.0.0.1', 'the program relayed it');
    assert.equal(r.post.headers.origin, undefined);
    assert.equal(r.post.method, 'POST');
    assert.equal(r.post.body, '{}');
    assert.equal(r.post.headers['content-type'], 'application/json');
    assert.equal(r.post.headers.accept, 'application/json');
    assert.deepEqual([r.post.headers['x-hwid'], r.post.headers['x-device-model'], r.post.headers['x-ver-os']], r.device);
    assert.equal(r.post.headers.authorization, undefined);
    assert.equal(r.get.method, 'GET');
    assert.equal(r.get.body, '');
    assert.equal(r.get.headers['content-type'], undefined);
    assert.equal(r.emptyToken.headers.authorization, undefined);
    assert.equal(r.extra.headers.authorization, 'Bearer tok');
    assert.equal(r.extra.headers['x-owner-password'], 'p');
    assert.equal(r.extra.headers.accept, 'text/plain', 'extra headers win');
    assert.equal(r.extra.body, '{"a":1}');
    assert.deepEqual(r.plain500, { message: 'Ошибка 500', code: 500, data: {} });
    assert.deepEqual(r.message, { message: 'Своё «сообщение» <b>', code: 418, data: { error: 'Своё «сообщение» <b>' } });
    assert.deepEqual(r.empty200, {});
    assert.deepEqual(r.query.query, [['q', 'a b+c&d=е ё']]);
    assert.equal(r.logout401.code, 401);
    assert.equal(r.tokenAfterLogout401, 'tok', '401 from /logout does not sign out');

    // A 401 from anywhere else signs out before the caller hears of it.
    const order = await page.evaluate(async () => {
      localStorage.setItem('token', 'tok');
      try { await api('/me'); } catch (e) { return [e.code, localStorage.getItem('token'), view]; }
    });
    assert.deepEqual(order, [401, null, 'pay']);

    // No answer at all: code 0, and "/me" says so while no record was ever loaded.
    await page.route('**/api/app/me', route => route.abort());
    const none = await page.evaluate(async () => {
      localStorage.setItem('token', 'tok');
      try { await api('/me'); } catch (e) { return { message: e.message, code: e.code, hasData: 'data' in e }; }
    });
    assert.deepEqual(none, { message: 'Нет связи с сервером. Проверьте интернет', code: 0, hasData: false });
    await page.evaluate(() => refreshMe());
    assert.equal(await page.textContent('#home-sub-t'), 'Нет связи с сервером');
  });
});
