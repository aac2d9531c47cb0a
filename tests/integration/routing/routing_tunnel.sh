#!/usr/bin/env bash
# Traffic really goes where each routing mode says. A local VPN server engine sends whatever
# reaches it to 127.0.0.1 on the same port ("tunnel"); the same port on a national address
# (2.26.8.1) and on a foreign one (8.8.4.4), both on loopback here, answers "direct". So the
# answer tells which way the engine built from our configuration sent the request.
set -uo pipefail
build_config=$1 engine_exe=$2
if [ "${VELKORA_IN_NETNS:-}" != 1 ]; then
  exec unshare -n -m env VELKORA_IN_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
# A host name with a national address, known only inside this mount namespace.
mount --make-rprivate /
hosts=$(mktemp)
{ cat /etc/hosts; echo "2.26.8.1 national-site.test"; echo "8.8.4.4 foreign-site.test"; } > "$hosts"
mount --bind "$hosts" /etc/hosts
ip addr add 2.26.8.1/32 dev lo
ip addr add 8.8.4.4/32 dev lo
work=$(mktemp -d)
pids=()
engine=""
cleanup() {
  [ -n "$engine" ] && kill -9 "$engine" 2>/dev/null
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  wait 2>/dev/null; rm -rf "$work"
}
trap cleanup EXIT
failures=0
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

node -e '
  const http = require("http");
  for (const [host, body] of [["127.0.0.1", "tunnel"], ["2.26.8.1", "direct"], ["8.8.4.4", "direct"]])
    http.createServer((q, s) => s.end(body)).listen(47463, host);
' & pids+=($!)

vless="$(dirname "$0")/../../support/vless.js"
node "$vless" server 47461 > "$work/server.json" || exit 1
v2ray -config "$work/server.json" > "$work/server.log" 2>&1 & pids+=($!)

outbound=$(node "$vless" outbound 47461) || exit 1
echo '[{"id":"nl","name":"Amsterdam","outbound":'"$outbound"'},{"id":"de","name":"Frankfurt","outbound":'"$outbound"'}]' \
  > "$work/servers.json"
for _ in $(seq 100); do port_open 47461 && port_open 47463 && break; sleep 0.05; done

# run_case NAME SELECTED ROUTING then "URL=EXPECTED" pairs
run_case() {
  local name=$1 selected=$2 routing=$3; shift 3
  if port_open 10809; then echo "FAIL $name: 10809 still taken"; failures=$((failures + 1)); return; fi
  "$build_config" "$work/servers.json" "$selected" "$routing" > "$work/config.json" || {
    echo "FAIL $name: no configuration"; failures=$((failures + 1)); return; }
  "$engine_exe" run -c "$work/config.json" > "$work/engine.log" 2>&1 & engine=$!
  for _ in $(seq 200); do port_open 10809 && break; sleep 0.05; done
  for pair in "$@"; do
    local url=${pair%=*} want=${pair##*=} got
    got=$(curl -s --max-time 5 -x http://127.0.0.1:10809 "$url")
    [ -n "$got" ] || got="(no answer)"
    if [ "$got" = "$want" ]; then echo "ok   $name: $url -> $got"
    else echo "FAIL $name: $url -> $got, expected $want"; failures=$((failures + 1)); fi
  done
  kill -9 "$engine"; wait "$engine" 2>/dev/null; engine=""
  for _ in $(seq 40); do port_open 10809 || break; sleep 0.05; done
}

national=http://2.26.8.1:47463/ foreign=http://8.8.4.4:47463/ named=http://site.invalid:47463/
run_case "all traffic" nl '{"mode":"all"}' "$national=tunnel" "$foreign=tunnel" "$named=tunnel"
run_case "all traffic, balancer" auto '' "$foreign=tunnel" "$named=tunnel"
run_case "sites" nl '{"mode":"sites","proxy":{"domain":["domain:site.invalid"],"ip":["8.8.4.4"]}}' \
  "$national=direct" "$foreign=tunnel" "$named=tunnel" "http://other.invalid:47463/=(no answer)"
run_case "sites, nothing chosen" nl '{"mode":"sites"}' "$foreign=direct" "$named=(no answer)"
# By name too: the engine resolves the name and the national list applies to the address.
run_case "smart" nl '{"mode":"smart"}' "$national=direct" "$foreign=tunnel" "$named=tunnel" \
  "http://national-site.test:47463/=direct" "http://foreign-site.test:47463/=tunnel"
run_case "smart, balancer" auto '{"mode":"smart"}' "$national=direct" "$foreign=tunnel"
run_case "smart with own lists" nl \
  '{"mode":"smart","proxy":{"ip":["2.26.8.1/32"]},"direct":{"ip":["8.8.4.0/24"],"domain":["domain:site.invalid"]}}' \
  "$national=tunnel" "$foreign=direct" "$named=(no answer)"

if [ "$failures" -ne 0 ]; then echo "--- engine log"; tail -n 20 "$work/engine.log"; fi
exit $((failures > 0))
