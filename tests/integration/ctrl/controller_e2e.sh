#!/usr/bin/env bash
# Runs the controller's end-to-end test in a network namespace of its own, where the
# fixed ports are free and nothing can leave the machine.
set -euo pipefail
if [ "${VELKORA_IN_NETNS:-}" != 1 ]; then
  exec unshare -n env VELKORA_IN_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
exec "$@"
