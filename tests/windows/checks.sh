# Shared by the scripts that drive the whole Windows program under Wine: the
# registry key, the bypass text, the check helpers and the user's own proxy.
# Source it; it defines names only. users_proxy_is_back and bridge read $data (the
# data folder): the bridge answers only a caller with the run's key from there.
KEY='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings'
# A server entry as the service lists it, for a VLESS server the tests may run on 47410.
SERVERS='[{"id":"nl-1","name":"Test","kind":"tcp","outbound":{"protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":47410,"users":[{"id":"e438d829-b2d3-4d73-8feb-04d04097016f","encryption":"none"}]}]},"streamSettings":{"network":"tcp"}}}]'
BYPASS='localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;192.168.*;<local>'

failures=0
check() {  # check <description> <command...>
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
# What this Wine cannot do is said, with the reason, and not counted as a pass.
skipped=0
skip() {  # skip <description> <reason>
  echo "SKIP $1"; echo "     $2"; skipped=$((skipped + 1))
}
eq() { [ "$1" = "$2" ] || { echo "     got: '$1'"; echo "     want: '$2'"; return 1; }; }
within() {  # within <seconds> <command...>: polls until the command succeeds
  local limit=$1; shift
  local end=$((SECONDS + limit))
  while [ "$SECONDS" -lt "$end" ]; do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  "$@"
}
instance_key() { cat "$data/instance-key" 2>/dev/null; }
bridge() {
  curl -s --max-time 10 -X POST -H 'Content-Type: application/json' -H "X-Velkora-Key: $(instance_key)" \
    --data "${2:-[]}" "http://127.0.0.1:47321/bridge/$1"
}
# The same call without the key, as any other program or user would send it: "STATUS BODY".
stranger() {
  curl -s --max-time 10 -w ' %{http_code}' -X POST -H 'Content-Type: application/json' "${@:3}" \
    --data "${2:-[]}" "http://127.0.0.1:47321/bridge/$1"
}
state_is() { bridge state | grep -q "\"state\":\"$1\""; }
# The program answers its bridge with this run's key. The port alone says less: the
# program listens first, then writes the key, and only then answers.
serving() { [ -s "$data/instance-key" ] && bridge state | grep -q '"state":'; }
# Waits for "ON"; when it does not come, the state and the program's last lines say why.
reaches_on() {
  within 30 state_is ON && return 0
  echo "     state: $(bridge state)"
  program_log 8
  return 1
}
program_log() {  # program_log <lines>: the end of velkora.log, indented under a failure
  sed 's/^/     | /' "$data/velkora.log" 2>/dev/null | tail -n "$1"
}
accepting() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
refusing() { ! accepting "$1"; }
regval() {  # regval <name> [key]: the data of one value as `reg query` prints it, or nothing
  wine reg query "${2:-$KEY}" /v "$1" 2>/dev/null | tr -d '\r' | sed -n "s/^    $1    REG_[A-Z_]*    //p"
}
# A Wine process now and then dies before it runs a line (no output, a few
# milliseconds, under load): a set-up step that must happen gets three tries, and
# says so when all three fail rather than leaving the test to fail far from the cause.
wine_tries() {
  local n
  for n in 1 2 3; do "$@" >/dev/null 2>&1 && return 0; sleep 0.5; done
  echo "set-up step failed three times: $*"
  return 1
}
# The prefix user's data folder; an empty answer from Wine is an error, never "/".
data_folder() {
  local n local_app
  for n in 1 2 3; do
    local_app=$(wine cmd /c echo %LOCALAPPDATA% 2>/dev/null | tr -d '\r')
    case "$local_app" in [A-Za-z]:\\*) winepath -u "$local_app" | sed 's,$,/VELKORA VPN,'; return 0 ;; esac
    sleep 0.5
  done
  echo "Wine did not name the data folder" >&2
  return 1
}
# A program or engine left running by an earlier test that was killed on its time
# limit (Wine starts a program's children detached, so the runner's kill does not
# reach them, and the test's own clean-up never ran) would answer on the fixed
# ports in this test's place: it is ended first, and said so.
ports_held() {  # by anyone on loopback: the program's and its engine's
  local port
  for port in 47321 10809 10808; do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0; done
  return 1
}
end_leftovers() {
  ports_held || return 0
  echo "note: an earlier test left the program or its engine running; ending it"
  wine taskkill /f /im velkora-vpn.exe >/dev/null 2>&1
  wine taskkill /f /im xray.exe >/dev/null 2>&1
  within 20 eval '! ports_held' && return 0
  echo "FAIL a program from an earlier test could not be ended"
  return 1
}
users_proxy() {
  wine_tries wine reg add "$KEY" /v ProxyEnable /t REG_DWORD /d 1 /f &&
    wine_tries wine reg add "$KEY" /v ProxyServer /t REG_SZ /d 10.9.8.7:3128 /f &&
    wine_tries wine reg add "$KEY" /v ProxyOverride /t REG_SZ /d '*.corp;<local>' /f
}
users_proxy_is_back() {
  eq "$(regval ProxyEnable)" 0x1 && eq "$(regval ProxyServer)" 10.9.8.7:3128 &&
    eq "$(regval ProxyOverride)" '*.corp;<local>' && [ ! -e "$data/proxy-before.txt" ]
}
reset_proxy() {  # the registry proxy as a fresh profile has it
  wine reg delete "$KEY" /v ProxyServer /f >/dev/null 2>&1
  wine reg delete "$KEY" /v ProxyOverride /f >/dev/null 2>&1
  wine reg add "$KEY" /v ProxyEnable /t REG_DWORD /d 0 /f >/dev/null 2>&1
}
