#!/usr/bin/env bash
# What asking the system for the owner of each new connection costs the local
# server: this tree's server beside the build before the check, in one run, with wrk
# at the concurrency one page makes (1 and 6 connections). Kept-alive connections
# ask once; "new-conn" rows make wrk open a connection per request, so every request
# pays for one lookup. Rounds alternate the two builds; medians are shown, and
# "pair" is the median of each round's own ratio. Runs itself inside a private
# network namespace.
#   bench/peer_owner.sh [seconds per run] [rounds]   (defaults 5 and 5)
#   BASE=<commit>   the build before (default: the parent of the commit that added the check)
set -euo pipefail
if [ "${VELKORA_IN_NETNS:-}" != 1 ]; then
  exec unshare -n env VELKORA_IN_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
cd "$(dirname "$0")/.."
secs=${1:-5}
rounds=${2:-5}
base=${BASE:-$(git log --diff-filter=A --format=%H -- platform/peer_owner.hpp | tail -1)~1}
base=$(git rev-parse --short "$base")
pin_servers=() pin_load=() pin_one=()
if [ "$(nproc)" -ge 8 ]; then pin_servers=(taskset -c 0-3) pin_load=(taskset -c 4-7) pin_one=(taskset -c 0); fi

dir=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT

# Both builds alike (this tree's also builds the lookup's own benchmark): Release, no tests, the bench server only.
build_one() {  # SOURCE BUILD
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKORA_TESTS=OFF -DVELKORA_BENCH=ON \
    -DVELKORA_ENGINE_PAYLOAD= >/dev/null
  cmake --build "$2" --parallel "${VELKORA_JOBS:-4}" --target velkora_local_server_bench "${@:3}" >/dev/null
}
build_one . build/bench-owner velkora_peer_owner_bench
# The build before, from its own sources, kept between runs for the same commit.
src=build/bench-owner-base-src
if [ "$(cat "$src/.commit" 2>/dev/null)" != "$base" ]; then
  rm -rf "$src" build/bench-owner-base
  mkdir -p "$src"
  git archive "$base" | tar -x -C "$src"
  echo "$base" >"$src/.commit"
fi
build_one "$src" build/bench-owner-base

# 47321: this tree (the Host the guard admits is the same on both); 47322: the build before.
"${pin_servers[@]}" build/bench-owner/bench/velkora_local_server_bench 47321 http://127.0.0.1:47340 &
pids+=($!)
"${pin_servers[@]}" build/bench-owner-base/bench/velkora_local_server_bench 47322 http://127.0.0.1:47340 &
pids+=($!)
for port in 47321 47322; do
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done
done

# URL CONNECTIONS [wrk args...] -> requests/s
run() {
  local url=$1 c=$2
  shift 2
  "${pin_load[@]}" wrk -t "$((c < 4 ? c : 4))" -c "$c" -d "${secs}s" -H 'Host: 127.0.0.1:47321' "$@" "$url" |
    awk '/^Requests\/sec:/ {print $2}'
}
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

echo "# $(date -u '+%F %T UTC') commit $(git rev-parse --short HEAD) beside $base; $(nproc) cores;" \
  "load:$(uptime | sed 's/.*load average://')"
printf '%-16s %5s %12s %12s %7s %7s\n' case conns check_rps before_rps ratio pair
for c in ${CONNS:-1 6}; do
  for case in ${CASES:-error page error-new-conn page-new-conn}; do
    path=/missing extra=()
    case $case in page*) path=/index.html ;; esac
    case $case in *new-conn) extra=(-H 'Connection: close') ;; esac
    as=() bs=() pairs=()
    for _ in $(seq "$rounds"); do
      as+=("$(run "http://127.0.0.1:47321$path" "$c" "${extra[@]}")")
      bs+=("$(run "http://127.0.0.1:47322$path" "$c" "${extra[@]}")")
      pairs+=("$(awk -v a="${as[-1]}" -v b="${bs[-1]}" 'BEGIN{print a/b}')")
    done
    a=$(median "${as[@]}") b=$(median "${bs[@]}")
    printf '%-16s %5d %12.0f %12.0f %7.3f %7.3f\n' "$case" "$c" "$a" "$b" \
      "$(awk -v a="$a" -v b="$b" 'BEGIN{print a/b}')" "$(median "${pairs[@]}")"
  done
done

echo
echo "# the lookup alone, one CPU (a live connection; 500 others open beside it in /500):"
"${pin_one[@]}" build/bench-owner/bench/velkora_peer_owner_bench --benchmark_min_time=0.5 2>/dev/null |
  grep -E '^(Benchmark|BM_)'
