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

node -e 'require("http").createServer((q, s) => s.end("through the tunnel")).listen(47450, "127.0.0.1")' &
pids+=($!)
VELKORA_DEV_LOGS="$work" bash scripts/dev-backend > "$work/backend.out" 2>&1 &
backend=$!
pids+=($backend)
for _ in $(seq 100); do grep -q "VPN server engine" "$work/backend.out" && break; sleep 0.1; done
check "backend up" 1 "$(grep -c 'development service on' "$work/backend.out")"

json() {  # json .a.b < FILE: prints that member
  node -e 'let s = ""; process.stdin.on("data", d => s += d).on("end", () => {
    let v = JSON.parse(s);
    for (const k of process.argv[1].split(".").filter(Boolean)) v = v[k];
    console.log(v);
  })' "$1"
}
token=$(curl -s -H 'x-hwid: t1' --data-binary '{}' http://127.0.0.1:47400/api/app/register | json .token)
curl -s -o /dev/null -H 'x-hwid: t1' -H "Authorization: Bearer $token" --data-binary '{}' http://127.0.0.1:47400/api/app/trial
curl -s -H 'x-hwid: t1' -H "Authorization: Bearer $token" http://127.0.0.1:47400/api/app/config > "$work/config.json"
count=$(json .servers.length < "$work/config.json")
check "servers listed" 1 "$([ "$count" -ge 1 ] && echo 1 || echo 0)"

# One client engine per server, each with only that server's outbound.
client() {  # client <index> <http port>
  node -e '
    const [file, i, port] = process.argv.slice(1);
    const entry = JSON.parse(require("fs").readFileSync(file, "utf8")).servers[+i];
    console.log(JSON.stringify({ log: { loglevel: "warning" },
      inbounds: [{ listen: "127.0.0.1", port: +port, protocol: "http" }], outbounds: [entry.outbound] }));
  ' "$work/config.json" "$1" "$2" > "$work/client$1.json"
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
