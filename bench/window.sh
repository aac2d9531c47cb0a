#!/usr/bin/env bash
# The program's own window beside the app-mode browser fallback, in one run:
#   - time from the program's start to the page's first paint;
#   - resident memory of the program and all its web view processes at idle
#     (RSS summed, and PSS summed, which counts shared pages once);
#   - their CPU time over BENCH_SECONDS (default 60) shown and idle, and over the
#     same time hidden to the tray (the browser has no tray: it is minimised).
# Runs in a network namespace of its own with Xvfb and openbox; the fallback is
# forced by a wrapper that plays the first app-mode browser looked for and
# starts Debian's chromium (as root it needs --no-sandbox).
# Usage: bench/window.sh   (builds build/linux first)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/window_lib.sh"
[ "${VELKORA_IN_NETNS:-}" = 1 ] || enter_bench_netns "$0" 0 velkora-vpn

seconds=${BENCH_SECONDS:-60}
program="$root/build/linux/app/velkora-vpn"
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

start_x_session

measure() {  # measure <label> <PATH prefix or ""> <the program's DISPLAY> [NAME=value]; prints one table row
  local label=$1 pathPrefix=$2 progDisplay=$3 extra=${4:-VELKORA_BENCH=1} data="$work/data-$1"
  mkdir -p "$data"
  local start; start=$(now_ms)
  env "$extra" DISPLAY="$progDisplay" PATH="${pathPrefix:+$pathPrefix:}$PATH" LOCALAPPDATA="$data" XDG_CONFIG_HOME="$work/config" \
    GSETTINGS_BACKEND=keyfile "$program" >"$work/$label.out" 2>&1 &
  local pid=$!
  local win; win=$(find_window)
  [ -n "$win" ] || { echo "$label: no window" >&2; kill $pid; return 1; }
  for _ in $(seq 600); do painted "$win" && break; sleep 0.02; done
  local paint=$(( $(now_ms) - start ))
  sleep 15  # start-up work settles
  read -r rss pss < <(memory_kb $pid)
  local t0; t0=$(cpu_ticks $pid); sleep "$seconds"; local t1; t1=$(cpu_ticks $pid)
  local shown=$(( (t1 - t0) * 1000 / $(getconf CLK_TCK) ))

  if [ "${label#window}" != "$label" ]; then
    hide_to_tray "$win" || echo "$label: not hidden, hidden figure is of a shown window" >&2
  else
    xdotool windowminimize "$win"; sleep 1
  fi
  sleep 5
  t0=$(cpu_ticks $pid); sleep "$seconds"; t1=$(cpu_ticks $pid)
  local hidden=$(( (t1 - t0) * 1000 / $(getconf CLK_TCK) ))
  printf '| %-22s | %6d ms | %7d MB | %7d MB | %7d ms | %7d ms |\n' "$label" "$paint" $((rss / 1024)) $((pss / 1024)) "$shown" "$hidden"
  stop_tree $pid
}

# The fallback: the program's own window cannot be made when GTK finds no display,
# so the wrapper gets the display from its own file instead of the environment.
mkdir -p "$work/fallback"
cat >"$work/fallback/microsoft-edge" <<EOF
#!/bin/sh
export DISPLAY=$DISPLAY
exec /usr/bin/chromium --no-sandbox --test-type --disable-gpu "\$@"
EOF
chmod +x "$work/fallback/microsoft-edge"

echo "CPU over ${seconds} s; memory at idle after 15 s; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); $(date -u '+%Y-%m-%d %H:%M UTC'); commit $(git -C "$root" rev-parse --short HEAD)"
echo "| way                    | 1st paint | RSS sum  | PSS sum  | CPU shown | CPU hidden |"
echo "|------------------------|-----------|----------|----------|-----------|------------|"
measure window "" "$DISPLAY"
# The same window drawing without GL compositing (what a machine without a GPU
# gets from Mesa's software GL is costlier than plain software drawing).
measure window-no-compositing "" "$DISPLAY" WEBKIT_DISABLE_COMPOSITING_MODE=1
measure app-mode-browser "$work/fallback" ""
