#!/usr/bin/env bash
# The adapter becomes v2ray in the same process: the engine it starts answers on 10809,
# and killing the pid that was started ends the engine. Runs in a network namespace of its own.
set -euo pipefail
writer=$1 compat=$2
if [ "${VELKORA_IN_NETNS:-}" != 1 ]; then
  exec unshare -n env VELKORA_IN_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
dir=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; rm -rf "$dir"' EXIT
"$writer" "$dir" >/dev/null
port_open() { (exec 3<>/dev/tcp/127.0.0.1/10809) 2>/dev/null; }
if port_open; then echo "10809 already taken"; exit 1; fi
"$compat" run -c "$dir/smart-auto.json" >"$dir/engine.log" 2>&1 &
pid=$!
for _ in $(seq 100); do port_open && break; sleep 0.05; done
port_open || { echo "engine never listened"; cat "$dir/engine.log"; exit 1; }
exe=$(readlink "/proc/$pid/exe")
[ "$exe" = "$(readlink -f "$(command -v v2ray)")" ] || { echo "pid $pid runs $exe, not v2ray"; exit 1; }
started=$pid; kill -9 "$pid"; wait "$pid" 2>/dev/null || true; pid=""
for _ in $(seq 40); do port_open || break; sleep 0.05; done
if port_open; then echo "engine still listening after kill"; exit 1; fi
echo "engine ran as $exe in pid $started and ended with it"
