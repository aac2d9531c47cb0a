#!/usr/bin/env bash
# The page as the Windows program serves it under Wine, driven in Debian's chromium
# (page.js) against the development service and the tests' VPN servers of every kind:
# chosen in the page, each server connects and carries traffic; so does "Авто".
# This script owns the Wine side and everything that listens (servers, service, program);
# page.js owns the browser.
# Runs in the namespace and prefix of tests/windows/run.
# usage: page.sh <velkora-vpn.exe> <velkora_test_child.exe> <Linux build folder>
# With VELKORA_PAGE_SHOT=<file.png> the page at "ON" is also saved there, for looking at.
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/checks.sh"
exe=$1 child=$2
export VELKORA_BUILD_DIR=$3
source "$here/../support/testnet.sh"
service_bin=$VELKORA_BUILD_DIR/tools/devservice/velkora-devservice
[ -x "$service_bin" ] || { echo "FAIL no development service at $service_bin (build velkora-devservice in build/linux)"; exit 1; }

work=$(mktemp -d /tmp/velkora-page.XXXXXX)
net=$work/net
trusted="" pid="" service_pid="" node_pid=""
cleanup() {
  local n
  # The browser ends with node: on SIGTERM playwright closes it, and once node is gone
  # the browser's pipe closes, which ends it too.
  if [ -n "$node_pid" ]; then
    kill "$node_pid" 2>/dev/null
    for n in $(seq 50); do kill -0 "$node_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$node_pid" 2>/dev/null; wait "$node_pid" 2>/dev/null
  fi
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    # Quit as the tray does, so the engine and the registry are put back by the program;
    # killed only when that does not end it.
    bridge quit >/dev/null 2>&1
    for n in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null
  fi
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
  testnet_stop
  [ -n "$trusted" ] && wine "$child" distrust-root "$trusted" >/dev/null 2>&1
  reset_proxy
  rm -rf "$work"
}
trap cleanup EXIT

# Links the program opens (with no web view here, the page itself at its one-use
# address) end in xdg-open, through rundll32 and Wine's browser bridge: this one only
# writes them down, so the test's own browser is the only one.
mkdir -p "$work/bin"
printf '#!/bin/sh\necho "$1" >> "%s/opened.txt"\n' "$work" > "$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"

testnet_start "$net" 47440 || exit 1
# The entries pin their servers' root; the probe that "Авто" measures with is checked
# with the machine's store, where the root goes.
trusted=$(winepath -w "$net/roots.pem")
wine_tries wine "$child" trust-root "$trusted" || exit 1

(cd "$here/../.." && exec "$service_bin" --servers "$net/servers.json") > "$work/service.log" 2>&1 &
service_pid=$!
within 15 accepting 47400 || { echo "FAIL the development service did not start:"; sed 's/^/     | /' "$work/service.log"; exit 1; }

data=$(data_folder) || exit 1
end_leftovers || exit 1
rm -rf "$data"
PATH="$work/bin:$PATH" wine "$exe" >/dev/null 2>&1 &
pid=$!
t0=$(date +%s%N)
if ! within 60 serving; then echo "FAIL the program did not serve 127.0.0.1:47321"; program_log 20; exit 1; fi
echo "     the program served its bridge $((($(date +%s%N) - t0) / 1000000)) ms after its start"

# The browser's caches and profile stay out of the user's home.
export HOME=$work/home
# Bounded below the test's own time limit, so the clean-up here always runs.
# The address the program opened the default browser at, with its one-use ticket.
if ! within 20 grep -qxE 'http://127\.0\.0\.1:47321/\?ticket=[0-9a-f]{32}' "$work/opened.txt"; then
  echo "FAIL the program opened no address with a ticket"; program_log 20; exit 1
fi
launch=$(grep -m1 -xE 'http://127\.0\.0\.1:47321/\?ticket=[0-9a-f]{32}' "$work/opened.txt")
timeout -k 5 120 node "$here/page.js" "$launch" "$net" &
node_pid=$!
status=0
wait "$node_pid" || status=$?
node_pid=""
if [ "$status" != 0 ]; then
  echo "     the program's log:"; program_log 20
  [ -s "$data/xray.log" ] && { echo "     the engine's log:"; sed 's/^/     | /' "$data/xray.log" | tail -n 12; }
  exit 1
fi
