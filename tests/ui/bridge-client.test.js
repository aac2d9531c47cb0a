// The page's bridge client (ui/bridge.js) in isolation: what each method sends and
// what it gives back when the program answers, refuses or is gone.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const source = fs.readFileSync(path.join(__dirname, '../../ui/bridge.js'), 'utf8');

// Loads the script into a fresh page stand-in whose requests `answer` decides.
function load(answer) {
  const sent = [];
  const classes = [];
  class XMLHttpRequest {
    open(method, url, async) { this.req = { method, url, async, headers: {} }; }
    setRequestHeader(k, v) { this.req.headers[k] = v; }
    send(body) {
      this.req.body = body;
      sent.push(this.req);
      const r = answer(this.req);
      if (r === 'throw') throw new Error('NetworkError');
      this.status = r.status;
      this.responseText = r.text;
    }
  }
  const window = {};
  const context = {
    window, XMLHttpRequest, JSON,
    document: { documentElement: { classList: { add: c => classes.push(c) } } },
  };
  vm.runInNewContext(source, context);
  return { Vpn: window.Vpn, sent, classes };
}

test('marks the page and offers exactly the eleven methods in order, then the desktop\'s three', () => {
  const { Vpn, classes } = load(() => ({ status: 200, text: '' }));
  assert.deepEqual(classes, ['win']);
  assert.deepEqual(Object.keys(Vpn), ['hwid', 'model', 'osVersion', 'version', 'state', 'connect', 'connectEx',
    'disconnect', 'openUrl', 'paste', 'copy', 'autostart', 'firstLoad', 'unwritableFolder']);
});

test('each method is one synchronous JSON POST to its command', () => {
  const { Vpn, sent } = load(req => ({ status: 200, text: 'reply:' + req.url }));
  assert.equal(Vpn.hwid(), 'reply:/bridge/hwid');
  assert.equal(Vpn.paste(), 'reply:/bridge/paste');
  assert.equal(Vpn.connect('[]', 'auto', 'Авто'), undefined);
  assert.equal(Vpn.connectEx('[]', 'de', 'Германия', '{"mode":"smart"}'), undefined);
  assert.equal(Vpn.disconnect(), undefined);
  assert.equal(Vpn.openUrl('https://x.test'), undefined);
  assert.equal(Vpn.copy('VL-1'), undefined);
  assert.equal(Vpn.autostart(), 'reply:/bridge/autostart');
  assert.equal(Vpn.autostart('1'), 'reply:/bridge/autostart');
  assert.equal(Vpn.firstLoad(), 'reply:/bridge/firstLoad');
  assert.equal(Vpn.unwritableFolder(), 'reply:/bridge/unwritableFolder');
  assert.equal(Vpn.state(), 'reply:/bridge/state');
  assert.equal(Vpn.state('home'), 'reply:/bridge/state');
  assert.deepEqual(sent.map(r => [r.method, r.url, r.async, r.headers['Content-Type'], r.body]), [
    ['POST', '/bridge/hwid', false, 'application/json', '[]'],
    ['POST', '/bridge/paste', false, 'application/json', '[]'],
    ['POST', '/bridge/connect', false, 'application/json', '["[]","auto","Авто"]'],
    ['POST', '/bridge/connectEx', false, 'application/json', '["[]","de","Германия","{\\"mode\\":\\"smart\\"}"]'],
    ['POST', '/bridge/disconnect', false, 'application/json', '[]'],
    ['POST', '/bridge/openUrl', false, 'application/json', '["https://x.test"]'],
    ['POST', '/bridge/copy', false, 'application/json', '["VL-1"]'],
    ['POST', '/bridge/autostart', false, 'application/json', '[]'],
    ['POST', '/bridge/autostart', false, 'application/json', '["1"]'],
    ['POST', '/bridge/firstLoad', false, 'application/json', '[]'],
    ['POST', '/bridge/unwritableFolder', false, 'application/json', '[]'],
    ['POST', '/bridge/state', false, 'application/json', '[]'],
    ['POST', '/bridge/state', false, 'application/json', '["home"]'],
  ]);
});

test('failures read as empty text and state as OFF', () => {
  for (const answer of [() => 'throw', () => ({ status: 404, text: '404 page not found\n' }),
    () => ({ status: 403, text: 'forbidden\n' }), () => ({ status: 200, text: '' })]) {
    const { Vpn } = load(answer);
    assert.equal(Vpn.hwid(), '');
    assert.equal(Vpn.version(), '');
    assert.equal(Vpn.state(), '{"state":"OFF"}');
  }
  const { Vpn } = load(() => ({ status: 200, text: '{"connectedAt":0,"error":"","label":"","state":"OFF"}' }));
  assert.equal(Vpn.state(), '{"connectedAt":0,"error":"","label":"","state":"OFF"}');
});
