'use strict';
// A stand-in for the program's page route, used only while the program has no
// server of its own: serves the built pages with the desktop rewrites applied.
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');

const WORDING = [
  ['Вход на другом телефоне', 'Вход на другом устройстве'],
  ['потеряете телефон', 'потеряете устройство'],
  ['на новом телефоне', 'на новом устройстве'],
];

function wording(s) {
  let out = '';
  for (let i = 0; i < s.length;) {
    const hit = WORDING.find(([from]) => s.startsWith(from, i));
    if (hit) { out += hit[1]; i += hit[0].length; } else out += s[i++];
  }
  return out;
}

// The page as the program delivers it: the bridge script before app.js, the desktop
// wording, and the window chrome blocks at the end of the head and the start of the body.
function deliverIndex(index, styleBlock, bodyBlock) {
  let s = index.replace('<script src="app.js"></script>', '<script src="bridge.js"></script><script src="app.js"></script>');
  s = wording(s);
  s = s.replace('</head>', () => styleBlock);
  return s.replace('<body>', () => bodyBlock);
}

// app.js as delivered, from the script with its build settings filled in.
function deliverApp(configured, origin) {
  return wording(configured.replace(`const API = "${origin}/api/app";`, 'const API = "/api/app";'));
}

function startStatic({ root, build, origin, port = 0 }) {
  const read = f => fs.readFileSync(f, 'utf8');
  const files = {
    'index.html': () => deliverIndex(read(path.join(root, 'ui/index.html')),
      read(path.join(root, 'chrome/style.html')), read(path.join(root, 'chrome/body.html'))),
    'app.js': () => deliverApp(read(path.join(build, 'generated/ui/app.js')), origin),
    'bridge.js': () => read(path.join(root, 'ui/bridge.js')),
  };
  const server = http.createServer((req, res) => {
    const p = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\//, '') || 'index.html';
    if (p.startsWith('flags/')) { res.writeHead(404); res.end(); return; }
    if (p.startsWith('bridge/')) { res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8' }); res.end(p === 'bridge/version' ? '1.0 (Linux)' : ''); return; }
    const f = files[p];
    if (!f) { res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' }); res.end('404 page not found\n'); return; }
    res.writeHead(200, { 'Content-Type': p.endsWith('.html') ? 'text/html; charset=utf-8' : 'application/javascript; charset=utf-8', 'Cache-Control': 'no-store' });
    res.end(f());
  });
  return new Promise(resolve => server.listen(port, '127.0.0.1', () => resolve(server)));
}

module.exports = { startStatic, deliverIndex, deliverApp };
