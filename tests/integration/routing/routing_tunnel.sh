#!/usr/bin/env bash
# Traffic really goes where each routing mode says, with the engine run on the configuration the
# builder writes. The test servers (tools/testnet) send whatever reaches them to 127.0.0.1 on the
# port asked for, where the site answers "tunnel <kind>"; the same port on a national address
# (2.26.8.1) and on a foreign one (8.8.4.4), both on loopback here, answers "direct". So the
# answer tells which way the engine sent the request.
# Needs VELKORA_BUILD_DIR (the servers' engine and tools/testnet).
set -uo pipefail
build_config=$1 engine_exe=$2
: "${VELKORA_BUILD_DIR:?the Linux build folder (its tools/engine/xray and tools/testnet)}"
here=$(cd "$(dirname "$0")" && pwd)
if [ "${VELKORA_ROUTING_NETNS:-}" != 1 ]; then
  exec bash "$here/in_netns.sh" bash "$0" "$@"
fi
source "$here/../../support/testnet.sh"
work=$(mktemp -d)
pids=()
engine=""
cleanup() {
  [ -n "$engine" ] && kill -9 "$engine" 2>/dev/null
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  testnet_stop
  wait 2>/dev/null; rm -rf "$work"
}
trap cleanup EXIT
failures=0
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# The secure DNS server (reached only through a server) knows both names; the national one is
# in the hosts file too, for the direct dial.
testnet_start "$work/net" 47460 national-site.velkora=2.26.8.1 foreign-site.velkora=8.8.4.4 || exit 1
site=$(testnet_json "$work/net/testnet.json" .site)
node -e '
  const http = require("http");
  for (const host of ["2.26.8.1", "8.8.4.4"])
    http.createServer((q, s) => s.end("direct")).listen(+process.argv[1], host);
' "$site" & pids+=($!)
for _ in $(seq 100); do (exec 3<>"/dev/tcp/8.8.4.4/$site") 2>/dev/null && break; sleep 0.05; done

# run_case NAME SELECTED ROUTING then "URL=EXPECTED" pairs; EXPECTED is a pattern.
run_case() {
  local name=$1 selected=$2 routing=$3; shift 3
  if port_open 10809; then echo "FAIL $name: 10809 still taken"; failures=$((failures + 1)); return; fi
  "$build_config" "$work/net/servers.json" "$selected" "$routing" > "$work/config.json" || {
    echo "FAIL $name: no configuration"; failures=$((failures + 1)); return; }
  # The engine checks the probe's and the secure DNS server's certificates with the system's roots.
  SSL_CERT_FILE="$work/net/roots.pem" "$engine_exe" run -c "$work/config.json" > "$work/engine.log" 2>&1 & engine=$!
  for _ in $(seq 200); do port_open 10809 && break; sleep 0.05; done
  for pair in "$@"; do
    local url=${pair%=*} want=${pair##*=} got
    got=$(curl -s --max-time 5 -x http://127.0.0.1:10809 "$url")
    [ -n "$got" ] || got="(no answer)"
    # shellcheck disable=SC2053 # a pattern on purpose
    if [[ $got == $want ]]; then echo "ok   $name: $url -> $got"
    else echo "FAIL $name: $url -> $got, expected $want"; failures=$((failures + 1)); fi
  done
  kill -9 "$engine"; wait "$engine" 2>/dev/null; engine=""
  for _ in $(seq 40); do port_open 10809 || break; sleep 0.05; done
}

national=http://2.26.8.1:$site/ foreign=http://8.8.4.4:$site/ named=http://site.invalid:$site/
run_case "all traffic" nl-1 '{"mode":"all"}' "$national=tunnel tcp" "$foreign=tunnel tcp" "$named=tunnel tcp"
# Any of the three: which one answers the probe first is not this test's point.
run_case "all traffic, balancer" auto '' "$foreign=tunnel *" "$named=tunnel *"
run_case "sites" nl-1 '{"mode":"sites","proxy":{"domain":["domain:site.invalid"],"ip":["8.8.4.4"]}}' \
  "$national=direct" "$foreign=tunnel tcp" "$named=tunnel tcp" "http://other.invalid:$site/=(no answer)"
run_case "sites, nothing chosen" nl-1 '{"mode":"sites"}' "$foreign=direct" "$named=(no answer)"
# By name too: the engine resolves the name and the national list applies to the address.
run_case "smart" nl-1 '{"mode":"smart"}' "$national=direct" "$foreign=tunnel tcp" "$named=tunnel tcp" \
  "http://national-site.velkora:$site/=direct" "http://foreign-site.velkora:$site/=tunnel tcp"
run_case "smart, balancer" auto '{"mode":"smart"}' "$national=direct" "$foreign=tunnel *" \
  "http://national-site.velkora:$site/=direct"
run_case "smart with own lists" nl-1 \
  '{"mode":"smart","proxy":{"ip":["2.26.8.1/32"]},"direct":{"ip":["8.8.4.0/24"],"domain":["domain:site.invalid"]}}' \
  "$national=tunnel tcp" "$foreign=direct" "$named=(no answer)"

if [ "$failures" -ne 0 ]; then echo "--- engine log"; tail -n 20 "$work/engine.log"; fi
exit $((failures > 0))
