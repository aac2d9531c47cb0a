#!/usr/bin/env bash
# The Linux adapter list: an interface counts only while it is up, and it is found by its
# name or by the description that sysfs gives it. Runs in namespaces of its own.
set -euo pipefail
probe=$1
if [ "${VELKORA_IN_NETNS:-}" != 1 ]; then
  exec unshare -n -m env VELKORA_IN_NETNS=1 bash -c \
    'mount --make-rprivate / && mount -t sysfs sysfs /sys && ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
expect() {
  local got; got=$("$probe")
  if [ "$got" != "$1" ]; then echo "expected '$1', got '$got' ($2)"; ip -br link; exit 1; fi
  echo "ok: '$got' ($2)"
}
expect "" "loopback only"
ip link add corpvpn0 type bridge
expect "" "corpvpn0 down"
ip link set corpvpn0 up
expect "corpvpn0" "corpvpn0 up"
ip link del corpvpn0
ip link add br7 type bridge
ip link set br7 alias "OpenVPN Data Channel" up
expect "br7" "matched through the alias"
