#!/usr/bin/env bash
# The engine is one self-contained program: copied alone into a folder of its own (as the
# program writes it out) and started with an empty environment, it serves 10809; the pid
# that was started is the engine itself, SIGTERM stops it in order (status 0) and SIGKILL of
# that pid frees the port. Runs in a network namespace of its own.
set -euo pipefail
writer=$1
if [ "${VELKORA_IN_NETNS:-}" != 1 ]; then
  exec unshare -n env VELKORA_IN_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
dir=$(mktemp -d)
mkdir "$dir/core"
cp "$2" "$dir/core/xray"
engine=$dir/core/xray
pid=""
trap '[ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; rm -rf "$dir"' EXIT
"$writer" "$dir" >/dev/null
port_open() { (exec 3<>/dev/tcp/127.0.0.1/10809) 2>/dev/null; }
start() {
  if port_open; then echo "10809 already taken"; exit 1; fi
  (cd "$dir/core" && exec env -i "$engine" run -c "$dir/smart-auto.json") >"$dir/engine.log" 2>&1 &
  pid=$!
  for _ in $(seq 100); do port_open && break; sleep 0.05; done
  port_open || { echo "engine never listened"; cat "$dir/engine.log"; exit 1; }
}
start
exe=$(readlink "/proc/$pid/exe")
[ "$exe" = "$(readlink -f "$engine")" ] || { echo "pid $pid runs $exe, not the engine"; exit 1; }
kill -TERM "$pid"; code=0; wait "$pid" || code=$?; pid=""
[ "$code" -eq 0 ] || { echo "SIGTERM: status $code, expected an orderly 0"; cat "$dir/engine.log"; exit 1; }
if port_open; then echo "engine still listening after SIGTERM"; exit 1; fi
start
started=$pid; kill -9 "$pid"; wait "$pid" 2>/dev/null || true; pid=""
for _ in $(seq 40); do port_open || break; sleep 0.05; done
if port_open; then echo "engine still listening after kill"; exit 1; fi
echo "engine served as $exe in pid $started, stopped on SIGTERM and ended with SIGKILL"
