#!/usr/bin/env bash
# Builds Xray-core's own main package, at the version go.mod pins, from the module cache.
# usage: build.sh <linux|windows> <output file> <cache folder> [module folder package]
#        (the last two build another Go program of this tree, such as tools/testnet)
#        build.sh download <cache folder> [module folder]
#            fetches the modules of this one (or of that module) into the cache (setup does)
#        build.sh test <cache folder> <module folder>   runs that module's Go tests
# The build itself asks no network: the modules must already be in the cache.
set -euo pipefail
src=$(cd "$(dirname "$0")" && pwd)
source "$src/go-env.sh"
if [ "$1" = download ]; then
  module=$(cd "${3:-$src}" && pwd)
  velkora_go_env "$module" "$2"
  cd "$module"
  go mod download
  go mod verify >/dev/null
  exit 0
fi
if [ "$1" = test ]; then
  module=$(cd "$3" && pwd)
  velkora_go_env "$module" "$2"
  export GOPROXY=off
  cd "$module"
  exec go test -count=1 -timeout 120s ./...
fi
goos=$1 out=$2
module=$(cd "${4:-$src}" && pwd) package=${5:-github.com/xtls/xray-core/main}
velkora_go_env "$module" "$3"
export GOPROXY=off GOOS=$goos
cd "$module"
if ! go mod download 2>/dev/null; then
  echo "engine: the Go modules are not in $GOMODCACHE (run scripts/setup)" >&2
  exit 1
fi
go build -trimpath -buildvcs=false -ldflags='-s -w -buildid=' -o "$out.tmp" "$package"
mv -f "$out.tmp" "$out"
