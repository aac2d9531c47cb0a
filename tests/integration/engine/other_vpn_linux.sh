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
# Any kind of interface will do; kernels differ in which kinds they offer.
add_link() {
  ip link add "$1" type bridge 2>/dev/null || ip link add "$1" type veth peer name "$1p" 2>/dev/null ||
    ip tuntap add dev "$1" mode tun
}
expect "" "loopback only"
add_link corpvpn0
expect "" "corpvpn0 down"
ip link set corpvpn0 up
expect "corpvpn0" "corpvpn0 up"
ip link del corpvpn0
add_link eth7
ip link set eth7 alias "OpenVPN Data Channel" up
expect "eth7" "matched through the alias"
