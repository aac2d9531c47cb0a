#!/usr/bin/env bash
# The unit suite (ASan, UBSan, LeakSanitizer, no suppressions) run again and again
# on two cores with a busy loop on each beside it: the runs where a thread outliving
# its test, or a request racing a seat, shows up. One line per run, then a count.
#   bench/unit_under_load.sh [runs] [core] [core]   (defaults 40, 0 and 1)
set -uo pipefail
cd "$(dirname "$0")/.."
runs=${1:-40} a=${2:-0} b=${3:-1}
source scripts/lib.sh
configure_build asan velkora_unit_tests || exit 1
logs=$(mktemp -d)
taskset -c "$a" sh -c 'while :; do :; done' & busy1=$!
taskset -c "$b" sh -c 'while :; do :; done' & busy2=$!
trap 'kill $busy1 $busy2 2>/dev/null; rm -rf "$logs"' EXIT
clean=0
for i in $(seq 1 "$runs"); do
  start=$(date +%s)
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    taskset -c "$a,$b" ctest --test-dir build/asan -L unit -j 2 --output-on-failure > "$logs/$i.log" 2>&1
  rc=$?
  leaks=$(grep -c LeakSanitizer "$logs/$i.log")
  echo "run $i: exit $rc, $leaks leak reports, $(grep -E 'tests passed' "$logs/$i.log"), $(( $(date +%s) - start )) s"
  [ "$rc" -eq 0 ] && [ "$leaks" -eq 0 ] && clean=$((clean + 1))
  [ "$rc" -eq 0 ] || grep -E '^\s*[0-9]+ - .*\(Failed\)' "$logs/$i.log"
done
echo "$clean of $runs runs passed with no leak report"
