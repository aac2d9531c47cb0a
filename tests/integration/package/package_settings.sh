#!/usr/bin/env bash
# scripts/package refuses a release without a public https service origin, before it builds
# anything; a development package is named so. When a release build is there (scripts/package
# made it), its program carries the origin it was given, none of the development service's,
# and the hardening; its .deb carries md5sums. usage: package_settings.sh <source folder>
set -u
root=$1
pkg="$root/scripts/package"
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export VELKORA_DIST="$work/dist" VELKORA_BUILD_STAMP=1700000000
unset VELKORA_SERVICE_ORIGIN VELKORA_SUPPORT_URL VELKORA_PROBE_URL VELKORA_DOH_URL VELKORA_PROMO_CODE VELKORA_PACKAGE_ONLY

# expect_refused <what the message must say> <options...>: exit 2, the reason on stderr, and
# nothing built (no products' folder). With --check, so that a setting wrongly let through
# fails here instead of starting a release build.
expect_refused() {
  local want=$1; shift
  local rc
  bash "$pkg" "$@" >"$work/out" 2>"$work/err"; rc=$?
  if [ "$rc" -ne 2 ] || ! grep -qiF -- "$want" "$work/err" || [ -e "$VELKORA_DIST" ]; then
    fail "refused: $* (rc $rc, wanted '$want')"; sed 's/^/     /' "$work/out" "$work/err"
  fi
}
expect_accepted() {
  if ! bash "$pkg" --check "$@" >"$work/out" 2>"$work/err"; then
    fail "accepted: $*"; sed 's/^/     /' "$work/out" "$work/err"
  fi
}

# The one call as a user makes it: no origin at all.
expect_refused "no service origin" --only linux
VELKORA_SERVICE_ORIGIN=http://127.0.0.1:47400 expect_refused "must start with https://" --check
while read -r origin want; do
  expect_refused "$want" --check --origin "$origin"
done <<'CASES'
http://api.example.com          must start with https://
https://127.0.0.1:47400         loopback, private or reserved
https://localhost               not a public host name
https://svc.localhost           (.localhost)
https://vpn.test                (.test)
https://router.local            (.local)
https://api.invalid             (.invalid)
https://10.1.2.3                loopback, private or reserved
https://172.20.0.1              loopback, private or reserved
https://192.168.1.1             loopback, private or reserved
https://169.254.1.1             loopback, private or reserved
https://100.64.0.1              loopback, private or reserved
https://0.0.0.0                 loopback, private or reserved
https://127.1                   not a public host name
https://0x7f.0.0.1              not a public host name
https://300.1.1.1               not an IPv4 address
https://[::1]                   not a public IPv6
https://[::ffff:127.0.0.1]      not a public IPv6
https://[fd00::1]               not a public IPv6
https://[fe80::1]               not a public IPv6
https://velkora                 not a public host name
https://api.example.com/        without a path
https://api.example.com/api     without a path
https://user@api.example.com    user name
https://api.example.com:0       outside 1-65535
https://api.example.com:70000   outside 1-65535
https://api.example.com"        quote
CASES
# The other settings of a release are checked alike.
expect_refused "probe URL: 'probe.velkora.test'" --check --origin https://api.example.com --probe https://probe.velkora.test/generate_204
expect_refused "path ends in /generate_204" --check --origin https://api.example.com --probe https://www.gstatic.com/
expect_refused "DoH server must start with https://" --check --origin https://api.example.com --doh http://1.1.1.1/dns-query
expect_refused "promo code" --check --origin https://api.example.com --promo "a b"
expect_refused "unknown option" --check --origin https://api.example.com --orign x

for origin in https://api.example.com https://api.example.com:8443 https://8.8.8.8 \
  "https://[2606:4700::1111]" https://xn--80ak6aa92e.xn--p1ai; do
  expect_accepted --origin "$origin"
done
expect_accepted --origin=https://api.example.com --support https://t.me/x --doh https://dns.google/dns-query
VELKORA_SERVICE_ORIGIN=https://api.example.com expect_accepted --only linux
grep -q '^package: release .*velkora-vpn_1.0+1700000000_amd64.deb$' "$work/out" || fail "release names: $(cat "$work/out")"
# A development package takes the development service and says so in every file name.
expect_accepted --dev
grep -q 'service http://127.0.0.1:47400' "$work/out" || fail "the development package's origin: $(cat "$work/out")"
names=$(sed -n 's/^package: development package [^:]*: //p' "$work/out")
[ "$(wc -w <<<"$names")" -eq 3 ] || fail "three development products: '$names'"
for n in $names; do [[ "$n" == *dev* ]] || fail "'$n' does not say dev"; done

# The program's sources leave the origin to the build setting: none names the development
# service itself, which a release would then carry whatever it was given.
hard=$(cd "$root" && grep -rlF "127.0.0.1:47400" app desktop engine platform ui chrome 2>/dev/null | grep -v '_test\.' || true)
[ -z "$hard" ] || fail "the program's sources name the development service: $hard"

# What scripts/package last built for a release, if it did: the origin it was given is in
# the program (and its page), the development service's is not, and the hardening is there.
bin="$root/build/release-linux/app/velkora-vpn"
cache="$root/build/release-linux/CMakeCache.txt"
if [ -x "$bin" ] && [ -f "$cache" ]; then
  origin=$(sed -n 's/^VELKORA_SERVICE_ORIGIN:STRING=//p' "$cache")
  strings "$bin" > "$work/strings"
  grep -qF "const API = \"$origin/api/app\"" "$work/strings" || fail "the release program's page does not name $origin"
  ! grep -qF "127.0.0.1:47400" "$work/strings" || fail "the release program carries 127.0.0.1:47400"
  readelf -d "$bin" | grep -q 'BIND_NOW' || fail "the release program is not linked with -z now"
  readelf -lW "$bin" | grep -q 'GNU_RELRO' || fail "the release program has no RELRO segment"
  nm -D "$bin" | grep -q '__stack_chk_fail' || fail "the release program has no stack protector"
  nm -D "$bin" | grep -q '_chk@' || fail "the release program calls no fortified function"
  echo "checked the release build of $origin"
else
  echo "no release build in build/release-linux: its strings and hardening not checked"
fi
exe="$root/build/release-windows/app/velkora-vpn.exe"
cache="$root/build/release-windows/CMakeCache.txt"
if [ -f "$exe" ] && [ -f "$cache" ]; then
  origin=$(sed -n 's/^VELKORA_SERVICE_ORIGIN:STRING=//p' "$cache")
  strings "$exe" > "$work/strings"
  grep -qF "const API = \"$origin/api/app\"" "$work/strings" || fail "the Windows release program's page does not name $origin"
  ! grep -qF "127.0.0.1:47400" "$work/strings" || fail "the Windows release program carries 127.0.0.1:47400"
  echo "checked the Windows release build of $origin"
fi
for deb in "$root"/build/dist/velkora-vpn_*_amd64.deb; do
  [ -f "$deb" ] || continue
  dpkg-deb -I "$deb" md5sums >/dev/null 2>&1 || fail "$(basename "$deb") has no md5sums"
  echo "checked $(basename "$deb")"
done

echo "package_settings: $failures failing"
[ "$failures" -eq 0 ]
