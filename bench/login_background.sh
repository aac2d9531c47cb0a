#!/usr/bin/env bash
# The log-in a user with "start at log-in" and "connect at start" switched on goes
# through: the program started as its autostart entry starts it (--background), the
# page connecting by itself in a window that is never shown. Prints the time from the
# start to "ON", checks that no window was shown and that traffic goes through the
# tunnel, then the CPU of the program and all its web view processes over the next
# BENCH_SECONDS (default 60) as a share of one core, with the busiest threads.
#
# The user's earlier session is set up first: a run of the program (shown) whose page
# finds the service's account token and the preference in its storage, put there by
# the benchmark's preloaded trial library before the page's own scripts (that run is
# not measured; the measured run is the program as shipped, nothing preloaded).
# Everything runs in a network namespace of its own: Xvfb, openbox, a session bus, the
# development service and the tests' VPN servers, one of each kind (tests/support/testnet.sh).
# Usage: bench/login_background.sh   (builds build/linux first)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/linux"
source "$root/bench/window_lib.sh"
[ "${VELKORA_IN_NETNS:-}" = 1 ] || enter_bench_netns "$0" 1 velkora-vpn velkora-devservice velkora_go_engine velkora_testnet

seconds=${BENCH_SECONDS:-60}
program="$build/app/velkora-vpn"
shim="$build/bench/libwebkit_trials.so"
hz=$(getconf CLK_TCK)
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

start_x_session

fail() { echo "login_background: $*" >&2; exit 1; }

source "$root/tests/support/testnet.sh"
VELKORA_BUILD_DIR=$build testnet_start "$work/net" 47410 >"$work/testnet.log" 2>&1 || { cat "$work/testnet.log"; fail "no VPN servers"; }
(cd "$root" && exec "$build/tools/devservice/velkora-devservice" --servers "$work/net/servers.json") >"$work/devservice.log" 2>&1 &
for _ in $(seq 100); do
  (exec 3<>/dev/tcp/127.0.0.1/47400) 2>/dev/null && break
  sleep 0.1
done

# An account with the day's trial, registered as another device would.
token=$(curl -s -X POST -H 'x-hwid: bench-other' -H 'Content-Type: application/json' --data '{}' \
  http://127.0.0.1:47400/api/app/register | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
[ -n "$token" ] || fail "no account"
curl -s -o /dev/null -X POST -H 'x-hwid: bench-other' -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  --data '{}' http://127.0.0.1:47400/api/app/trial

# The bridge answers only callers that carry the run's key, which each start writes anew.
state() {
  curl -s -X POST --max-time 5 -H "X-Velkora-Key: $(cat "$work/data/VELKORA VPN/instance-key" 2>/dev/null)" \
    http://127.0.0.1:47321/bridge/state --data '[]' || true
}
port_free() { for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/47321) 2>/dev/null || return 0; sleep 0.1; done; return 1; }
# The engine checks the probe of "Авто" and the secure DNS server against the test root.
run_env=(PATH="$PATH" LOCALAPPDATA="$work/data" XDG_CONFIG_HOME="$work/config" GSETTINGS_BACKEND=keyfile
  SSL_CERT_FILE="$work/net/roots.pem")

# The earlier session: the page stores the sign-in and the preference.
SEED="localStorage.setItem('token', '$token'); localStorage.setItem('autoconnect', '1');"
env "${run_env[@]}" LD_PRELOAD="$shim" VELKORA_TRIAL_JS_START="$SEED" "$program" >"$work/setup.out" 2>&1 &
pid=$!
win=$(find_window)
[ -n "$win" ] || fail "setup: no window"
for _ in $(seq 300); do [[ $(state) == *'"state":"ON"'* ]] && break; sleep 0.1; done
[[ $(state) == *'"state":"ON"'* ]] || fail "setup: the page did not connect by itself: $(state)"
stop_tree "$pid"
port_free || fail "the setup run still holds the port"

# The log-in.
t0=$(now_ms)
env "${run_env[@]}" "$program" --background >"$work/login.out" 2>&1 &
pid=$!
on=""
for _ in $(seq 600); do
  if [[ $(state) == *'"state":"ON"'* ]]; then on=$(now_ms); break; fi
  sleep 0.1
done
[ -n "$on" ] || fail "no \"ON\" within 60 s: $(state)"
visible=$(xdotool search --onlyvisible --name '^VELKORA VPN$' 2>/dev/null | wc -l || true)
[ "$visible" = 0 ] || fail "a window was shown"
got=$(curl -s --max-time 10 -x http://127.0.0.1:10809 'http://velkora-bench.invalid:47400/dev/mail?format=json' || true)
[[ $got == *'"mails"'* ]] || fail "\"ON\" but nothing came through the tunnel: $got"

a=$(thread_ticks "$pid"); t1=$(now_ms)
sleep "$seconds"
b=$(thread_ticks "$pid"); t2=$(now_ms)
visible=$(xdotool search --onlyvisible --name '^VELKORA VPN$' 2>/dev/null | wc -l || true)
[ "$visible" = 0 ] || fail "a window was shown during the minute"

echo "start with --background to \"ON\": $((on - t0)) ms (state read every 100 ms)"
echo "window shown: no"
awk -v secs="$((t2 - t1))" -v hz="$hz" '
  function pct(t) { return sprintf("%.2f %%", 100 * t / hz / (secs / 1000)) }
  NR == FNR { before[$1] = $4; next }
  { d = $4 - (($1 in before) ? before[$1] : 0); all += d; t = $2 ":" $3; sub(/[0-9]+$/, "", t); thread[t] += d }
  END {
    printf "CPU over %d s, program and web view processes: %s of one core\n", secs / 1000, pct(all)
    for (k = 0; k < 4; k++) {
      best = ""; for (t in thread) if (best == "" || thread[t] > thread[best]) best = t
      if (best == "" || thread[best] <= 0) break
      printf "  %s %s\n", best, pct(thread[best]); delete thread[best]
    }
  }' <(echo "$a") <(echo "$b")
stop_tree "$pid"
