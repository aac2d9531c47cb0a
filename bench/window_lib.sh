# Shared by the window benchmarks (bench/window*.sh, bench/login_background.sh): the
# build and the network namespace they run in, an X session of their own, the
# program's process tree and what it costs. Source it first, with `root` set; the X
# and process functions want `work` set to a temporary folder.

# Outside the namespace: builds the named targets (and, with trials=1, the WebKit
# trial library the benchmarks preload), then runs the benchmark script again in a
# network namespace of its own with only loopback up. Does not return.
enter_bench_netns() {
  local script=$1 trials=$2; shift 2
  source "$root/scripts/lib.sh"
  configure_build linux "$@" >/dev/null
  if [ "$trials" = 1 ]; then
    mkdir -p "$root/build/linux/bench"
    # shellcheck disable=SC2046
    g++ -std=c++2b -O2 -Wall -Wextra -shared -fPIC -o "$root/build/linux/bench/libwebkit_trials.so" \
      "$root/bench/webkit_trials.cpp" $(pkg-config --cflags --libs webkit2gtk-4.1) -ldl
  fi
  exec unshare -n env VELKORA_IN_NETNS=1 bash -c 'ip link set lo up && exec bash "$0"' "$script"
}

# Xvfb, openbox and a session bus; sets DISPLAY, DBUS_SESSION_BUS_ADDRESS and xvfb_pid.
start_x_session() {
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.05; done
  export DISPLAY=:$(cat "$work/display")
  openbox >/dev/null 2>&1 &
  dbus-daemon --session --nofork --address="unix:path=$work/bus" >/dev/null 2>&1 &
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/bus"
  sleep 0.5
}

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

# One line per thread of the tree of $1 (or of the single process $2 when given):
# "tid process thread ticks", names with blanks as "_".
thread_ticks() {
  local p pc
  for p in ${2:-$(tree "$1")}; do
    pc=$(tr ' ' _ <"/proc/$p/comm" 2>/dev/null) || continue
    cat /proc/"$p"/task/*/stat 2>/dev/null | awk -v pc="$pc" '{
      i = index($0, "("); j = length($0); while (j > i && substr($0, j, 1) != ")") j--
      name = substr($0, i + 1, j - i - 1); gsub(/ /, "_", name)
      split(substr($0, j + 2), f, " "); print $1, pc, name, f[12] + f[13] }'
  done
}

# The page's first paint: the page's dark colours replace the toolkit's light
# empty window at a point below any title bar.
painted() {
  local px r g b
  px=$(import -window "$1" -crop 1x1+40+400 txt:- 2>/dev/null | grep -o 'srgb([0-9,]*)' | head -1)
  [ -n "$px" ] || return 1
  IFS=, read -r r g b <<<"${px//[srgb()]/}"
  [ $((r + g + b)) -lt 400 ]
}

# The first visible window titled as the program's, within 30 s; empty if none.
find_window() {
  local win=""
  for _ in $(seq 600); do
    win=$(xdotool search --onlyvisible --name '^VELKORA VPN$' 2>/dev/null | head -1 || true)
    [ -n "$win" ] && break
    sleep 0.05
  done
  echo "$win"
}

# The page's own way to the tray: its close button, then "Свернуть в трей".
# Fails when the window is still mapped 10 s later.
hide_to_tray() {
  local win=$1 X Y WIDTH HEIGHT SCREEN
  eval "$(xdotool getwindowgeometry --shell "$win")"
  xdotool mousemove $((X + WIDTH - 18)) $((Y + 17)) click 1; sleep 2
  xdotool mousemove $((X + WIDTH / 2 - 110)) $((Y + HEIGHT / 2 - 10)) click 1
  for _ in $(seq 100); do
    [[ $(xwininfo -id "$win" 2>/dev/null) == *IsUnMapped* ]] && return 0
    sleep 0.1
  done
  return 1
}

# Ends the program and whatever of its tree outlives it.
stop_tree() {
  local pid=$1 all
  all=$(tree "$pid")
  kill -TERM "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true
  sleep 1
  for p in $all; do kill -KILL "$p" 2>/dev/null || true; done
}
