#!/usr/bin/env bash
# The page's CPU at rest, before and now (see idle_cpu.js for the variables it reads).
source "$(dirname "$0")/../../scripts/lib.sh"
configure_build linux velkora-vpn || exit 1
exec unshare -n bash -c 'ip link set lo up && cd "$1" && node bench/ui/idle_cpu.js' _ "$VELKORA_ROOT"
