#!/usr/bin/env bash
# Resident memory of the program at rest, right after a burst of 24 bridge
# requests with 1 MiB bodies at once, and a few seconds later.
# usage: bench/bridge_memory.sh [program]   (default: build/linux/app/velkora-vpn)
# Runs inside its own network namespace; prints one line of figures in KiB.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
prog=${1:-$root/build/linux/app/velkora-vpn}
if [ "${VELKORA_IN_NETNS:-}" != 1 ]; then
  exec unshare -n env VELKORA_IN_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/bin"
printf '#!/bin/sh\nexec sleep 600\n' > "$work/bin/microsoft-edge"
printf '#!/bin/sh\nexit 0\n' > "$work/bin/xdg-open"
chmod +x "$work/bin/"*
LOCALAPPDATA="$work/data" PATH="$work/bin:/usr/bin:/bin" GSETTINGS_BACKEND=memory DISPLAY= "$prog" >/dev/null 2>&1 &
pid=$!
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/47321) 2>/dev/null && break; sleep 0.1; done
rss() { awk '/^VmRSS/ {print $2}' "/proc/$pid/status"; }
key() { cat "$work/data/VELKORA VPN/instance-key"; }
curl -s -X POST -H "X-Velkora-Key: $(key)" --data '[]' http://127.0.0.1:47321/bridge/state >/dev/null
sleep 1
idle=$(rss)
# SHAPE=one: one long string; many (the default): the same megabyte as many short strings.
if [ "${SHAPE:-many}" = one ]; then
  python3 -c 'import json; print(json.dumps(["x" * (1024 * 1024 - 6)]))' > "$work/big.json"
else
  python3 -c 'print("[" + ",".join(["\"ab\""] * (1024 * 1024 // 5)) + "]")' > "$work/big.json"
fi
curls=()
for _ in $(seq 24); do
  curl -s -X POST -H 'Content-Type: application/json' -H "X-Velkora-Key: $(key)" --data-binary "@$work/big.json" \
    http://127.0.0.1:47321/bridge/state >/dev/null &
  curls+=($!)
done
peak=0
while [ "$(jobs -rp | wc -l)" -gt 1 ]; do r=$(rss); [ "$r" -gt "$peak" ] && peak=$r; sleep 0.02; done
wait "${curls[@]}"
after=$(rss)
sleep 3
later=$(rss)
echo "${SHAPE:-many}: idle ${idle} KiB, peak ${peak} KiB, right after ${after} KiB, 3 s later ${later} KiB"
