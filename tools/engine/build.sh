#!/usr/bin/env bash
# Builds the engine offline, in GOPATH mode, against Debian's Go sources of the v2ray core.
# usage: build.sh <linux|windows> <output file> <work folder> <Go build cache> [test]
# With "test" it runs the package's Go tests instead (for the host).
#
# Debian's golang.org/x/sys has no "windows" package; the Go toolchain's own source tree
# carries a vendored copy, so the first GOPATH entry is a folder of links that puts that copy
# beside Debian's other x/sys packages.
set -euo pipefail
goos=$1 out=$2 work=$3 cache=$4 mode=${5:-build}
src=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$cache"; cache=$(cd "$cache" && pwd)

deb_src=$(dpkg -L golang-v2ray-core-dev 2>/dev/null | grep -m1 '/src$' || true)
if [ -z "$deb_src" ]; then
  echo "engine: golang-v2ray-core-dev is not installed (run scripts/setup)" >&2
  exit 1
fi
deb_gopath=$(dirname "$deb_src")
goroot=$(go env GOROOT)

x="$work/gopath/src/golang.org/x/sys"
mkdir -p "$x" "$work/gopath/src/velkora" "$cache"
for d in cpu execabs internal unix; do ln -sfn "$deb_gopath/src/golang.org/x/sys/$d" "$x/$d"; done
ln -sfn "$goroot/src/cmd/vendor/golang.org/x/sys/windows" "$x/windows"
ln -sfn "$src" "$work/gopath/src/velkora/engine"

export GO111MODULE=off GOPROXY=off GOFLAGS= GOPATH="$work/gopath:$deb_gopath" GOCACHE="$cache" \
  CGO_ENABLED=0 GOARCH=amd64 GOTOOLCHAIN=local
if [ "$mode" = test ]; then
  cd "$work/gopath/src/velkora/engine"
  exec go test -trimpath -vet=off -count=1 -timeout 120s velkora/engine
fi
GOOS=$goos go build -trimpath -buildvcs=false -ldflags='-s -w' -o "$out.tmp" velkora/engine
mv -f "$out.tmp" "$out"
