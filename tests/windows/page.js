'use strict';
// The page the Windows program serves under Wine, in Debian's chromium: signed in with a
// trial from the development service, it connects through each kind of test server
// chosen in its server sheet, and through "Авто", and traffic through the program's HTTP
// proxy reaches a name only the servers know. Started by page.sh, which runs the program,
// the service and the servers and ends them.
//   node page.js <one-time address> <velkora-testnet folder>
// VELKORA_PAGE_SHOT=<file.png>: the page at "ON" (the first chosen server) is saved there too.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { launchBrowser } = require('../ui/harness.js');
const { account } = require('../ui/stack.js');
const { waitPort } = require('../support/testnet.js');

const [launchUrl, netDir] = process.argv.slice(2);
const entries = JSON.parse(fs.readFileSync(path.join(netDir, 'servers.json'), 'utf8'));
const layout = JSON.parse(fs.readFileSync(path.join(netDir, 'testnet.json'), 'utf8'));
const TARGET = `http://secret.invalid:${layout.site}/`;
const AUTO = '⚡ Авто — лучший сервер';
// Wine starts an engine more slowly than Linux does; still bounded.
const ON_WITHIN = 30000;

let ctx, page;
const errors = [];

before(async () => {
  const token = await account({ trial: true });
  ctx = await launchBrowser();
  page = await ctx.newPage();
  page.setDefaultTimeout(10000);  // a click that cannot happen fails soon, not after 30 s
  page.on('pageerror', e => errors.push(e.message));
  // The one-use ticket hands the browser the run's key as its cookie and sends it on to the page.
  const r = await page.goto(launchUrl);
  assert.equal(r.status(), 200);
  assert.equal(page.url(), 'http://127.0.0.1:47321/', 'the ticket does not stay in the address');
  await page.evaluate(t => { localStorage.clear(); localStorage.setItem('token', t); }, token);
  await page.reload();
  await page.waitForFunction(() => typeof view === 'string' && view === 'home' &&
    document.getElementById('s-home').classList.contains('active'), null, { timeout: 15000 });
});

after(async () => {
  await ctx?.close();
});

// The body curl gets through the program's HTTP proxy, or what went wrong.
function viaCurl(url) {
  return new Promise(resolve => {
    execFile('curl', ['-s', '--max-time', '8', '-x', 'http://127.0.0.1:10809', url], { encoding: 'utf8' },
      (err, out) => resolve(err ? `curl failed (${err.code}): ${out}` : out));
  });
}

const caption = want => page.waitForFunction(w => document.getElementById('power-lbl').textContent === w,
  want, { timeout: ON_WITHIN });

// Picks a server in the page's sheet by its name (the page draws a flag as a picture).
async function choose(name) {
  await page.click('#srv-row');
  await page.click(`#sheet-in .opt:has-text("${name.replace(/\p{RI}{2}\s*/gu, '')}")`);
}

// Text as the page shows it, where a flag is a picture (its letters as the alt text).
const shown = sel => page.$eval(sel, el => {
  const walk = n => (n.nodeName === 'IMG' ? n.alt : n.nodeType === 3 ? n.data : [...n.childNodes].map(walk).join(''));
  return walk(el);
});
const shownName = name => name.replace(/\p{RI}{2}/gu, f => [...f].map(c => String.fromCodePoint(c.codePointAt(0) - 0x1F1E6 + 65)).join(''));
const literally = text => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// Connected through `name`: the button, the status, the controller's record, and the line
// under the button, which names the server as the Windows program reports it.
async function connectAs(name) {
  // From "off", whatever a failed case before left: choosing while on would reconnect at once.
  if ((await page.evaluate(() => vpnState().state)) !== 'OFF') await disconnect();
  if (name !== AUTO) await choose(name);
  assert.equal(await shown('#srv-name'), shownName(name));
  const t0 = Date.now();
  await page.click('#power');
  await caption('ПОДКЛЮЧЕНО');
  console.log(`# ${name}: ON ${Date.now() - t0} ms after the press`);
  assert.equal(await page.textContent('#status'), 'Подключено · защищено');
  const r = await page.evaluate(() => vpnState());
  assert.deepEqual([r.state, r.label], ['ON', name]);
  assert.match(await shown('#timer > div:first-child'), new RegExp(`^\\d\\d:\\d\\d:\\d\\d · ${literally(shownName(name))}$`));
}

async function disconnect() {
  await page.click('#power');
  await caption('ПОДКЛЮЧИТЬ');
  assert.equal(await page.textContent('#status'), 'Не защищено');
  assert.ok(await waitPort(10809, false, 15000), 'the engine let go of 10809');
}

// A fresh sign-in has no server list yet: the first press, on "Авто" as a new user has
// it, fetches it through the program's relay, and the sheet lists it from then on.
test('"Авто" connects through one of the three servers', async () => {
  assert.equal(await waitPort(10809, false, 100), true, 'nothing listens on 10809 before');
  await connectAs(AUTO);
  assert.match(await viaCurl(TARGET), /^tunnel (tcp|xhttp|hysteria2)$/);
  await disconnect();
});

test('each kind, chosen in the page, connects through the Windows program and carries traffic', async t => {
  let first = true;
  for (const kind of ['tcp', 'xhttp', 'hysteria2']) {
    await t.test(kind, async () => {
      const entry = entries.find(e => e.kind === kind);
      await connectAs(entry.name);
      assert.equal(await viaCurl(TARGET), `tunnel ${kind}`);
      const shot = first && process.env.VELKORA_PAGE_SHOT;
      first = false;
      if (shot) {
        await page.waitForTimeout(900);  // the rings' animation under way, as a user sees it
        await page.screenshot({ path: shot });
      }
      await disconnect();
    });
  }
});

test('no script error on the page', () => {
  assert.deepEqual(errors, []);
});
