#!/usr/bin/env bash
# The program's own window beside the app-mode browser fallback, in one run:
#   - start to first paint, cold (a new data folder: no web view cache, no browser
#     profile) and warm (the same folder started again), in ROUNDS interleaved rounds,
#     medians; the operating system's file cache is left alone (the machine is shared);
#   - memory while shown on the first screen: PSS summed over the program and every web
#     view or browser process (shared pages counted once), minute by minute for MINUTES
#     (default 5) each, and the window alone on for LONG more minutes (default 0).
# BEFORE=path/to/velkora-vpn adds another build of the program as a third way (e.g. one
# made before a change to the web view), measured the same way in the same rounds.
# Runs in a network namespace of its own with Xvfb and openbox; the fallback is forced by
# a wrapper that plays the first app-mode browser looked for and starts Debian's chromium.
# Usage: bench/window_memory.sh   (builds build/linux first)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/window_lib.sh"
[ "${VELKORA_IN_NETNS:-}" = 1 ] || enter_bench_netns "$0" 0 velkora-vpn

rounds=${ROUNDS:-5}
minutes=${MINUTES:-5}
long=${LONG:-0}
program="$root/build/linux/app/velkora-vpn"
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

start_x_session

mkdir -p "$work/fallback"
cat >"$work/fallback/microsoft-edge" <<EOF
#!/bin/sh
export DISPLAY=$DISPLAY
exec /usr/bin/chromium --no-sandbox --test-type --disable-gpu "\$@"
EOF
chmod +x "$work/fallback/microsoft-edge"

ways=(window fallback)
[ -n "${BEFORE:-}" ] && ways+=(before)

# start <way> <data folder>: starts one way; sets pid, win and paint (ms to first paint).
start() {
  local way=$1 data=$2 bin=$program display=$DISPLAY pathPrefix="" t0
  case $way in
    fallback) display=""; pathPrefix="$work/fallback" ;;  # no display for GTK: the window cannot be made
    before) bin=$BEFORE ;;
  esac
  for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/47321) 2>/dev/null || break; sleep 0.1; done
  mkdir -p "$data"
  t0=$(now_ms)
  env VELKORA_BENCH=1 DISPLAY="$display" PATH="${pathPrefix:+$pathPrefix:}$PATH" LOCALAPPDATA="$data" \
    XDG_CONFIG_HOME="$data/config" XDG_CACHE_HOME="$data/cache" GSETTINGS_BACKEND=keyfile "$bin" >>"$work/$way.out" 2>&1 &
  pid=$!
  win=$(find_window)
  [ -n "$win" ] || { echo "window_memory: $way: no window" >&2; exit 1; }
  paint=""
  for _ in $(seq 1500); do painted "$win" && { paint=$(( $(now_ms) - t0 )); break; }; sleep 0.01; done
  [ -n "$paint" ] || { echo "window_memory: $way: never painted" >&2; exit 1; }
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

# The largest processes of the tree, by PSS: "name MB, …".
biggest() {
  for p in $(tree "$1"); do
    printf '%s %s\n' "$(awk '/^Pss:/ {print $2}' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0)" \
      "$(tr ' ' _ <"/proc/$p/comm" 2>/dev/null)$(grep -ao -- '--type=[a-z-]*' /proc/"$p"/cmdline 2>/dev/null | head -1 | sed 's/--type=/:/')"
  done | sort -rn | head -4 | awk '{ printf "%s%s %d MB", (NR > 1 ? ", " : ""), $2, $1 / 1024 }'
}

echo "The window beside the app-mode browser fallback, 410×840 under Xvfb and openbox, first screen (signed out)"
echo "$(date -u '+%Y-%m-%d %H:%M UTC'); commit $(git -C "$root" rev-parse --short HEAD)$(git -C "$root" diff --quiet HEAD -- ui desktop app || echo ' (uncommitted changes)');" \
  "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); WebKitGTK $(pkg-config --modversion webkit2gtk-4.1); $(chromium --version 2>/dev/null | head -1)"

# First paint, cold then warm for each way, the ways interleaved and their order turned each round.
for round in $(seq "$rounds"); do
  for k in $(seq 0 $(( ${#ways[@]} - 1 ))); do
    way=${ways[$(( (k + round) % ${#ways[@]} ))]}
    for kind in cold warm; do
      start "$way" "$work/data-$way-$round"
      echo "$paint" >>"$work/paint-$way-$kind"
      sleep 3  # the start's own work done before the next start
      stop_tree "$pid"
    done
  done
  echo "round $round of $rounds: $(for w in "${ways[@]}"; do printf '%s %s/%s ms  ' "$w" "$(tail -1 "$work/paint-$w-cold")" "$(tail -1 "$work/paint-$w-warm")"; done)" >&2
done
echo
echo "| way | first paint, cold (median) | warm (median) | cold, every round | warm, every round |"
echo "|---|---|---|---|---|"
for w in "${ways[@]}"; do
  echo "| $w | $(median <"$work/paint-$w-cold") ms | $(median <"$work/paint-$w-warm") ms | $(paste -sd' ' "$work/paint-$w-cold") | $(paste -sd' ' "$work/paint-$w-warm") |"
done

# Memory, shown and left alone: each way warm, one after the other.
echo
echo "| way | minute | RSS summed | PSS summed | largest by PSS |"
echo "|---|---|---|---|---|"
for w in "${ways[@]}"; do
  start "$w" "$work/data-$w-1"
  total=$minutes
  [ "$w" = window ] && total=$((minutes + long))
  for m in $(seq "$total"); do
    sleep 60
    read -r rss pss < <(memory_kb "$pid")
    echo "| $w | $m | $((rss / 1024)) MB | $((pss / 1024)) MB | $(biggest "$pid") |"
    [ "$m" = "$minutes" ] && echo "$w $pss" >>"$work/pss-at"
  done
  stop_tree "$pid"
done
awk -v m="$minutes" '{ p[$1] = $2 } END { if (p["fallback"] > 0) for (w in p) if (w != "fallback")
  printf "PSS after %d min: %s %d MB against the fallback %d MB: %.2f×\n", m, w, p[w] / 1024, p["fallback"] / 1024, p[w] / p["fallback"] }' "$work/pss-at"
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at the end, $(date -u '+%H:%M UTC')"
