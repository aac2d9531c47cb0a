#!/usr/bin/env bash
# The whole Windows program under Wine, driven from outside the way the page and
# the user drive it: the bridge over HTTP, the registry read back with `reg query`.
# Runs in the namespace and prefix of tests/windows/run; the program carries the real
# engine (tools/engine) as its payload; tunnel.sh shows traffic passing through it.
# usage: program.sh <velkora-vpn.exe> <velkora_test_child.exe> <scenario: bridge|connect|crash|session-end|killpoints>
set -u
source "$(dirname "$0")/checks.sh"
exe=$1
child=$2
scenario=$3


work=$(mktemp -d /tmp/velkora-program.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  reset_proxy
  rm -rf "$work"
}
trap cleanup EXIT

# Links the program opens end in xdg-open (through rundll32 and Wine's browser
# bridge); this one only writes them down.
mkdir -p "$work/bin"
cat > "$work/bin/xdg-open" <<EOF
#!/bin/sh
echo "\$1" >> "$work/opened.txt"
EOF
chmod +x "$work/bin/xdg-open"

data=$(data_folder) || exit 1
end_leftovers || exit 1
rm -rf "$data"

regtype() { wine reg query "$KEY" /v "$1" 2>/dev/null | tr -d '\r' | sed -n "s/^    $1    \(REG_[A-Z_]*\).*/\1/p"; }
absent() { ! wine reg query "$KEY" /v "$1" >/dev/null 2>&1; }

start_program() {
  PATH="$work/bin:$PATH" wine "$exe" >/dev/null 2>&1 &
  pid=$!
  pids+=("$pid")
  within 60 serving
}
# The same, through a Windows parent that reports the Windows exit status in $work/status.
start_program_watched() {
  PATH="$work/bin:$PATH" wine "$child" run "$(winepath -w "$exe")" >"$work/status" 2>&1 &
  pid=$!
  pids+=("$pid")
  within 60 serving
}
ask_connect() {
  local args
  args=$(printf '[%s,"auto","Авто",""]' "$(printf '%s' "$SERVERS" | sed 's/\\/\\\\/g; s/"/\\"/g; s/^/"/; s/$/"/')")
  bridge connectEx "$args" >/dev/null
}
connect() {
  ask_connect
  reaches_on
}
engine_is_ours() { eq "$(regval ProxyServer)" 127.0.0.1:10809 && eq "$(regval ProxyEnable)" 0x1; }

# What the program prints when asked from a command line, and its exit status.
asked() { wine "$exe" "$@" 2>&1 | tr -d '\r'; return "${PIPESTATUS[0]}"; }

case "$scenario" in
bridge)
  # Answered before anything starts: no data folder, no port, no window.
  check "--version prints this build's version and exits 0" \
    eval '[[ "$(asked --version)" =~ ^"VELKORA VPN 1.0 (Windows), сборка "[0-9]+$ ]]'
  check "--help prints the options and exits 0" eval 'asked --help | grep -q -- "--background   запуск без окна"'
  check "an unknown option is refused with status 2" eval 'out=$(asked --colour); [ $? = 2 ] &&
    [ "$out" = "$(printf "velkora-vpn: неизвестный параметр «--colour»\nСправка: velkora-vpn --help")" ]'
  check "nothing was started: no data folder, the port free" eval '[ ! -e "$data" ] && refusing 47321'
  check "the program serves 127.0.0.1:47321" start_program
  check "model is \"Windows PC\"" eq "$(bridge model)" "Windows PC"
  check "version is \"1.0 (Windows)\"" eq "$(bridge version)" "1.0 (Windows)"
  id=$(bridge hwid)
  check "hwid is win- and 32 hex digits ($id)" eval '[[ "$id" =~ ^win-[0-9a-f]{32}$ ]]'
  check "osVersion of a Windows 10 prefix" eq "$(bridge osVersion)" "Windows 10"
  check "a fresh state is OFF" eq "$(bridge state)" '{"connectedAt":0,"error":"","label":"","state":"OFF"}'
  # No web view and no Edge here: the log says so and the default browser gets the page.
  check "the run's key is 64 hex digits" eval '[[ "$(instance_key)" =~ ^[0-9a-f]{64}$ ]]'
  check "the window fell back to the default browser at an address with a one-use ticket" \
    within 20 grep -qxE 'http://127\.0\.0\.1:47321/\?ticket=[0-9a-f]{32}' "$work/opened.txt"
  check "nothing opened holds the key" eval '! grep -qF "$(instance_key)" "$work/opened.txt"'
  ticket_url=$(grep -m1 -xE 'http://127\.0\.0\.1:47321/\?ticket=[0-9a-f]{32}' "$work/opened.txt")
  # Without the key nothing happens: any other program of this user gets 403.
  for command in paste state connectEx disconnect copy openUrl show quit; do
    check "$command without the key is refused" eq "$(stranger "$command" "[\"x\"]")" $'forbidden\n 403'
    check "$command with a wrong key is refused" \
      eq "$(stranger "$command" '[]' -H "X-Velkora-Key: $(printf '0%.0s' {1..64})")" $'forbidden\n 403'
  done
  check "the relay without the key is refused" \
    eq "$(curl -s --max-time 10 -w ' %{http_code}' http://127.0.0.1:47321/api/app/me)" $'forbidden\n 403'
  # Another user of the machine is not even read, even with the key: closed, no byte of reply
  # (curl: 52, an empty reply, or 56, a reset as the request went unread).
  nobody_version() {
    setpriv --reuid 65534 --regid 65534 --clear-groups curl -s --max-time 10 -w ' %{http_code}' \
      -H "X-Velkora-Key: $(instance_key)" -d '[]' http://127.0.0.1:47321/bridge/version
    echo " exit $?"
  }
  check "another user's call with the key is closed unread" eval '[[ "$(nobody_version)" =~ ^\ 000\ exit\ 5[26]$ ]]'
  check "a cross-site request is refused with the key" \
    eq "$(stranger version '[]' -H "X-Velkora-Key: $(instance_key)" -H 'Sec-Fetch-Site: cross-site')" $'forbidden\n 403'
  check "the page without the key is the note to open the program" \
    eval 'curl -s --max-time 10 http://127.0.0.1:47321/ | grep -q "значка в трее"'
  check "the ticket sets the key's cookie" eval 'curl -s -D - -o /dev/null --max-time 10 \
    "$ticket_url" | tr -d "\r" | grep -qxF "Set-Cookie: velkora_key=$(instance_key); HttpOnly; SameSite=Strict; Path=/"'
  check "the ticket a second time is the note, with no cookie" eval 'curl -s -D - --max-time 10 "$ticket_url" |
    tr -d "\r" | { out=$(cat); grep -q "значка в трее" <<<"$out" && ! grep -qi "^Set-Cookie" <<<"$out"; }'
  check "the key in the address opens nothing" eval 'curl -s -D - --max-time 10 \
    "http://127.0.0.1:47321/?key=$(instance_key)" | tr -d "\r" | grep -q "^HTTP/1.1 403"'
  check "still serving, still off, after the refused quit" eq "$(bridge state)" '{"connectedAt":0,"error":"","label":"","state":"OFF"}'
  # A link the shell would read as more than one address is not handed over; the
  # good one that follows shows the bad ones had their turn.
  bridge openUrl '["https://example.test/a b"]' >/dev/null
  bridge openUrl '["https://example.test/a\"b"]' >/dev/null
  bridge openUrl '["https://example.test/good"]' >/dev/null
  check "openUrl opens a good link" within 20 grep -qxF 'https://example.test/good' "$work/opened.txt"
  check "openUrl refuses a link with a space or a quote" \
    eval '! grep -qF "example.test/a b" "$work/opened.txt" && ! grep -qF "example.test/a\"b" "$work/opened.txt"'
  check "the log names both failures" eval 'grep -q " webview2: WebView2 недоступен$" "$data/velkora.log" &&
    grep -q " window: Microsoft Edge не найден$" "$data/velkora.log"'
  # "&" would end a command in a shell line; it arrives because the link is one argument.
  bridge openUrl '["https://example.test/a?b=1&c=2#top"]' >/dev/null
  check "openUrl hands the link over unchanged" within 20 grep -qxF 'https://example.test/a?b=1&c=2#top' "$work/opened.txt"
  check "a second start of the same build exits with status 0" \
    eq "$(timeout 60 wine "$child" run "$(winepath -w "$exe")" | tr -d '\r' | tail -n 1)" "exit 0"
  check "the first instance still serves" eq "$(bridge version)" "1.0 (Windows)"
  # A connection that never sends is closed after the time a request's head may take.
  exec {silent}<>/dev/tcp/127.0.0.1/47321
  sleep 11
  check "a silent connection is closed within about 10 s" timeout 5 cat <&"$silent"
  exec {silent}<&-
  # More idle connections than the server has seats: they give theirs up to requests,
  # so a flood of them never locks the page out.
  flood=()
  for _ in $(seq 200); do exec {fd}<>/dev/tcp/127.0.0.1/47321 && flood+=("$fd"); done
  check "200 idle connections are open" eq "${#flood[@]}" 200
  asking=()
  for i in 1 2 3 4 5 6; do bridge version >"$work/page-$i" & asking+=("$!"); done
  wait "${asking[@]}"
  all_answered() { for i in 1 2 3 4 5 6; do eq "$(cat "$work/page-$i")" "1.0 (Windows)" || return 1; done; }
  check "six requests at once behind them are all answered" all_answered
  for fd in "${flood[@]}"; do exec {fd}<&-; done
  check "the program serves on after the flood" eq "$(bridge version)" "1.0 (Windows)"
  ;;
connect)
  users_proxy
  check "the program serves 127.0.0.1:47321" start_program
  check "connectEx reaches ON" connect
  check "ProxyEnable is REG_DWORD 1" eval 'eq "$(regtype ProxyEnable)" REG_DWORD && eq "$(regval ProxyEnable)" 0x1'
  check "ProxyServer is 127.0.0.1:10809" eq "$(regval ProxyServer)" 127.0.0.1:10809
  check "ProxyOverride is the bypass text" eq "$(regval ProxyOverride)" "$BYPASS"
  check "proxy-before.txt holds the user's values" eq "$(od -An -c "$data/proxy-before.txt" | tr -s ' ')" \
    "$(printf '1\n10.9.8.7:3128\n*.corp;<local>\n' | od -An -c | tr -s ' ')"
  check "the engine is hidden with its log" eval 'test -e "$data/xray.log" && test -e "$data/core/xray.exe"'
  bridge disconnect >/dev/null
  check "disconnect gives OFF" within 20 state_is OFF
  check "disconnect puts the user's proxy back exactly" users_proxy_is_back
  check "the engine is gone" within 10 refusing 10809
  # A user without any proxy values gets them deleted again.
  wine reg delete "$KEY" /v ProxyServer /f >/dev/null 2>&1
  wine reg delete "$KEY" /v ProxyOverride /f >/dev/null 2>&1
  wine_tries wine reg add "$KEY" /v ProxyEnable /t REG_DWORD /d 0 /f
  check "second connectEx reaches ON" connect
  bridge disconnect >/dev/null
  check "disconnect gives OFF again" within 20 state_is OFF
  check "values that were missing are deleted" eval 'eq "$(regval ProxyEnable)" 0x0 && absent ProxyServer && absent ProxyOverride'
  ;;
crash)
  users_proxy
  check "the program serves 127.0.0.1:47321" start_program
  check "connectEx reaches ON" connect
  kill -9 "$pid"
  wait "$pid" 2>/dev/null
  check "the engine died with the program" within 15 refusing 10809
  check "the switched proxy outlives the killed program" engine_is_ours
  check "the program starts again" start_program
  check "start-up put the user's proxy back" within 10 users_proxy_is_back
  ;;
session-end)
  # Wine gives a windowed program no console events (SIGINT does nothing to it), so
  # the way out is shown through the end of the user's session, which Windows sends
  # to every program's windows.
  users_proxy
  check "the program serves 127.0.0.1:47321" start_program_watched
  check "connectEx reaches ON" connect
  winpid=$(wine "$child" pid-of velkora-vpn.exe | tr -d '\r')
  wine "$child" end-session "$winpid" >/dev/null 2>&1
  check "the end of the session ends the program with status 0" \
    within 30 eval '[ "$(tr -d "\r" <"$work/status" | tail -n 1)" = "exit 0" ]'
  check "the user's proxy is back" users_proxy_is_back
  check "the engine is gone" within 10 refusing 10809
  ;;
killpoints)
  # The program ended at random moments of connect, the switch, ON and disconnect,
  # by a kill or by the end of the session; after each, no engine is left, and the
  # next start has put every value of the user's set-up back exactly (a different
  # set-up in every trial, with a configuration script and the dialog's record).
  # Seeded: VELKORA_KILLPOINT_SEED, VELKORA_WIN_KILLPOINT_TRIALS.
  RANDOM=${VELKORA_KILLPOINT_SEED:-1}
  CONN='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections'
  # Every value the switch may touch, with its type, as `reg query` prints it. Each key is
  # read whole by one query, retried if `reg` itself fails, so that a query that failed
  # under load is reported as such and never read as values that are absent.
  listing() {
    local out
    for _ in 1 2 3 4 5; do
      out=$(wine reg query "$1" 2>/dev/null) && { printf '%s\n' "$out" | tr -d '\r'; return 0; }
      sleep 0.2
    done
    echo "QUERY FAILED: $1"
  }
  setup() {
    local settings connections v
    settings=$(listing "$KEY")
    connections=$(listing "$CONN")
    for v in ProxyEnable ProxyServer ProxyOverride AutoConfigURL; do
      grep -F "    $v    " <<<"$settings" || grep -F "QUERY FAILED" <<<"$settings" || echo "$v absent"
    done
    grep -F "    DefaultConnectionSettings    " <<<"$connections" || grep -F "QUERY FAILED" <<<"$connections" ||
      echo "DefaultConnectionSettings absent"
  }
  for ((t = 0; t < ${VELKORA_WIN_KILLPOINT_TRIALS:-6}; t++)); do
    case $((RANDOM % 3)) in
      0) wine reg delete "$KEY" /v ProxyEnable /f >/dev/null 2>&1 ;;
      *) wine reg add "$KEY" /v ProxyEnable /t REG_DWORD /d $((RANDOM % 2)) /f >/dev/null ;;
    esac
    if ((RANDOM % 3)); then
      wine reg add "$KEY" /v ProxyServer /t REG_SZ /d "u$t.proxy:$((1 + RANDOM))" /f >/dev/null
    else
      wine reg delete "$KEY" /v ProxyServer /f >/dev/null 2>&1
    fi
    wine reg add "$KEY" /v ProxyOverride /t REG_SZ /d "*.intra$t;<local>" /f >/dev/null
    if ((RANDOM % 2)); then
      wine reg add "$KEY" /v AutoConfigURL /t REG_SZ /d "http://wpad$t.corp/proxy.pac" /f >/dev/null
    else
      wine reg delete "$KEY" /v AutoConfigURL /f >/dev/null 2>&1
    fi
    wine reg add "$CONN" /v DefaultConnectionSettings /t REG_BINARY \
      /d "46000000$(printf '%02x' $t)000000$(printf '%02x' $((1 + RANDOM % 15)))000000000000000000000000" /f >/dev/null
    before=$(setup)
    failed_before=$failures
    moment=$((RANDOM % 1500))
    how=$((RANDOM % 2))  # 0: killed, 1: the session ends
    disconnect=$((RANDOM % 3 == 0))
    what="trial $t: $([ $how = 0 ] && echo kill || echo session-end) at ${moment} ms, disconnect $disconnect"
    # A kill needs the program's own process; the session's end reports its status.
    if [ "$how" = 0 ]; then starting=start_program; else starting=start_program_watched; fi
    $starting || { check "$what: the program serves" false; continue; }
    ask_connect
    if [ "$disconnect" = 1 ]; then sleep "$(printf '0.%03d' $((RANDOM % (moment + 1))))"; bridge disconnect >/dev/null; fi
    sleep "$(printf '%d.%03d' $((moment / 1000)) $((moment % 1000)))"
    if [ "$how" = 0 ]; then
      kill -9 "$pid"
    else
      winpid=$(wine "$child" pid-of velkora-vpn.exe | tr -d '\r')
      wine "$child" end-session "$winpid" >/dev/null 2>&1
      check "$what: the program ends with status 0" \
        within 30 eval '[ "$(tr -d "\r" <"$work/status" | tail -n 1)" = "exit 0" ]'
      check "$what: the set-up is back at once" eq "$(setup)" "$before"
    fi
    wait "$pid" 2>/dev/null
    # The ended run's log, shown below if the trial fails: the next start begins a new one.
    cp "$data/velkora.log" "$work/ended.log" 2>/dev/null || : >"$work/ended.log"
    check "$what: no engine is left" within 15 refusing 10809
    start_program || { check "$what: the program starts again" false; continue; }
    bridge version >/dev/null
    check "$what: the next start put every value back" eq "$(setup)" "$before"
    check "$what: the record is gone" test ! -e "$data/proxy-before.txt"
    if [ "$failures" != "$failed_before" ]; then
      echo "     the ended run's log:"; sed 's/^/     | /' "$work/ended.log"
      echo "     the next run's log:"; sed 's/^/     | /' "$data/velkora.log"
    fi
    bridge quit >/dev/null
    wait "$pid" 2>/dev/null
    within 15 refusing 47321
  done
  wine reg delete "$KEY" /v AutoConfigURL /f >/dev/null 2>&1
  wine reg delete "$CONN" /v DefaultConnectionSettings /f >/dev/null 2>&1
  ;;
*)
  echo "unknown scenario $scenario"; exit 2 ;;
esac
echo "$scenario: $failures failing"
[ "$failures" -eq 0 ]
