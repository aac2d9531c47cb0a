'use strict';
// The tests' VPN servers: one server engine of each kind the service hands out (REALITY over
// TCP, XHTTP over TLS, Hysteria 2), with what velkora-testnet serves around them (the
// camouflage site, the probe, a secure DNS server, a site and a UDP echo reached only
// through the servers, and a recording forwarder in front of each server). Binds fixed
// ports on 127.0.0.x: run inside a network namespace of the test's own.
//
//   const net = await testnet.start({ dir, base: 47410, dns: ['name.test=2.26.8.1'] });
//   net.entries            the service's server list for them (ids nl-1, de-1, fi-1)
//   net.layout             ports and credentials (testnet.json)
//   net.env                what an engine needs in its environment to trust the probe and DNS
//   await net.stopServer('tcp'); await net.startServer('tcp');
//   await net.control('/drop?kind=tcp'); await net.stats(); net.leaks([...needles])
//   await net.stop();
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '../..');
const KINDS = ['tcp', 'xhttp', 'hysteria2'];

function tools(build = process.env.VELKORA_BUILD_DIR || path.join(ROOT, 'build/linux')) {
  return {
    xray: process.env.VELKORA_SERVER_ENGINE || path.join(build, 'tools/engine/xray'),
    testnet: process.env.VELKORA_TESTNET || path.join(build, 'tools/testnet/velkora-testnet'),
  };
}

const sleep = ms => new Promise(r => setTimeout(r, ms));

function portOpen(port, host = '127.0.0.1') {
  return new Promise(resolve => {
    const s = net.connect({ host, port });
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

async function waitPort(port, open, ms = 10000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await portOpen(port) === open) return true;
    await sleep(20);
  }
  return false;
}

// Ends a child (SIGTERM, then SIGKILL if it lingers) and waits for it.
function stopChild(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise(resolve => {
    const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
    child.once('exit', () => { clearTimeout(timer); resolve(); });
    child.kill('SIGTERM');
  });
}

function logged(cmd, args, logFile) {
  const out = fs.openSync(logFile, 'w');
  const child = spawn(cmd, args, { stdio: ['ignore', out, out] });
  fs.closeSync(out);
  return child;
}

// Waits until a UDP server answers on the port, as far as one can tell from outside: a
// Hysteria 2 server answers nothing to junk, so for it the engine's own log line is awaited.
async function waitLog(file, re, ms = 10000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    try { if (re.test(fs.readFileSync(file, 'utf8'))) return true; } catch (e) { /* not yet */ }
    await sleep(20);
  }
  return false;
}

async function start({ dir, base = 47410, dns = [], build } = {}) {
  const t = tools(build);
  fs.mkdirSync(dir, { recursive: true });
  execFileSync(t.testnet, ['make', dir, '--xray', t.xray, '--base', String(base)], { stdio: ['ignore', 'ignore', 'inherit'] });
  const layout = JSON.parse(fs.readFileSync(path.join(dir, 'testnet.json'), 'utf8'));
  const entries = JSON.parse(fs.readFileSync(path.join(dir, 'servers.json'), 'utf8'));
  const servers = {};

  async function startServer(kind) {
    const log = path.join(dir, `server-${kind}.log`);
    servers[kind] = logged(t.xray, ['run', '-c', path.join(dir, `server-${kind}.json`)], log);
    const up = kind === 'hysteria2'
      ? await waitLog(log, /started/)
      : await waitPort(layout.server[kind], true);
    if (!up) throw new Error(`the ${kind} server engine did not start: ` + fs.readFileSync(log, 'utf8'));
  }
  async function stopServer(kind) {
    await stopChild(servers[kind]);
    servers[kind] = null;
  }

  const serve = logged(t.testnet, ['serve', dir, ...dns.flatMap(d => ['--dns', d])], path.join(dir, 'testnet.log'));
  try {
    for (const k of KINDS) await startServer(k);
    if (!(await waitPort(layout.control, true))) throw new Error('velkora-testnet serve did not start: ' + fs.readFileSync(path.join(dir, 'testnet.log'), 'utf8'));
  } catch (e) {
    await stopChild(serve);
    for (const k of KINDS) await stopChild(servers[k]);
    throw e;
  }

  async function control(p, method = 'POST') {
    const r = await fetch(`http://127.0.0.1:${layout.control}${p}`, { method });
    if (!r.ok) throw new Error(`testnet control ${p}: ${r.status}`);
    return r.text();
  }
  return {
    dir, layout, entries, kinds: KINDS,
    entry: kind => entries.find(e => e.kind === kind),
    env: { SSL_CERT_FILE: path.join(dir, 'roots.pem') },
    startServer, stopServer, control,
    stats: async () => JSON.parse(await control('/stats', 'GET')),
    // { ok, text }: ok when the records hold none of the needles (and are not empty)
    leaks: needles => {
      try {
        return { ok: true, text: execFileSync(t.testnet, ['leaks', dir, ...needles], { encoding: 'utf8' }) };
      } catch (e) {
        return { ok: false, text: String(e.stdout || '') + String(e.stderr || '') };
      }
    },
    stop: async () => {
      await stopChild(serve);
      for (const k of KINDS) await stopChild(servers[k]);
    },
  };
}

module.exports = { start, tools, KINDS, portOpen, waitPort, stopChild };
