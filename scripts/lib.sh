# Shared by the suite runners. Source it; it never exits on its own.

VELKORA_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VELKORA_JOBS=${VELKORA_JOBS:-$(nproc)}

# configure_build <preset> [targets...]: configures once and builds the targets.
# Builds of one folder wait for each other: two at once would step on each other's files.
configure_build() {
  local preset=$1; shift
  mkdir -p "$VELKORA_ROOT/build"
  (
    flock 9
    cmake --preset "$preset" -S "$VELKORA_ROOT" >/dev/null || exit 1
    if [ "$#" -gt 0 ]; then
      cmake --build --preset "$preset" -j "$VELKORA_JOBS" --target "$@" || exit 1
    else
      cmake --build --preset "$preset" -j "$VELKORA_JOBS" || exit 1
    fi
  ) 9>"$VELKORA_ROOT/build/.build-$preset.lock"
}

# report <suite> <passed> <failed> [skipped]
report() {
  echo "$1 $2 $3 ${4:-0}" >> "${VELKORA_RESULTS:-/dev/null}"
  echo "--- $1: $2 ok, $3 failing${4:+, $4 skipped}"
}

# run_ctest <suite> <build dir> [ctest args...]: runs ctest and reports its counts.
run_ctest() {
  local suite=$1 dir=$2; shift 2
  local log; log=$(mktemp)
  ctest --test-dir "$dir" --output-on-failure "$@" 2>&1 | tee "$log"
  local line total failed
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -z "$line" ]; then rm -f "$log"; report "$suite" 0 1; return 1; fi
  failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
  # ctest counts a skipped test among those that passed; it lists them as "(Skipped)".
  local skipped
  skipped=$(grep -cE '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$log" || true)
  rm -f "$log"
  report "$suite" $((total - failed - skipped)) "$failed" "$skipped"
  [ "$failed" -eq 0 ]
}
