#!/usr/bin/env bash
# The Windows program with the engine it carries, under Wine: traffic really goes through
# the tunnel. A local VPN server engine (VLESS on 127.0.0.1:47461) sends whatever reaches it
# to 127.0.0.1 on the asked port, where a site answers "tunnel"; the same port on a national
# address (2.26.8.1) and on a foreign one (8.8.4.4), both on loopback in this namespace,
# answers "direct". A made-up .invalid name only resolves through the tunnel.
# Runs in the namespace and prefix of tests/windows/run.
# usage: tunnel.sh <velkora-vpn.exe> <engine payload the program carries>
set -u
source "$(dirname "$0")/checks.sh"
exe=$1
payload=$2
vless="$(dirname "$0")/../support/vless.js"
outbound=$(node "$vless" outbound 47461) || exit 1
SERVERS='[{"id":"nl","name":"Amsterdam","outbound":'$outbound'},{"id":"de","name":"Frankfurt","outbound":'$outbound'}]'


work=$(mktemp -d /tmp/velkora-tunnel.XXXXXX)
pids=()
server=""
cleanup() {
  for p in "${pids[@]}" $server; do kill -9 "$p" 2>/dev/null; done
  wine reg delete "$KEY" /v ProxyServer /f >/dev/null 2>&1
  wine reg delete "$KEY" /v ProxyOverride /f >/dev/null 2>&1
  wine reg add "$KEY" /v ProxyEnable /t REG_DWORD /d 0 /f >/dev/null 2>&1
  ip addr del 2.26.8.1/32 dev lo 2>/dev/null
  ip addr del 8.8.4.4/32 dev lo 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

accepting() { (exec 3<>"/dev/tcp/$2/$1") 2>/dev/null; }
local_accepting() { accepting "$1" 127.0.0.1; }
refusing() { ! local_accepting "$1"; }
json_string() { printf '%s' "$1" | sed 's/\\/\\\\/g; s/"/\\"/g; s/^/"/; s/$/"/'; }

ip addr add 2.26.8.1/32 dev lo
ip addr add 8.8.4.4/32 dev lo
node -e '
  const http = require("http");
  for (const [host, body] of [["127.0.0.1", "tunnel"], ["2.26.8.1", "direct"], ["8.8.4.4", "direct"]])
    http.createServer((q, s) => s.end(body)).listen(47463, host);
' & pids+=($!)
node "$vless" server 47461 > "$work/server.json" || exit 1
start_server() {
  v2ray -config "$work/server.json" > "$work/server.log" 2>&1 & server=$!
  within 10 local_accepting 47461
}
stop_server() { kill -9 "$server"; wait "$server" 2>/dev/null; server=""; }
start_server
within 10 accepting 47463 2.26.8.1 || { echo "the local sites did not start"; exit 1; }

data=$(data_folder) || exit 1
end_leftovers || exit 1
rm -rf "$data"

start_program() {
  wine "$exe" >/dev/null 2>&1 &
  pid=$!
  pids+=("$pid")
  within 60 serving
}
connect() {  # connect <selected id> <routing JSON>
  refusing 10809 || { echo "     10809 taken before connecting"; return 1; }
  local t0 t1
  t0=$(date +%s%N)
  bridge connectEx "[$(json_string "$SERVERS"),\"$1\",\"Test\",$(json_string "$2")]" >/dev/null
  reaches_on || return 1
  t1=$(date +%s%N)
  echo "     connectEx -> ON in $(((t1 - t0) / 1000000)) ms ($1, $2)"
}
disconnect() { bridge disconnect >/dev/null; within 20 state_is OFF && within 10 refusing 10809; }
fetch() {  # fetch <curl proxy args...> <url>: the answer's body, or "(no answer)"
  local got
  got=$(curl -s --max-time 8 "$@")
  echo "${got:-(no answer)}"
}
through() {  # through <url> <expected>: over the HTTP inbound, as the system proxy sends it
  eq "$(fetch -x http://127.0.0.1:10809 "$1")" "$2"
}
proxy_is_ours() {
  eq "$(regval ProxyEnable)" 0x1 && eq "$(regval ProxyServer)" 127.0.0.1:10809 && eq "$(regval ProxyOverride)" "$BYPASS"
}

national=http://2.26.8.1:47463/ foreign=http://8.8.4.4:47463/ named=http://site.invalid:47463/

# The engine's own check, as a Windows program: a refused configuration gives status 23.
echo '{"outbounds":[{"protocol":"no-such-protocol"}]}' > "$work/bad.json"
code=0; wine "$payload" run -test -c "$(winepath -w "$work/bad.json")" >/dev/null 2>&1 || code=$?
check "the engine refuses a bad configuration with status 23" eq "$code" 23
code=0; wine "$payload" run -test -c "$(winepath -w "$work/server.json")" >/dev/null 2>&1 || code=$?
check "and accepts a good one with status 0" eq "$code" 0

users_proxy
check "the program serves 127.0.0.1:47321" start_program
check "connectEx (all traffic) reaches ON" connect nl '{"mode":"all"}'
check "the registry proxy is 127.0.0.1:10809 with the bypass list" proxy_is_ours
check "the engine written out is the one the program carries" \
  eq "$(sha256sum < "$data/core/xray.exe")" "$(sha256sum < "$payload")"
check "the engine's log names the core" grep -q '^V2Ray 4\.34' "$data/xray.log"
check "10809 (HTTP) reaches a name only the tunnel knows" through "$named" tunnel
check "10809 CONNECT tunnel reaches it too" eq "$(fetch -p -x http://127.0.0.1:10809 "$named")" tunnel
check "10808 (SOCKS) reaches it too" eq "$(fetch --socks5-hostname 127.0.0.1:10808 "$named")" tunnel
check "all traffic: a national address goes through the tunnel" through "$national" tunnel
stop_server
check "with the server gone the engine answers 503" \
  eq "$(curl -s -o /dev/null -w '%{http_code}' --max-time 8 -x http://127.0.0.1:10809 "$named")" 503
check "the server engine comes back" start_server
check "disconnect gives OFF and frees 10809" disconnect
check "disconnect puts the user's proxy back exactly" users_proxy_is_back

# The routing modes change where traffic goes.
check "connectEx (smart) reaches ON" connect nl '{"mode":"smart"}'
check "smart: a national address goes direct" through "$national" direct
check "smart: a foreign address goes through the tunnel" through "$foreign" tunnel
check "smart: a name goes through the tunnel" through "$named" tunnel
check "disconnect after smart" disconnect

check "connectEx (sites, balancer) reaches ON" connect auto \
  '{"mode":"sites","proxy":{"domain":["domain:site.invalid"],"ip":["8.8.4.4"]}}'
check "sites: a listed address goes through the tunnel" through "$foreign" tunnel
check "sites: a listed name goes through the tunnel" through "$named" tunnel
check "sites: another address goes direct" through "$national" direct
check "sites: another .invalid name cannot resolve directly" through http://other.invalid:47463/ "(no answer)"
check "disconnect after sites" disconnect
check "the user's proxy is back after three connections" users_proxy_is_back

# Killed while ON: the engine goes with the program; the next start repairs the registry.
check "connectEx before the kill reaches ON" connect de '{"mode":"all"}'
kill -9 "$pid"; wait "$pid" 2>/dev/null
check "the engine died with the program" within 15 refusing 10809
check "the switched proxy outlives the killed program" proxy_is_ours
check "the program starts again" start_program
check "start-up put the user's proxy back" within 10 users_proxy_is_back
check "a fresh start is OFF" state_is OFF

echo "tunnel: $failures failing"
[ "$failures" -eq 0 ]
