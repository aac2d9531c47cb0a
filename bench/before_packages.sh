#!/usr/bin/env bash
# The release products of an earlier commit, for the "before" sizes of bench/engine_kinds.sh.
# Before 90a5e6f the engine was a Go wrapper around Debian's v2ray 4.34 sources, built with
# Debian's Go 1.19 in GOPATH mode; both come here as Debian packages unpacked into a folder of
# our own (apt-get download, dpkg-deb -x: nothing is installed on the machine).
# Usage: bench/before_packages.sh [COMMIT]   (default 0b45c01; products in build/bench-before)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
commit=${1:-0b45c01}
out=$root/build/bench-before
debs=$out/debs
rm -rf "$out/src" "$out/dist" "$out/engine"
mkdir -p "$out/src" "$debs" "$out/engine"
git -C "$root" archive "$commit" | tar -x -C "$out/src"

# Debian's Go 1.19 and the Go sources that wrapper builds from, with what they need.
sources=(golang-v2ray-core-dev golang-github-seiflotfy-cuckoofilter-dev golang-starlark-dev)
mapfile -t names < <(apt-get install -s --no-install-recommends "${sources[@]}" | awk '$1 == "Inst" && $2 ~ /-dev$/ {print $2}')
(cd "$debs" && apt-get download golang-1.19-go golang-1.19-src "${names[@]}" >"$out/download.log" 2>&1)
for d in "$debs"/*.deb; do dpkg-deb -x "$d" "$out/debian"; done
export GOROOT=$out/debian/usr/lib/go-1.19
export PATH=$GOROOT/bin:$PATH

# That commit's engine build looks its sources up with dpkg; here they are in our folder.
sed -i "s|^deb_src=.*|deb_src=$out/debian/usr/share/gocode/src|" "$out/src/tools/engine/build.sh"
for os in linux windows; do
  bash "$out/src/tools/engine/build.sh" "$os" "$out/engine/velkora-engine-$os" "$out/work-$os" "$out/go-cache"
done
mv "$out/engine/velkora-engine-windows" "$out/engine/velkora-engine.exe"
mv "$out/engine/velkora-engine-linux" "$out/engine/velkora-engine"
VELKORA_BUILD_STAMP=$(git -C "$root" log -1 --format=%ct "$commit") VELKORA_DIST=$out/dist VELKORA_LINUX_ENGINE=$out/engine/velkora-engine VELKORA_WINDOWS_ENGINE=$out/engine/velkora-engine.exe \
  bash "$out/src/scripts/package" >"$out/package.log" 2>&1 || { tail -20 "$out/package.log"; exit 1; }
echo "before_packages: $commit in $out (dist/, engine/, src/build/release-*/app/)"
