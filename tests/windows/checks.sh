# Shared by the scripts that drive the whole Windows program under Wine: the
# registry key, the bypass text, the check helpers and the user's own proxy.
# Source it; it defines names only. users_proxy_is_back reads $data (the data folder).
KEY='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings'
BYPASS='localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.2*;172.30.*;172.31.*;192.168.*;<local>'

failures=0
check() {  # check <description> <command...>
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
eq() { [ "$1" = "$2" ] || { echo "     got: '$1'"; echo "     want: '$2'"; return 1; }; }
within() {  # within <seconds> <command...>: polls until the command succeeds
  local limit=$1; shift
  local end=$((SECONDS + limit))
  while [ "$SECONDS" -lt "$end" ]; do "$@" && return 0; sleep 0.1; done
  "$@"
}
bridge() { curl -s --max-time 10 -X POST -H 'Content-Type: application/json' --data "${2:-[]}" "http://127.0.0.1:47321/bridge/$1"; }
state_is() { bridge state | grep -q "\"state\":\"$1\""; }
regval() {  # the data of one value as `reg query` prints it, or nothing
  wine reg query "$KEY" /v "$1" 2>/dev/null | tr -d '\r' | sed -n "s/^    $1    REG_[A-Z_]*    //p"
}
users_proxy() {
  wine reg add "$KEY" /v ProxyEnable /t REG_DWORD /d 1 /f >/dev/null
  wine reg add "$KEY" /v ProxyServer /t REG_SZ /d 10.9.8.7:3128 /f >/dev/null
  wine reg add "$KEY" /v ProxyOverride /t REG_SZ /d '*.corp;<local>' /f >/dev/null
}
users_proxy_is_back() {
  eq "$(regval ProxyEnable)" 0x1 && eq "$(regval ProxyServer)" 10.9.8.7:3128 &&
    eq "$(regval ProxyOverride)" '*.corp;<local>' && [ ! -e "$data/proxy-before.txt" ]
}
