'use strict';
// The local VPN server engine that tests talk to: the development engine with one VLESS
// inbound, configured from vless-server.json, and the client's side of it (the outbound a
// server entry carries). From the command line, for the shell tests:
//   node vless.js server PORT [REDIRECT]   the server engine's configuration
//   node vless.js outbound PORT            the outbound that reaches it
const fs = require('node:fs');
const path = require('node:path');

const TEMPLATE = JSON.parse(fs.readFileSync(path.join(__dirname, 'vless-server.json'), 'utf8'));
const USER_ID = TEMPLATE.inbounds[0].settings.clients[0].id;

// Listens on 127.0.0.1:`port`; everything that reaches it goes to `redirect`
// ("127.0.0.1:0" keeps the port the client asked for), whatever name was asked.
function serverConfig(port, redirect = '127.0.0.1:0') {
  const config = structuredClone(TEMPLATE);
  config.inbounds[0].port = port;
  config.outbounds[0].settings.redirect = redirect;
  return config;
}

function outbound(port) {
  return {
    protocol: 'vless',
    settings: { vnext: [{ address: '127.0.0.1', port, users: [{ id: USER_ID, encryption: 'none' }] }] },
    streamSettings: { network: 'tcp' },
  };
}

module.exports = { USER_ID, serverConfig, outbound };

if (require.main === module) {
  const [what, port, redirect] = process.argv.slice(2);
  const n = Number(port);
  if (!Number.isInteger(n) || n <= 0 || n > 65535 || !['server', 'outbound'].includes(what)) {
    process.stderr.write('usage: vless.js server PORT [REDIRECT] | vless.js outbound PORT\n');
    process.exit(2);
  }
  process.stdout.write(JSON.stringify(what === 'server' ? serverConfig(n, redirect) : outbound(n)) + '\n');
}
