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
if [ "${VELKORA_IN_NETNS:-}" != 1 ]; then
  source "$root/scripts/lib.sh"
  configure_build linux velkora-vpn >/dev/null
  exec unshare -n env VELKORA_IN_NETNS=1 bash -c 'ip link set lo up && exec bash "$0"' "$0"
fi

seconds=${BENCH_SECONDS:-60}
program="$root/build/linux/app/velkora-vpn"
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=:$(cat "$work/display")
openbox >/dev/null 2>&1 &
dbus-daemon --session --nofork --address="unix:path=$work/bus" >/dev/null 2>&1 &
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/bus"
sleep 0.5

now_ms() { date +%s%3N; }

# The program's process and every descendant (web view helpers, the browser's processes).
tree() {
  local pids=("$1") i=0
  while [ $i -lt ${#pids[@]} ]; do
    for c in $(cat /proc/"${pids[$i]}"/task/*/children 2>/dev/null); do pids+=("$c"); done
    i=$((i + 1))
  done
  echo "${pids[@]}"
}
cpu_ticks() {  # utime + stime of the whole tree, in clock ticks
  local sum=0
  for p in $(tree "$1"); do
    read -r -a f < <(sed 's/^.*) //' /proc/"$p"/stat 2>/dev/null || true)
    [ ${#f[@]} -gt 13 ] && sum=$((sum + f[11] + f[12]))
  done
  echo $sum
}
memory_kb() {  # "rss pss" of the whole tree
  local rss=0 pss=0 r s
  for p in $(tree "$1"); do
    r=$(awk '/^Rss:/ {print $2}' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0)
    s=$(awk '/^Pss:/ {print $2}' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0)
    rss=$((rss + ${r:-0})); pss=$((pss + ${s:-0}))
  done
  echo "$rss $pss"
}
# The page's first paint: the page's dark colours replace the toolkit's light
# empty window at a point below any title bar.
painted() {
  local px
  px=$(import -window "$1" -crop 1x1+40+400 txt:- 2>/dev/null | grep -o 'srgb([0-9,]*)' | head -1)
  [ -n "$px" ] || return 1
  IFS=, read -r r g b <<<"${px//[srgb()]/}"
  [ $((r + g + b)) -lt 400 ]
}

measure() {  # measure <label> <PATH prefix or ""> <the program's DISPLAY> [NAME=value]; prints one table row
  local label=$1 pathPrefix=$2 progDisplay=$3 extra=${4:-VELKORA_BENCH=1} data="$work/data-$1"
  mkdir -p "$data"
  local start; start=$(now_ms)
  env "$extra" DISPLAY="$progDisplay" PATH="${pathPrefix:+$pathPrefix:}$PATH" LOCALAPPDATA="$data" XDG_CONFIG_HOME="$work/config" \
    GSETTINGS_BACKEND=keyfile "$program" >"$work/$label.out" 2>&1 &
  local pid=$!
  local win=""
  for _ in $(seq 600); do
    win=$(xdotool search --onlyvisible --name '^VELKORA VPN$' 2>/dev/null | head -1 || true)
    [ -n "$win" ] && break
    sleep 0.05
  done
  [ -n "$win" ] || { echo "$label: no window" >&2; kill $pid; return 1; }
  for _ in $(seq 600); do painted "$win" && break; sleep 0.02; done
  local paint=$(( $(now_ms) - start ))
  sleep 15  # start-up work settles
  read -r rss pss < <(memory_kb $pid)
  local t0; t0=$(cpu_ticks $pid); sleep "$seconds"; local t1; t1=$(cpu_ticks $pid)
  local shown=$(( (t1 - t0) * 1000 / $(getconf CLK_TCK) ))

  if [ "${label#window}" != "$label" ]; then
    # The page's own way to the tray: its close button, then "Свернуть в трей".
    eval "$(xdotool getwindowgeometry --shell "$win")"
    xdotool mousemove $((X + WIDTH - 18)) $((Y + 17)) click 1; sleep 2
    xdotool mousemove $((X + WIDTH / 2 - 110)) $((Y + HEIGHT / 2 - 10)) click 1
    unmapped() { [[ $(xwininfo -id "$win" 2>/dev/null) == *IsUnMapped* ]]; }
    for _ in $(seq 100); do unmapped && break; sleep 0.1; done
    unmapped || echo "$label: not hidden, hidden figure is of a shown window" >&2
  else
    xdotool windowminimize "$win"; sleep 1
  fi
  sleep 5
  t0=$(cpu_ticks $pid); sleep "$seconds"; t1=$(cpu_ticks $pid)
  local hidden=$(( (t1 - t0) * 1000 / $(getconf CLK_TCK) ))
  printf '| %-22s | %6d ms | %7d MB | %7d MB | %7d ms | %7d ms |\n' "$label" "$paint" $((rss / 1024)) $((pss / 1024)) "$shown" "$hidden"
  local all; all=$(tree $pid)
  kill -TERM $pid; wait $pid 2>/dev/null || true
  sleep 1
  for p in $all; do kill -KILL "$p" 2>/dev/null || true; done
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
