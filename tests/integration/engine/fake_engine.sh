#!/usr/bin/env bash
# The fake engine does what the test asks: listen after a delay, never listen, exit at once,
# with the mode taken from the environment or from the file beside the configuration.
set -euo pipefail
fake=$1
if [ "${VELKORA_IN_NETNS:-}" != 1 ]; then
  exec unshare -n env VELKORA_IN_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
dir=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; rm -rf "$dir"' EXIT
echo '{}' > "$dir/config.json"
open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

VELKORA_FAKE_ENGINE="listen 400" "$fake" run -c "$dir/config.json" >/dev/null & pid=$!
sleep 0.15
if open 10809; then echo "listened before its delay"; exit 1; fi
for _ in $(seq 60); do open 10809 && break; sleep 0.05; done
open 10809 && open 10808 || { echo "not listening after the delay"; exit 1; }
kill -9 "$pid"; wait "$pid" 2>/dev/null || true; pid=""

echo "never" > "$dir/fake-engine.mode"
"$fake" run -c "$dir/config.json" >/dev/null & pid=$!
sleep 0.5
kill -0 "$pid" || { echo "'never' ended"; exit 1; }
if open 10809; then echo "'never' listened"; exit 1; fi
kill -9 "$pid"; wait "$pid" 2>/dev/null || true; pid=""

set +e
VELKORA_FAKE_ENGINE="exit 7" timeout 5 "$fake" run -c "$dir/config.json" >/dev/null; code=$?
"$fake" run -c "$dir/missing.json" 2>/dev/null; missing=$?
set -e
[ "$code" -eq 7 ] || { echo "exit mode gave $code"; exit 1; }
[ "$missing" -ne 0 ] || { echo "missing configuration accepted"; exit 1; }
echo "fake engine: listen, never and exit behave"
