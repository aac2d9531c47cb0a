#!/usr/bin/env bash
# The development backend as scripts/run starts it: the service hands out one server of each
# kind, each reaches the site behind it by a name only the servers know, nothing of the user
# crosses the wire in the clear, and nothing gets through once the backend is gone.
# Fixed ports: run inside `unshare -n`.
set -u
cd "$(dirname "$0")/../.."
export VELKORA_BUILD_DIR=${1:?usage: devservice_tunnel.sh BUILD_DIR}
xray="$VELKORA_BUILD_DIR/tools/engine/xray"
work=$(mktemp -d)
failures=0
check() {
  if [ "$2" == "$3" ]; then echo "ok   $1"; else echo "FAIL $1: expected [$2], got [$3]"; failures=$((failures + 1)); fi
}
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

mkdir "$work/backend"
VELKORA_DEV_LOGS="$work/backend" bash scripts/dev-backend > "$work/backend.out" 2>&1 &
backend=$!
pids+=($backend)
for _ in $(seq 150); do grep -q "VPN servers on" "$work/backend.out" && break; sleep 0.1; done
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
kinds=$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).servers.map(s => s.kind).join(" "))' "$work/config.json")
check "one server of each kind" "tcp xhttp hysteria2" "$kinds"

# One client engine per server, each with only that server's outbound, as the service wrote it.
client() {  # client <index> <http port>
  node -e '
    const [file, i, port] = process.argv.slice(1);
    const entry = JSON.parse(require("fs").readFileSync(file, "utf8")).servers[+i];
    console.log(JSON.stringify({ log: { loglevel: "warning", access: "none" },
      inbounds: [{ listen: "127.0.0.1", port: +port, protocol: "http" }], outbounds: [entry.outbound] }));
  ' "$work/config.json" "$1" "$2" > "$work/client$1.json"
  "$xray" run -c "$work/client$1.json" > "$work/client$1.log" 2>&1 &
  pids+=($!)
}
i=0
for kind in $kinds; do
  port=$((47460 + i))
  client "$i" "$port"
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done
  check "the $kind server carries traffic" "tunnel $kind" \
    "$(curl -s --max-time 8 -x "http://127.0.0.1:$port" http://dev-secret-site.invalid:47417/)"
  i=$((i + 1))
done
user=$(json .userId < "$work/backend/testnet.json")
password=$(json .password < "$work/backend/testnet.json")
leaks=$("$VELKORA_BUILD_DIR/tools/testnet/velkora-testnet" leaks "$work/backend" "$user" "$password" dev-secret-site.invalid 2>&1)
check "nothing of the user in the clear" 0 "$?"
echo "$leaks" | sed 's/^/     /'

kill "$backend"; wait "$backend" 2>/dev/null
check "nothing without the backend" "" "$(curl -s --max-time 5 -x http://127.0.0.1:47460 http://dev-secret-site.invalid:47417/)"

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
