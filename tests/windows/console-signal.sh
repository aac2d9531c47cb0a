#!/usr/bin/env bash
# Ctrl+C reaches the console control handler: SIGINT to a Wine console program is
# delivered as CTRL_C_EVENT. (Wine delivers nothing to a windowed program, so the
# program itself is checked through the end of the session instead.)
# usage: console-signal.sh <velkora_test_child.exe>
set -u
work=$(mktemp -d)
watcher=
trap '[ -n "$watcher" ] && kill -9 "$watcher" 2>/dev/null; rm -rf "$work"' EXIT
VELKORA_CHILD_ID_FILE=$(winepath -w "$work/id") wine "$1" signals >"$work/out" 2>&1 &
pid=$!
# A loaded machine can take many seconds to start a Wine process; a signal sent before
# the handler is in place would test nothing.
for _ in $(seq 600); do grep -qs ready "$work/out" && [ -s "$work/id" ] && break; sleep 0.1; done
grep -qs ready "$work/out" || { kill -9 "$pid"; echo "FAIL not ready within 60 s"; exit 1; }
# The status is read on the Windows side: the Unix process of a Wine program that is
# already ending may be killed by Wine itself (status 137 after "stopped").
wine "$1" exit-code-of "$(tr -d '\r\n' <"$work/id")" >"$work/status" 2>&1 &
watcher=$!
for _ in $(seq 600); do grep -qs watching "$work/status" && break; sleep 0.1; done
grep -qs watching "$work/status" || { kill -9 "$pid"; echo "FAIL the watcher did not start:"; cat "$work/status"; exit 1; }
kill -INT "$pid"
if ! timeout 30 tail --pid="$pid" -f /dev/null; then kill -9 "$pid"; echo "FAIL still running"; exit 1; fi
wait "$pid"
unix_status=$?
timeout 30 tail --pid="$watcher" -f /dev/null
[ "$(tr -d '\r' <"$work/status" | tail -n 1)" = "exit 0" ] ||
  { echo "FAIL Windows status (Unix status $unix_status):"; cat "$work/status"; exit 1; }
[ "$(tr -d '\r' <"$work/out")" = "$(printf 'ready\nstopped')" ] || { echo "FAIL output:"; cat "$work/out"; exit 1; }
echo "ok   SIGINT ran the handler and the process ended with Windows status 0 (Unix status $unix_status)"
