#!/usr/bin/env bash
# The program's own window where a user leaves it: signed in, the home screen shown
# with the connection "ON" (focused, with another program's window focused, and
# minimised), the same with the connection off, and hidden to the tray with "ON". CPU of the program and all its web view processes (and, apart, of the X
# server that shows them) over BENCH_SECONDS (default 60) in each, with the busiest
# threads beside each figure: what the window spends its CPU on. Three ways: the program
# as shipped (GL compositing on a machine with a GPU render node, none without one),
# GL compositing and no compositing, each forced by WEBKIT_DISABLE_COMPOSITING_MODE.
# Then trials, "ON" and shown, measured the same way in the same run (TRIALS=0 skips
# them): WebKit settings the program could set on its web view, and the page with its
# background or its style animations switched off; and last the look of both ways,
# held still and compared pixel by pixel. Trials are put in from outside by
# bench/webkit_trials.cpp (preloaded), so the product measured is the one that ships.
#
# Everything runs in a network namespace of its own: Xvfb, openbox, a session bus,
# the development service, the tests' VPN servers and the program, which is driven
# as a user would: the purchase screen's "Войти через Telegram", the bot confirms in
# the "browser" (an xdg-open that plays the user on the bot's page), then the power
# button and the page's close button with "Свернуть в трей". The screen positions
# are those of the 410×840 window; each step checks that it got where it meant to.
# Screenshots of every "ON" screen go to BENCH_SHOTS (default build/bench-window-home).
# Usage: bench/window_home.sh   (builds build/linux first; BENCH_SETTLE=10 s before each figure;
# ONLY=regex runs only the trials whose label matches; WAYS='shipped gl none' the ways measured;
# ROUNDS=n rounds of the "ON" states, with their medians; LOOKS=0 leaves out the look and wheel checks;
# BEFORE=another build of the program, measured after it as shipped)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/linux"
source "$root/bench/window_lib.sh"
[ "${VELKORA_IN_NETNS:-}" = 1 ] || enter_bench_netns "$0" 1 velkora-vpn velkora-devservice velkora_go_engine velkora_testnet

seconds=${BENCH_SECONDS:-60}
settle=${BENCH_SETTLE:-10}
calm=${BENCH_CALM:-3}  # after the focus moves or the window is minimised
shots=${BENCH_SHOTS:-$build/bench-window-home}
program="$build/app/velkora-vpn"
PROGRAM=$program
shim="$build/bench/libwebkit_trials.so"
hz=$(getconf CLK_TCK)
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$shots"

start_x_session

fail() { echo "window_home: $*" >&2; import -window root "$shots/failed.png" 2>/dev/null || true; exit 1; }

# The development service with the tests' VPN servers, one of each kind from 127.0.0.1:47410
# on (tests/support/testnet.sh); they send everything to 127.0.0.1 on the port asked for.
source "$root/tests/support/testnet.sh"
VELKORA_BUILD_DIR=$build testnet_start "$work/net" 47410 >"$work/testnet.log" 2>&1 || { cat "$work/testnet.log"; fail "no VPN servers"; }
(cd "$root" && exec "$build/tools/devservice/velkora-devservice" --servers "$work/net/servers.json") >"$work/devservice.log" 2>&1 &
for _ in $(seq 100); do
  (exec 3<>/dev/tcp/127.0.0.1/47400) 2>/dev/null && break
  sleep 0.1
done

# The user's browser: a bot link is confirmed on the bot's page as a new user with a
# month's subscription; anything else is only noted.
mkdir -p "$work/bin"
cat >"$work/bin/xdg-open" <<EOF
#!/bin/sh
echo "\$1" >>"$work/opened"
case "\$1" in
  http://127.0.0.1:47400/dev/telegram\?nonce=*)
    curl -s -o /dev/null -X POST http://127.0.0.1:47400/dev/telegram --data "nonce=\${1##*nonce=}&user=bench_user&days=30" ;;
esac
EOF
chmod +x "$work/bin/xdg-open"

state() {
  curl -s -X POST --max-time 5 -H "X-Velkora-Key: $(cat "${DATA:-$work/data}/VELKORA VPN/instance-key" 2>/dev/null)" \
    http://127.0.0.1:47321/bridge/state --data '[]' || true
}
wait_state() {  # wait_state ON|OFF
  for _ in $(seq 150); do [[ $(state) == *"\"state\":\"$1\""* ]] && return 0; sleep 0.2; done
  fail "the connection never reached $1: $(state)"
}
# The home tab's icon lit: the home screen is shown (the purchase and sign-in screens
# have no tab bar). Counts the accent's pixels around the icon.
home_shown() {
  local lit
  lit=$(import -window "$win" png:- 2>/dev/null | convert - -crop 40x30+25+785 +repage -fx '(g > 0.6 && b > 0.5 && r < 0.45) ? 1 : 0' -format '%[fx:mean]' info: 2>/dev/null)
  awk -v m="${lit:-0}" 'BEGIN { exit !(m > 0.02) }'
}
at() { local X Y WIDTH HEIGHT SCREEN; eval "$(xdotool getwindowgeometry --shell "$win")"; xdotool mousemove $((X + $1)) $((Y + $2)); }
click() { at "$1" "$2"; xdotool click 1; }
slug() { echo "$1" | tr -c 'a-zA-Z0-9\n' - | tr -s - | sed 's/-$//'; }

# start_program <label> [NAME=value…]: sets pid and win; DATA=folder for another data folder.
start_program() {
  local label=$1; shift
  # A start while the last one still holds the port would only hand over to it.
  for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/47321) 2>/dev/null || break; sleep 0.1; done
  env "$@" PATH="$work/bin:$PATH" LOCALAPPDATA="${DATA:-$work/data}" XDG_CONFIG_HOME="$work/config" GSETTINGS_BACKEND=keyfile \
    SSL_CERT_FILE="$work/net/roots.pem" \
    "$PROGRAM" >"$work/$(slug "$label").out" 2>&1 &
  pid=$!
  win=$(find_window)
  [ -n "$win" ] || fail "$label: no window"
  [ "$(xdotool getwindowpid "$win" 2>/dev/null)" = "$pid" ] || fail "$label: the window is not the new program's"
  for _ in $(seq 600); do painted "$win" && break; sleep 0.02; done
  sleep 2
  # With a stored sign-in the home screen comes once the page has read it.
  for _ in $(seq 25); do home_shown && break; sleep 0.2; done
}

# Signed out, the purchase screen: its "Войти через Telegram" at the bottom, then
# the sign-in screen's; the bot link goes to the "browser", which confirms.
sign_in() {
  home_shown && return 0
  at 205 500
  for _ in $(seq 20); do xdotool click 5; done
  sleep 1
  click 205 675; sleep 1.5
  click 205 363
  for _ in $(seq 50); do [ -s "$work/opened" ] && break; sleep 0.2; done
  [ -s "$work/opened" ] || fail "sign-in: no bot link was opened"
  for _ in $(seq 50); do home_shown && break; sleep 0.2; done
  home_shown || fail "sign-in: the home screen did not come"
  sleep 1
}

# The power button, then "ON", and a request through the tunnel under a made-up
# name that only the servers' side can answer.
connect_on() {
  click 205 218
  wait_state ON
  local got
  got=$(curl -s --max-time 10 -x http://127.0.0.1:10809 'http://velkora-bench.invalid:47400/dev/mail?format=json' || true)
  [[ $got == *'"mails"'* ]] || fail "\"ON\" but nothing came through the tunnel: $got"
}

# measure <way> <state>: one table row of CPU shares over `seconds`.
measure() {
  local way=$1 what=$2 a b xa xb t0 t1
  a=$(thread_ticks "$pid"); xa=$(thread_ticks "" "$xvfb_pid"); t0=$(now_ms)
  sleep "$seconds"
  b=$(thread_ticks "$pid"); xb=$(thread_ticks "" "$xvfb_pid"); t1=$(now_ms)
  awk -v way="$way" -v what="$what" -v secs="$(( t1 - t0 ))" -v hz="$hz" -v xa="$xa" -v xb="$xb" '
    function pct(t) { return sprintf("%5.1f %%", 100 * t / hz / (secs / 1000)) }
    NR == FNR { before[$1] = $4; next }
    {
      d = $4 - (($1 in before) ? before[$1] : 0); all += d
      p = $2 ~ /^WebKitWeb/ ? "web" : $2 ~ /^WebKitNet/ ? "net" : $2 == "velkora-vpn" ? "ui" : "other"
      proc[p] += d
      t = $3; sub(/[0-9]+$/, "", t); thread[(p == "ui" ? "" : p ":") t] += d
    }
    END {
      n = split(xa, xs, "\n"); for (i = 1; i <= n; i++) { split(xs[i], f, " "); xbefore[f[1]] = f[4] }
      n = split(xb, xs, "\n"); for (i = 1; i <= n; i++) { split(xs[i], f, " "); x += f[4] - xbefore[f[1]] }
      top = ""
      for (k = 0; k < 4; k++) {
        best = ""; for (t in thread) if (best == "" || thread[t] > thread[best]) best = t
        if (best == "" || thread[best] <= 0) break
        top = top (top == "" ? "" : ", ") best " " pct(thread[best]); delete thread[best]
      }
      # With GL compositing the WebKit page process now and then crashes; the window loads
      # the page again, but a row measured meanwhile says so rather than pass for a cheap window.
      if (what ~ /shown/ && 100 * proc["web"] / hz / (secs / 1000) < 1) top = "THE WEB VIEW DREW NOTHING: figure not valid; " top
      printf "| %-34s | %-10s | %s | %s | %s | %s | %s | %s | %s |\n", way, what, pct(all), pct(proc["ui"]), pct(proc["web"]),
        pct(proc["net"]), pct(proc["other"]), pct(x), top
    }' <(echo "$a") <(echo "$b")
}

shot() { import -window "$win" "$shots/$1.png" 2>/dev/null || true; }

# Another program's window, to take the focus from ours.
other_window() {
  if [ -z "${other:-}" ] || ! xdotool getwindowname "$other" >/dev/null 2>&1; then
    xmessage -geometry 300x120+900+100 "другая программа" >/dev/null 2>&1 &
    for _ in $(seq 100); do other=$(xdotool search --onlyvisible --name '^xmessage$' 2>/dev/null | head -1 || true); [ -n "$other" ] && break; sleep 0.05; done
    [ -n "$other" ] || fail "no other window"
  fi
  xdotool windowactivate "$other" 2>/dev/null || true
  for _ in $(seq 50); do [ "$(xdotool getactivewindow 2>/dev/null || true)" = "$other" ] && return 0; sleep 0.1; done
  fail "the other window did not take the focus"
}
ours_again() {
  xdotool windowactivate "$win" 2>/dev/null || true
  for _ in $(seq 50); do [ "$(xdotool getactivewindow 2>/dev/null || true)" = "$win" ] && return 0; sleep 0.1; done
  fail "the window did not take the focus back"
}
minimise() {
  xdotool windowminimize "$win" 2>/dev/null || true
  for _ in $(seq 50); do [[ $(xwininfo -id "$win" 2>/dev/null) == *IsUnMapped* ]] && return 0; sleep 0.1; done
  fail "the window did not minimise"
}
# The median of each state's rows so far ("all" column), one row per state.
medians() {
  local label=$1
  awk -F"|" -v way="$label" 'index($2, way) { gsub(/^ +| +$/, "", $3); v[$3] = v[$3] " " $4 + 0 }
    END { for (s in v) { n = split(v[s], a, " "); for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
      m = n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
      printf "  median of %d, %s: %.1f %% (%s )\n", n, s, m, v[s] } }' "$work/rows"
}

# The places a user leaves the window, for one way of drawing it: "ON" shown and
# focused, shown with another window focused and minimised, in ROUNDS interleaved
# rounds; then off shown and "ON" hidden to the tray once.
way() {
  local label=$1; shift
  start_program "$label" "$@"
  sign_in
  connect_on; sleep "$settle"; shot "$(slug "$label")-on"
  for _ in $(seq "${ROUNDS:-1}"); do
    ours_again; sleep "$calm"
    measure "$label" '"ON" shown' | tee -a "$work/rows"
    other_window; sleep "$calm"; shot "$(slug "$label")-on-away"
    measure "$label" '"ON" away' | tee -a "$work/rows"
    minimise; sleep "$calm"
    measure "$label" '"ON" minimised' | tee -a "$work/rows"
  done
  ours_again; sleep "$calm"
  [ "${ROUNDS:-1}" -gt 1 ] && medians "$label" | sort
  click 205 218; wait_state OFF; sleep "$settle"; shot "$(slug "$label")-off"
  measure "$label" "off shown"
  connect_on; sleep 2
  hide_to_tray "$win" || fail "$label: the window did not hide to the tray"
  sleep "$settle"
  measure "$label" '"ON" hidden'
  stop_tree "$pid"
}

# trial <label> [NAME=value…]: "ON" and shown.
trial() {
  local label=$1; shift
  [[ $label =~ ${ONLY:-.} ]] || return 0
  start_program "$label" "$@"
  home_shown || fail "$label: not on the home screen"
  connect_on; sleep "$settle"; shot "$(slug "$label")-on"
  measure "$label" '"ON" shown'
  grep '^trial:' "$work/$(slug "$label").out" | sed "s/^/  $label: /" >>"$work/trials.txt" || true
  stop_tree "$pid"
}

# look <label> [NAME=value…]: the home screen "ON" held still, for a pixel comparison:
# the same seeded background drawn once, no style animation, the running time hidden.
look() {
  local label=$1; shift
  start_program "$label" LD_PRELOAD="$shim" VELKORA_TRIAL_JS_START="$SEED" VELKORA_TRIAL_JS="$STOP_CANVAS" \
    VELKORA_TRIAL_CSS="$NO_STYLE #timer { visibility: hidden !important; }" "$@"
  home_shown || fail "$label: not on the home screen"
  connect_on; sleep 3; shot "look-$(slug "$label")"
  stop_tree "$pid"
}

# wheel <label> [NAME=value…]: whether the mouse wheel scrolls the purchase screen
# (a new data folder: signed out), with the page held still so only scrolling changes it.
wheel() {
  local label=$1 changed; shift
  DATA="$work/signed-out-$(slug "$label")" start_program "$label" LD_PRELOAD="$shim" VELKORA_TRIAL_JS_START="$SEED" \
    VELKORA_TRIAL_JS="$STOP_CANVAS" VELKORA_TRIAL_CSS="$NO_STYLE" "$@"
  sleep 2; import -window "$win" "$work/wheel-before.png"
  at 205 500; for _ in $(seq 20); do xdotool click 5; done
  sleep 2; import -window "$win" "$shots/wheel-$(slug "$label").png"
  changed=$(compare -metric AE -fuzz 2% "$work/wheel-before.png" "$shots/wheel-$(slug "$label").png" null: 2>&1 || true)
  echo "mouse wheel on the purchase screen, $label: $changed of $((410 * 840)) pixels changed" \
    "($([ "${changed%%.*}" -gt 20000 ] 2>/dev/null && echo scrolled || echo "did not scroll"))"
  stop_tree "$pid"
}

NO_STYLE='*, *::before, *::after { animation: none !important; transition: none !important; }'
NO_CANVAS='#bg-fx { visibility: hidden !important; }'
STOP_CANVAS='bgStop(); document.addEventListener("visibilitychange", () => setTimeout(bgStop));'
SEED='(() => { let a = 7; Math.random = () => { a = (a + 0x6D2B79F5) | 0; let t = Math.imul(a ^ (a >>> 15), 1 | a);
  t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t; return ((t ^ (t >>> 14)) >>> 0) / 4294967296; }; })();'
SHIPPED=VELKORA_BENCH=1
SOFT=WEBKIT_DISABLE_COMPOSITING_MODE=1
GLC=WEBKIT_DISABLE_COMPOSITING_MODE=0
GL="LD_PRELOAD=$shim"
NEVER=VELKORA_TRIAL_SETTINGS=hardware-acceleration-policy=never

echo "The window signed in on the home screen, 410×840 under Xvfb (Mesa software GL): CPU as % of one core over ${seconds} s each"
echo "$(date -u '+%Y-%m-%d %H:%M UTC'); commit $(git -C "$root" rev-parse --short HEAD)$(git -C "$root" diff --quiet HEAD -- ui desktop app || echo ' (uncommitted changes)');" \
  "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start; WebKitGTK $(pkg-config --modversion webkit2gtk-4.1);" \
  "GPU render node: $(ls /dev/dri/renderD* 2>/dev/null | head -1 | grep . || echo none)"
echo "| way                                | state      | program and web view, all | UI process | web process | network process | engine, other | X server (apart) | busiest threads |"
echo "|------------------------------------|------------|---------|---------|---------|---------|---------|---------|-----------------|"
wanted() { [[ " ${WAYS:-shipped gl none} " == *" $1 "* ]]; }
if wanted shipped; then way "as shipped ($(ls /dev/dri/renderD* >/dev/null 2>&1 && echo GL compositing || echo no render node: no compositing))" "$SHIPPED"; fi
if wanted gl; then way "GL compositing (environment)" "$GLC"; fi
if wanted none; then way "no compositing (environment)" "$SOFT"; fi
# BEFORE=path/to/velkora-vpn: another build (e.g. with an earlier page) as shipped, after the
# program measured, in the same way.
if [ -n "${BEFORE:-}" ]; then PROGRAM=$BEFORE way "before: $(basename "$BEFORE"), as shipped" "$SHIPPED"; PROGRAM=$program; fi
if [ "${TRIALS:-1}" != 0 ]; then
  trial "GL, trial library on" "$GL" "$GLC"
  trial "hardware acceleration policy never" "$GL" "$GLC" "$NEVER"
  trial "GL, 2D canvas acceleration off" "$GL" "$GLC" VELKORA_TRIAL_SETTINGS=enable-2d-canvas-acceleration=false
  trial "GL, Skia painting on the CPU" "$SHIPPED" "$GLC" WEBKIT_SKIA_ENABLE_CPU_RENDERING=1
  trial "software GL on 2 threads" "$SHIPPED" "$GLC" LP_NUM_THREADS=2
  trial "software GL on 1 thread" "$SHIPPED" "$GLC" LP_NUM_THREADS=1
  trial "GL, no style animations" "$GL" "$GLC" VELKORA_TRIAL_CSS="$NO_STYLE"
  trial "GL, canvas hidden, its loop on" "$GL" "$GLC" VELKORA_TRIAL_CSS="$NO_CANVAS"
  trial "GL, nothing animated" "$GL" "$GLC" VELKORA_TRIAL_CSS="$NO_STYLE" VELKORA_TRIAL_JS="$STOP_CANVAS"
  trial "no comp., no style animations" "$GL" "$SOFT" VELKORA_TRIAL_CSS="$NO_STYLE"
  trial "no comp., canvas hidden, its loop on" "$GL" "$SOFT" VELKORA_TRIAL_CSS="$NO_CANVAS"
  trial "no comp., nothing animated" "$GL" "$SOFT" VELKORA_TRIAL_CSS="$NO_STYLE" VELKORA_TRIAL_JS="$STOP_CANVAS"
  echo "WebKit settings as the trials found and left them:"
  sort -u "$work/trials.txt" 2>/dev/null || true
fi
[ "${LOOKS:-1}" = 0 ] && { echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at the end, $(date -u '+%H:%M UTC'); screenshots in $shots"; exit 0; }
# The look with and without GL, held still and compared pixel by pixel.
look "GL compositing" "$GLC"
look "no compositing" "$SOFT"
differ=$(compare -metric AE -fuzz 2% "$shots/look-GL-compositing.png" "$shots/look-no-compositing.png" "$shots/look-difference.png" 2>&1 || true)
echo "look, home \"ON\" held still: $differ of $((410 * 840)) pixels differ by more than 2 % between GL compositing and none" \
  "(look-*.png in $shots)"
wheel "as shipped" "$SHIPPED"
wheel "GL compositing" "$GLC"
wheel "no compositing" "$SOFT"
wheel "policy never, GL allowed" "$GLC" "$NEVER"
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at the end, $(date -u '+%H:%M UTC'); screenshots in $shots"
