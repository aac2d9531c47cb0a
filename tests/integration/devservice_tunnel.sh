#!/usr/bin/env bash
# The development backend as scripts/run starts it: every server of the service's
# default list reaches a local site through the local VPN server engine, and
# nothing gets through once that engine is gone. Fixed ports: run inside `unshare -n`.
set -u
cd "$(dirname "$0")/../.."
export VELKORA_BUILD_DIR=${1:?usage: devservice_tunnel.sh BUILD_DIR}
work=$(mktemp -d)
failures=0
check() {
  if [ "$2" == "$3" ]; then echo "ok   $1"; else echo "FAIL $1: expected [$2], got [$3]"; failures=$((failures + 1)); fi
}
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

mkdir "$work/site" && echo "through the tunnel" > "$work/site/index.html"
python3 -m http.server 47450 --bind 127.0.0.1 --directory "$work/site" >/dev/null 2>&1 &
pids+=($!)
VELKORA_DEV_LOGS="$work" bash scripts/dev-backend > "$work/backend.out" 2>&1 &
backend=$!
pids+=($backend)
for _ in $(seq 100); do grep -q "VPN server engine" "$work/backend.out" && break; sleep 0.1; done
check "backend up" 1 "$(grep -c 'development service on' "$work/backend.out")"

token=$(curl -s -H 'x-hwid: t1' --data-binary '{}' http://127.0.0.1:47400/api/app/register | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
curl -s -o /dev/null -H 'x-hwid: t1' -H "Authorization: Bearer $token" --data-binary '{}' http://127.0.0.1:47400/api/app/trial
curl -s -H 'x-hwid: t1' -H "Authorization: Bearer $token" http://127.0.0.1:47400/api/app/config > "$work/config.json"
count=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["servers"]))' "$work/config.json")
check "servers listed" 1 "$([ "$count" -ge 1 ] && echo 1 || echo 0)"

# One client engine per server, each with only that server's outbound.
client() {  # client <index> <http port>
  python3 - "$work/config.json" "$1" "$2" > "$work/client$1.json" <<'PY'
import json, sys
entry = json.load(open(sys.argv[1]))["servers"][int(sys.argv[2])]
print(json.dumps({"log": {"loglevel": "warning"},
  "inbounds": [{"listen": "127.0.0.1", "port": int(sys.argv[3]), "protocol": "http"}],
  "outbounds": [entry["outbound"]]}))
PY
  v2ray -config "$work/client$1.json" > "$work/client$1.log" 2>&1 &
  pids+=($!)
}
for i in $(seq 0 $((count - 1))); do
  port=$((47460 + i))
  client "$i" "$port"
  for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
  check "server $i carries traffic" "through the tunnel" "$(curl -s --max-time 5 -x "http://127.0.0.1:$port" http://127.0.0.1:47450/)"
done

kill "$backend"; wait "$backend" 2>/dev/null
check "nothing without the server engine" "" "$(curl -s --max-time 5 -x http://127.0.0.1:47460 http://127.0.0.1:47450/)"

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
