# Sourced by the scripts that run the go command for this tree (tools/engine/build.sh,
# scripts/setup). usage: velkora_go_env <module folder> <cache folder>
# Picks the Go toolchain: the machine's own when it is new enough for the module's go line,
# otherwise the go command's own switch to kGoToolchain through the module proxy (go 1.21
# and later can switch). Modules and compiled packages go only into the cache folder.
kGoToolchain=go1.26.8

# version_at_least HAVE NEED: both like 1.26 or 1.26.8
velkora_version_at_least() {
  [ "$(printf '%s\n%s\n' "$2" "$1" | sort -V | head -n 1)" = "$2" ]
}

velkora_go_env() {
  local module=$1 cache=$2 gobin have need
  gobin=$(command -v go || true)
  if [ -z "$gobin" ] && [ -x /usr/local/go/bin/go ]; then gobin=/usr/local/go/bin/go; fi
  if [ -z "$gobin" ]; then
    echo "go: no Go toolchain found (the engine needs Go ${kGoToolchain#go} or Go 1.21+ to switch to it)" >&2
    return 1
  fi
  PATH="$(dirname "$gobin"):$PATH"
  have=$(GOTOOLCHAIN=local GOENV=off go env GOVERSION) || return 1
  have=${have#go}
  need=$(sed -n 's/^go \([0-9][0-9.]*\)$/\1/p' "$module/go.mod")
  if velkora_version_at_least "$have" "$need"; then
    export GOTOOLCHAIN=local
  elif velkora_version_at_least "$have" 1.21; then
    export GOTOOLCHAIN=$kGoToolchain
  else
    echo "go: Go $have is too old for this module (go $need) and cannot switch toolchains; install Go 1.21 or later" >&2
    return 1
  fi
  mkdir -p "$cache/mod" "$cache/build"
  cache=$(cd "$cache" && pwd)
  # The user's own go env file is not read: nothing of theirs changes what is built here.
  export GOENV=off GOMODCACHE="$cache/mod" GOCACHE="$cache/build" GOPATH="$cache/gopath" \
    GOFLAGS="-modcacherw -mod=readonly" CGO_ENABLED=0 GOARCH=amd64
}
