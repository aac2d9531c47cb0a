'use strict';
// The page as the program of an earlier commit delivered it, for before-and-after
// comparisons: its files come from git, its build settings from this build's cache.
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { ROOT, BUILD } = require('./harness.js');
const { deliverIndex, deliverApp } = require('./static-server.js');

function settings() {
  const cache = fs.readFileSync(path.join(BUILD, 'CMakeCache.txt'), 'utf8');
  const out = {};
  for (const m of cache.matchAll(/^(VELKORA_[A-Z_]+):[A-Z]+=(.*)$/mg)) out[m[1]] = m[2];
  return out;
}

// { 'index.html', 'app.js', 'bridge.js' } as served for commit `rev`.
function pageAt(rev) {
  const show = p => execFileSync('git', ['-C', ROOT, 'show', `${rev}:${p}`], { encoding: 'utf8', maxBuffer: 1 << 24 });
  const s = settings();
  const origin = s.VELKORA_SERVICE_ORIGIN || 'http://127.0.0.1:47400';
  // As the build fills in @NAME@ (configure_file @ONLY) from its cache.
  const configured = show('ui/app.js').replace(/@(VELKORA_[A-Z_]+)@/g, (m, k) => (k in s ? s[k] : ''));
  return {
    'index.html': deliverIndex(show('ui/index.html'), show('chrome/style.html'), show('chrome/body.html')),
    'app.js': deliverApp(configured, origin),
    'bridge.js': show('ui/bridge.js'),
  };
}

module.exports = { pageAt };
