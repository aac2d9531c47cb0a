#!/usr/bin/env bash
# The whole Windows program with its host window, over the fake web view runtime
# registered for this test alone: the window as the user sees it, the tray menu's
# quit entry, the page's close button and Alt+F4 end the program with status 0, the
# connection off, the user's proxy back and the tray icon gone from the shell; the
# icon's look and tooltip, read from the shell, follow the connection; the log names
# the way out and the disconnect.
# Runs in the namespace and prefix of tests/windows/run.
# planted-dll: a dwmapi.dll of our own lies beside the program (as in a download
# folder), and Wine is told to prefer such a library: the program must not load it.
# usage: window.sh <velkora-vpn.exe> <velkora_test_child.exe> <velkora_window_driver.exe> <fake runtime folder> <scenario: tray-quit|page-close|alt-f4|background|planted-dll> [planted dwmapi.dll]
set -u
exe=$1
child=$2
driver=$3
runtime=$4
scenario=$5
planted=${6:-}
source "$(dirname "$0")/checks.sh"
RUNTIME_KEY='HKCU\Software\Microsoft\EdgeUpdate\ClientState\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'

work=$(mktemp -d /tmp/velkora-window.XXXXXX)
pid=
handle=
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
  # The parent that watched it is gone; the program itself must not outlive the test.
  accepting 47321 && wine taskkill /f /im velkora-vpn.exe >/dev/null 2>&1
  wine reg delete "$RUNTIME_KEY" /f >/dev/null 2>&1
  reset_proxy
  rm -rf "$work"
}
trap cleanup EXIT

data=$(data_folder) || exit 1
end_leftovers || exit 1
rm -rf "$data"
wine_tries wine reg add "$RUNTIME_KEY" /v EBWebView /t REG_SZ /d "$(winepath -w "$runtime")" /f || exit 1

drive() { wine "$driver" "$@" 2>/dev/null | tr -d '\r'; }
window_state() { drive state; }
shows() { window_state | grep -q "$1"; }
exited_with() { [ "$(tr -d '\r' <"$work/status" | tail -n 1)" = "exit $1" ]; }
connect() {
  local args
  args=$(printf '[%s,"auto","Авто",""]' "$(printf '%s' "$SERVERS" | sed 's/\\/\\\\/g; s/"/\\"/g; s/^/"/; s/$/"/')")
  bridge connectEx "$args" >/dev/null
  reaches_on
}
# Started through a Windows parent that reports the program's exit status; with
# --background the window is made but not shown.
start_program() {
  local shown=visible=1 args=()
  if [ "$scenario" = background ]; then shown=visible=0; args=(--background); fi
  wine "$child" run "$(winepath -w "$exe")" "${args[@]}" >"$work/status" 2>&1 &
  pid=$!
  within 60 serving && within 60 shows "$shown" && handle=$(drive handle) && [ -n "$handle" ]
}
# The shell's answer, asked from this side by the window's handle and the icon's id.
tray_icon() { drive icon "$handle"; }
# The one icon the shell shows: its look from the screen, then its tooltip.
tray_look() { drive looks | sed 's/ ([0-9]*\/[0-9]*)$//'; }
looks_like() { eq "$(tray_look)" "$1"; }
LOOK_ON="connected VELKORA VPN — подключено"
LOOK_OFF="disconnected VELKORA VPN — отключено"
# ends_cleanly <way out the log names> [state before the end]
ends_cleanly() {
  local way=$1 was=${2:-ON}
  check "the program ends with status 0" within 30 exited_with 0
  check "the connection is off: the engine is gone" within 10 refusing 10809
  check "the user's proxy is back" users_proxy_is_back
  check "no window remains" eval '! wine "$driver" state >/dev/null 2>&1'
  check "the shell no longer has the tray icon" eq "$(tray_icon)" "no icon"
  check "the log names the way out once: quit: $way" \
    eval '[ "$(grep -c " quit: " "$data/velkora.log")" = 1 ] && grep -q " quit: $way\$" "$data/velkora.log"'
  check "the log has the disconnect at exit" grep -q " disconnect at exit: was $was, now OFF\$" "$data/velkora.log"
}

if [ "$scenario" = planted-dll ]; then
  mkdir -p "$work/app"
  cp "$exe" "$child" "$planted" "$work/app/"
  exe="$work/app/$(basename "$exe")"
  export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-};dwmapi=n,b"
  # The control: a program that sets no search rules loads the planted library.
  wine "$work/app/$(basename "$child")" load dwmapi.dll >/dev/null 2>&1
  check "a bare load beside the planted library takes it" test -e "$work/app/dwmapi.dll.was-loaded"
  rm -f "$work/app/dwmapi.dll.was-loaded"
fi
users_proxy || exit 1
failed_before=$failures
check "the program starts with its host window" start_program
if [ "$failures" -gt "$failed_before" ]; then
  # Every later step needs the window: what the program said is worth more than
  # their failures.
  echo "     its log:"
  program_log 20
  echo "$scenario: the program did not start"
  exit 1
fi
check "the log has no fallback" eval 'test -e "$data/velkora.log" && ! grep -q "webview2:" "$data/velkora.log"'
check "the shell has the tray icon for the window" eq "$(tray_icon)" "icon present"
check "the shell shows the disconnected look and tooltip" within 5 looks_like "$LOOK_OFF"
case "$scenario" in
tray-quit)
  state=$(window_state)
  echo "     $state"
  check "frameless: style 0x920F0000, client area the whole window" \
    eval '[[ "$state" == *"style=0x920F0000 size=410x840 client=410x840"* ]]'
  check "connectEx reaches ON" connect
  check "the icon and tooltip turn to connected" within 3 looks_like "$LOOK_ON"
  bridge disconnect >/dev/null
  check "disconnected: back to the grey look" within 3 looks_like "$LOOK_OFF"
  check "connectEx reaches ON again" connect
  check "connected again" within 3 looks_like "$LOOK_ON"
  drive tray 0x0205 >/dev/null
  check "a right click opens the tray menu" eq "$(drive menu 0)" "menu open"
  check "dismissing it changes nothing" within 10 shows 'visible=1 iconic=0'
  check "still connected" state_is ON
  drive tray 0x0205 >/dev/null
  check "the menu opens again; its second entry quits" eq "$(drive menu 2)" "menu open"
  ends_cleanly "tray menu"
  ;;
page-close)
  drive page '{"name":"velkoraHide","args":[]}'
  check "velkoraHide hides the window" within 20 shows visible=0
  drive tray 0x0202 >/dev/null
  check "a left click on the tray icon shows it in front" within 20 shows 'visible=1 iconic=0 foreground=1'
  drive page '{"name":"velkoraMin","args":[]}'
  check "velkoraMin minimises it" within 20 shows iconic=1
  bridge show >/dev/null
  check "the bridge's show brings it back" within 20 shows 'visible=1 iconic=0 foreground=1'
  check "connectEx reaches ON" connect
  drive page '{"name":"velkoraClose","args":[]}'
  ends_cleanly "window close dialog"
  ;;
alt-f4)
  check "connectEx reaches ON" connect
  # The keys go to the window in front; a left click on the tray icon puts it there.
  drive tray 0x0202 >/dev/null
  check "the window is in front" within 20 shows 'visible=1 iconic=0 foreground=1'
  check "Alt+F4 is pressed on it" eq "$(drive alt-f4)" "pressed"
  ends_cleanly "window closed"
  ;;
background)
  # Started as the Run value starts it at log-in: hidden, with the icon in the tray.
  check "no window is shown" shows 'visible=0 iconic=0'
  check "start at log-in: the Run value is written and read back" eq "$(bridge autostart '["1"]')" 1
  check "the Run value starts this program in the tray" \
    eq "$(regval 'VELKORA VPN' 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run')" "\"$(winepath -w "$exe")\" --background"
  check "switched off, the value is gone" eval '[ "$(bridge autostart "[\"0\"]")" = 0 ] &&
    ! wine reg query "HKCU\Software\Microsoft\Windows\CurrentVersion\Run" /v "VELKORA VPN" >/dev/null 2>&1'
  drive tray 0x0202 >/dev/null
  check "a left click on the tray icon shows it in front" within 20 shows 'visible=1 iconic=0 foreground=1'
  state=$(window_state)
  check "frameless once shown: style 0x920F0000, client area the whole window" \
    eval '[[ "$state" == *"style=0x920F0000 size=410x840 client=410x840"* ]]'
  drive page '{"name":"velkoraHide","args":[]}'
  check "velkoraHide hides it again" within 20 shows visible=0
  wine "$exe" >/dev/null 2>&1
  check "a second start brings it forward" within 20 shows 'visible=1 iconic=0 foreground=1'
  drive page '{"name":"velkoraClose","args":[]}'
  ends_cleanly "window close dialog" OFF
  ;;
planted-dll)
  # The corners are asked of dwmapi.dll while the window is set up, before the tray
  # icon that was just seen.
  check "the program did not load the planted library" test ! -e "$work/app/dwmapi.dll.was-loaded"
  drive page '{"name":"velkoraClose","args":[]}'
  ends_cleanly "window close dialog" OFF
  ;;
*)
  echo "unknown scenario $scenario"; exit 2 ;;
esac
echo "$scenario: $failures failing"
[ "$failures" -eq 0 ]
