#!/usr/bin/env bash
# Installs a package made by scripts/package on this machine, runs the installed program in
# a private network namespace (loopback only) with a throw-away home, checks that it serves
# its page, then removes the package and checks that none of its files are left. Needs root. usage: check-install.sh <velkora-vpn.deb>
set -uo pipefail
deb=$(realpath "$1")
failures=0
check() {
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
if dpkg-query -W -f='${Status}' velkora-vpn 2>/dev/null | grep -q 'install ok installed'; then
  echo "velkora-vpn is installed already: remove it first"; exit 1
fi

check "dpkg -i installs the package" dpkg -i "$deb"
mapfile -t files < <(dpkg -L velkora-vpn | while read -r f; do [ -f "$f" ] && echo "$f"; done)
check "the program is /usr/bin/velkora-vpn" test -x /usr/bin/velkora-vpn
check "the copyright file names the national list's source" \
  grep -q 'Number Resource Organization' /usr/share/doc/velkora-vpn/copyright

# The installed program, alone in a namespace; links it would open are only written down.
unshare -n bash -s <<'INNER'
set -u
ip link set lo up
home=$(mktemp -d)
mkdir -p "$home/bin"
printf '#!/bin/sh\necho "$1" >> "%s/opened.txt"\n' "$home" > "$home/bin/xdg-open"
chmod +x "$home/bin/xdg-open"
env -i PATH="$home/bin:/usr/bin:/bin" HOME="$home" XDG_CONFIG_HOME="$home/config" \
  XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" GSETTINGS_BACKEND=keyfile \
  velkora-vpn > "$home/out.log" 2>&1 &
pid=$!
ok=1
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/47321) 2>/dev/null && break; sleep 0.1; done
if curl -s --max-time 10 http://127.0.0.1:47321/ | grep -qi '<html'; then echo "ok   the installed program serves its page"
else echo "FAIL the installed program serves its page"; cat "$home/out.log"; ok=0; fi
kill -TERM "$pid"; wait "$pid" 2>/dev/null
rm -rf "$home"
[ "$ok" = 1 ]
INNER
[ $? -eq 0 ] || failures=$((failures + 1))

check "dpkg -r removes it" dpkg -r velkora-vpn
left=()
for f in "${files[@]}"; do [ -e "$f" ] && left+=("$f"); done
check "no file of the package is left (${#files[@]} were installed)" eval '[ "${#left[@]}" -eq 0 ]'
check "dpkg forgets it" eval '! dpkg-query -W -f="\${Status}" velkora-vpn 2>/dev/null | grep -q "ok installed"'
echo "check-install: $failures failing"
[ "$failures" -eq 0 ]
