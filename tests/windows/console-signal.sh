#!/usr/bin/env bash
# Ctrl+C reaches the console control handler: SIGINT to a Wine console program is
# delivered as CTRL_C_EVENT. (Wine delivers nothing to a windowed program, so the
# program itself is checked through the end of the session instead.)
# usage: console-signal.sh <velkora_test_child.exe>
set -u
out=$(mktemp)
trap 'rm -f "$out"' EXIT
wine "$1" signals >"$out" 2>&1 &
pid=$!
# A loaded machine can take many seconds to start a Wine process; a signal sent before
# the handler is in place would test nothing.
for _ in $(seq 600); do grep -q ready "$out" && break; sleep 0.1; done
grep -q ready "$out" || { kill -9 "$pid"; echo "FAIL not ready within 60 s"; exit 1; }
kill -INT "$pid"
if ! timeout 30 tail --pid="$pid" -f /dev/null; then kill -9 "$pid"; echo "FAIL still running"; exit 1; fi
wait "$pid"
status=$?
[ "$status" -eq 0 ] || { echo "FAIL status $status, output:"; cat "$out"; exit 1; }
[ "$(tr -d '\r' <"$out")" = "$(printf 'ready\nstopped')" ] || { echo "FAIL output:"; cat "$out"; exit 1; }
echo "ok   SIGINT ran the handler and the process ended with status 0"
