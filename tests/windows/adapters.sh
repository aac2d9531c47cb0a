#!/usr/bin/env bash
# The VPN adapter check against network interfaces that this test creates in the
# namespace of tests/windows/run: Wine shows each Linux interface as an adapter.
# usage: adapters.sh <velkora_win_tests.exe>
set -u
tests=$1
failed=0
check() {  # check <expected adapter name or empty>
  if ! VELKORA_EXPECT_VPN="$1" wine "$tests" --gtest_also_run_disabled_tests \
      --gtest_filter='WinAdapters.DISABLED_ReportsThePreparedAdapter' >/tmp/velkora-adapters.$$ 2>&1; then
    cat /tmp/velkora-adapters.$$; echo "FAILED: expected '$1'"; failed=1
  fi
  rm -f /tmp/velkora-adapters.$$
}
cleanup() { ip link del lan0 2>/dev/null; ip link del WireGuard1 2>/dev/null; }
trap cleanup EXIT

ip link add lan0 type veth peer name lan1 && ip link set lan0 up && ip link set lan1 up || exit 1
check ""                     # ordinary adapters are no VPN
ip link add WireGuard1 type veth peer name peer-a && ip link set peer-a up && ip link set WireGuard1 up || exit 1
check "WireGuard1"           # found through "wireguard", whatever the letter case
ip link set WireGuard1 down
check ""                     # the same adapter while down
exit $failed
