'use strict';
// Screenshots of every screen in both themes at the window's default size, as the
// desktop window shows them (window bar included). Not a test: for looking at.
//   node tests/ui/screens.js OUTDIR [view...]
//   unshare -n node tests/ui/screens.js OUTDIR live    (see `live` below)
// Lists that the account and routing flows fill are given sample rows when empty,
// so their look can be judged before those flows exist.
const path = require('node:path');
const fs = require('node:fs');
const { startProgram, launchBrowser, openPage, fakeBindings } = require('./harness.js');

const VIEWS = ['pay', 'login', 'home', 'account', 'plans', 'mode', 'devices'];

function samples() {
  const fill = (id, html) => { const el = document.getElementById(id); if (el && !el.children.length) el.innerHTML = html; };
  fill('plans', [['1 месяц', 200, '200 ₽/мес', ''], ['3 месяца', 570, '190 ₽/мес', '−5%'], ['6 месяцев', 1080, '180 ₽/мес', '−10%'], ['12 месяцев', 2040, '170 ₽/мес', '−15%']]
    .map(([l, p, m, d], i) => `<div class="plan${i === 0 ? ' on' : ''}">${d ? `<span class="disc">${d}</span>` : ''}<span class="tick"><svg data-ic="check"></svg></span>`
      + `<div class="pl-l">${l}</div><div class="pl-p">${fmt(p)}<small>₽</small></div><div class="pl-m">${m}</div></div>`).join(''));
  if (document.getElementById('pay-t').textContent === 'Оплатить') document.getElementById('pay-t').textContent = 'Оплатить 200 ₽';
  fill('history', '<div class="row"><div class="tile"><svg data-ic="receipt"></svg></div><div class="grow"><div class="t">1 месяц</div><div class="s">05.03.2026</div></div><b>✅ 200 ₽</b></div>');
  fill('devs', '<div class="row"><div class="tile"><svg data-ic="phone"></svg></div><div class="grow"><div class="t">Windows PC</div><div class="s">Windows 11 · с 05.03.2026</div></div><span class="acc">ЭТО УСТРОЙСТВО</span></div>'
    + '<div class="row"><div class="tile"><svg data-ic="phone"></svg></div><div class="grow"><div class="t">Pixel 8</div><div class="s">Android 15 · с 01.02.2026</div></div><button class="btn btn-glass btn-sm">Отвязать</button></div>');
  fill('mode-list', '<div class="opt"><svg data-ic="globe"></svg><div class="grow"><div class="t">Весь трафик</div><div class="s">Все сайты и приложения — через VPN. Максимум защиты.</div></div></div>'
    + '<div class="opt on"><svg data-ic="check"></svg><div class="grow"><div class="t">Умный режим<span class="mode-tag">СОВЕТУЕМ</span></div><div class="s">Российские сайты и банки — напрямую и быстро, зарубежные — через VPN.</div></div></div>'
    + '<div class="opt"><svg data-ic="globe"></svg><div class="grow"><div class="t">По сайтам</div><div class="s">Через VPN — только выбранные сервисы. Всё остальное — напрямую.</div></div></div>');
  const note = document.getElementById('mode-note');
  if (!note.textContent) note.textContent = 'Режим заработает после включения VPN на «Главной».';
  paintIcons();
}

async function main() {
  const out = path.resolve(process.argv[2] || 'screens');
  const views = process.argv.length > 3 ? process.argv.slice(3) : VIEWS;
  fs.mkdirSync(out, { recursive: true });
  const app = await startProgram();
  const ctx = await launchBrowser();
  try {
    const page = await openPage(ctx, app.url, { init: [fakeBindings] });
    await page.evaluate(samples);
    for (const theme of ['dark', 'light']) {
      await page.evaluate(t => setTheme(t), theme);
      for (const v of views) {
        await page.evaluate(v => go(v), v);
        await page.waitForTimeout(450);
        await page.screenshot({ path: path.join(out, `${v}-${theme}.png`) });
      }
      if (process.argv.length > 3) continue;
      // The connection's states as the bridge would report them; the pill and the
      // subscription tile by class, as the account flows set them.
      const vpn = rec => page.evaluate(r => { window.Vpn.state = () => JSON.stringify(r); paintVpn(); }, rec);
      await page.evaluate(() => {
        go('home');
        document.getElementById('pill').className = 'pill active';
        document.getElementById('pill').textContent = 'АКТИВНА';
        document.getElementById('trial-home').classList.remove('hide');
      });
      await vpn({ state: 'ON', error: '', connectedAt: Date.now() - 761000, label: '\u{1F1E9}\u{1F1EA} Германия' });
      await page.waitForTimeout(900);
      await page.screenshot({ path: path.join(out, `home-on-${theme}.png`) });
      await vpn({ state: 'CONNECTING', error: '', connectedAt: 0, label: '' });
      await page.evaluate(() => {
        document.getElementById('pill').className = 'pill warn';
        document.getElementById('pill').textContent = 'ИСТЕКАЕТ';
        document.getElementById('home-sub-tile').className = 'tile amber';
        toast('Промокод применён');
      });
      await page.waitForTimeout(700);
      await page.screenshot({ path: path.join(out, `home-wait-${theme}.png`) });
      await vpn({ state: 'ERROR', error: 'Не удалось запустить ядро VPN: нет файла', connectedAt: 0, label: '' });
      await page.evaluate(() => {
        sheet('<h3>Выберите сервер</h3>'
          + '<div class="opt on"><svg data-ic="zap"></svg><div class="grow"><div class="t">⚡ Авто — лучший сервер</div><div class="s">Рекомендуем: сам переключится, если сервер упадёт</div></div></div>'
          + '<div class="opt"><svg data-ic="globe"></svg><div class="grow"><div class="t">\u{1F1F3}\u{1F1F1} Нидерланды</div><div class="s">VLESS Reality</div></div></div>'
          + '<div class="opt"><svg data-ic="globe"></svg><div class="grow"><div class="t">\u{1F1EB}\u{1F1EE} Финляндия</div><div class="s">XHTTP — если основной режут</div></div></div>');
      });
      await page.waitForTimeout(500);
      await page.screenshot({ path: path.join(out, `sheet-${theme}.png`) });
      await page.evaluate(() => { closeSheet(); go('account'); document.getElementById('hap-row').style.display = 'block'; document.getElementById('hap-sw').classList.add('on'); });
      await page.click('#wbar .wcl');
      await page.waitForTimeout(300);
      await page.screenshot({ path: path.join(out, `close-${theme}.png`) });
      await page.click('#wc-x');
      await page.evaluate(() => {
        window.Vpn.state = () => '{"state":"OFF"}';
        document.getElementById('pill').className = 'pill';
        document.getElementById('pill').textContent = 'VPN';
        document.getElementById('hap-row').style.display = '';
        document.getElementById('trial-home').classList.add('hide');
        document.getElementById('home-sub-tile').className = 'tile';
      });
    }
  } finally {
    await ctx.close();
    await app.stop();
  }
}

// Against the real program, the development service and the local VPN servers of all
// three kinds, signed in with a trial and connected in "Авто": the home screen at "ON"
// (home-on-auto-THEME.png) and the server sheet with the service's list
// (servers-three-kinds-THEME.png); then every server stopped while "ON", as the
// program's traffic check reports it (home-on-no-answer-THEME.png). Binds the program's
// fixed ports: run it inside a network namespace of its own (the lo interface up).
async function live(out) {
  const v = require('./stack.js');
  const servers = await v.startServers();
  let svc, app, ctx;
  try {
    svc = await v.startService(servers.entries);
    const token = await v.account({ trial: true });
    app = await startProgram({ env: { ...servers.env, VELKORA_TRAFFIC_CHECK_MS: '1000' } });
    ctx = await launchBrowser();
    const page = await openPage(ctx, app.url, { init: [fakeBindings] });
    await page.evaluate(t => localStorage.setItem('token', t), token);
    await page.reload();
    await page.waitForFunction(() => view === 'home');
    await page.click('#power');
    await page.waitForFunction(() => vpnState().state === 'ON', null, { timeout: 15000 });
    for (const theme of ['dark', 'light']) {
      await page.evaluate(t => setTheme(t), theme);
      await page.waitForTimeout(900);
      await page.screenshot({ path: path.join(out, `home-on-auto-${theme}.png`) });
      await page.click('#srv-row');
      await page.waitForTimeout(500);
      await page.screenshot({ path: path.join(out, `servers-three-kinds-${theme}.png`) });
      await page.evaluate(() => closeSheet());
    }
    for (const kind of ['tcp', 'xhttp', 'hysteria2']) await servers.stopServer(kind);
    await page.waitForFunction(() => document.getElementById('status').textContent === 'Подключено · сервер не отвечает',
      null, { timeout: 15000 });
    for (const theme of ['dark', 'light']) {
      await page.evaluate(t => setTheme(t), theme);
      await page.waitForTimeout(900);
      await page.screenshot({ path: path.join(out, `home-on-no-answer-${theme}.png`) });
    }
    await page.click('#power');
    await page.waitForFunction(() => vpnState().state === 'OFF');
  } finally {
    await ctx?.close();
    await app?.stop();
    await svc?.stop();
    await servers.stop();
  }
}

if (process.argv[3] === 'live') {
  const out = path.resolve(process.argv[2]);
  fs.mkdirSync(out, { recursive: true });
  live(out).catch(e => { console.error(e); process.exit(1); });
} else {
  main().catch(e => { console.error(e); process.exit(1); });
}
