#!/usr/bin/env bash
# The per-user installer under Wine: made from the program under test with the release
# script's NSIS file, run silently it installs without administrator rights under the user's
# programs folder with a Start-menu shortcut; the installed program starts and serves; the
# silent uninstaller ends it (so the user's proxy is put back) and leaves no files behind.
# Runs in the namespace and prefix of tests/windows/run.
# usage: installer.sh <velkora-vpn.exe> <installer.nsi>
set -u
exe=$1
nsi=$2
source "$(dirname "$0")/checks.sh"
UNINSTKEY='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\VelkoraVPN'
RUNKEY='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
winpath() { winepath -u "$(wine cmd /c echo "$1" | tr -d '\r')"; }

work=$(mktemp -d /tmp/velkora-installer.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  reset_proxy
  rm -rf "$work" "${instdir:-/nonexistent}" "${data:-/nonexistent}"
}
trap cleanup EXIT
mkdir -p "$work/bin"
printf '#!/bin/sh\nexit 0\n' > "$work/bin/xdg-open"   # the browser fallback opens nothing here
chmod +x "$work/bin/xdg-open"

# zlib instead of the release LZMA: this build of the program is large (debug information) and
# the test is about what the installer does, not how small it is.
makensis -V1 "-XSetCompressor /FINAL zlib" -DVERSION=1.0 -DSTAMP=1 -DEXE="$exe" -DOUTFILE="$work/setup.exe" "$nsi" ||
  { echo "FAIL makensis"; exit 1; }

end_leftovers || exit 1
instdir="$(winpath '%LOCALAPPDATA%')/Programs/VELKORA VPN"
data="$(winpath '%LOCALAPPDATA%')/VELKORA VPN"
shortcut="$(winpath '%APPDATA%')/Microsoft/Windows/Start Menu/Programs/VELKORA VPN.lnk"
rm -rf "$instdir" "$data"

check "the silent installer ends with status 0" timeout 120 wine "$work/setup.exe" /S
check "the program is under the user's programs folder" cmp -s "$instdir/velkora-vpn.exe" "$exe"
check "the uninstaller is beside it" test -f "$instdir/uninstall.exe"
check "the Start-menu shortcut exists" test -f "$shortcut"
check "the shortcut points at the installed program" \
  grep -qa 'velkora-vpn.exe' "$shortcut"
check "Windows lists it with its version" eq "$(regval DisplayVersion "$UNINSTKEY")" "1.0 (build 1)"
check "nothing was written outside the user's profile" eval \
  '! wine reg query "HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\VelkoraVPN" >/dev/null 2>&1'

# The installed program, connected, with the user's own proxy saved away.
users_proxy || exit 1
PATH="$work/bin:$PATH" wine "$instdir/velkora-vpn.exe" >/dev/null 2>&1 &
pids+=($!)
check "the installed program serves 127.0.0.1:47321" within 60 serving
check "it serves its page" eval 'curl -s --max-time 10 -H "Cookie: velkora_key=$(instance_key)" http://127.0.0.1:47321/ | grep -qi "<html"'
args=$(printf '[%s,"auto","Авто",""]' "$(printf '%s' "$SERVERS" | sed 's/\\/\\\\/g; s/"/\\"/g; s/^/"/; s/$/"/')")
bridge connectEx "$args" >/dev/null
check "it connects (ON)" reaches_on
check "the proxy points at the engine" eq "$(regval ProxyServer)" 127.0.0.1:10809
check "start at log-in switched on" eq "$(bridge autostart '["1"]')" 1
check "the Run value starts the installed program in the tray" \
  eq "$(regval 'VELKORA VPN' "$RUNKEY")" "\"$(wine cmd /c echo '%LOCALAPPDATA%' | tr -d '\r')\\Programs\\VELKORA VPN\\velkora-vpn.exe\" --background"

# The uninstaller runs a copy of itself from the temporary folder and returns at once.
check "the silent uninstaller starts" timeout 60 wine "$instdir/uninstall.exe" /S
check "the program was ended" within 60 refusing 47321
check "its engine with it" within 10 refusing 10809
check "the user's proxy is back" eval 'eq "$(regval ProxyServer)" 10.9.8.7:3128 &&
  eq "$(regval ProxyOverride)" "*.corp;<local>" && eq "$(regval ProxyEnable)" 0x1'
check "the program folder is gone" within 30 eval '[ ! -e "$instdir" ]'
check "the data folder is gone" within 10 eval '[ ! -e "$data" ]'
check "the shortcut is gone" eval '[ ! -e "$shortcut" ]'
check "Windows no longer lists it" within 10 eval '! wine reg query "$UNINSTKEY" >/dev/null 2>&1'
check "nothing starts it at log-in" eval '! wine reg query "$RUNKEY" /v "VELKORA VPN" >/dev/null 2>&1'

echo "installer: $failures failing"
[ "$failures" -eq 0 ]
