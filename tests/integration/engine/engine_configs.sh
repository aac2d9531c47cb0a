#!/usr/bin/env bash
# Every routing mode's configuration, with and without the balancer, is accepted by the
# engine's own check (`run -test`); what it must refuse, it refuses with status 23.
set -euo pipefail
writer=$1 engine=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mapfile -t files < <("$writer" "$dir")
[ "${#files[@]}" -eq 12 ] || { echo "expected 12 configurations, got ${#files[@]}"; exit 1; }
fail=0
for f in "${files[@]}"; do
  if out=$("$engine" run -test -c "$f" 2>&1) && grep -qx 'Configuration OK.' <<<"$out"; then
    echo "accepted: $(basename "$f")"
  else
    echo "REJECTED: $(basename "$f")"; echo "$out" | tail -n 5; fail=1
  fi
done
# The smart configurations carry the whole national list, one range per line, and ask for
# what this core only takes after the engine's translation: rules without "type", "quic".
national=$(grep -c '/' "$dir/smart-auto.json")
[ "$national" -gt 10000 ] || { echo "national list missing ($national ranges)"; fail=1; }
grep -q '"quic"' "$dir/smart-auto.json" || { echo "no quic sniffing: the translation goes untested"; fail=1; }
typed=$(node -e 'const d = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
  console.log(d.routing.rules.filter((r) => "type" in r).length)' "$dir/smart-auto.json")
[ "$typed" = 0 ] || { echo "$typed rules carry a type: the translation goes untested"; fail=1; }
# Configurations the engine must refuse: status 23, and nothing else is taken for success.
echo '{"outbounds":[{"protocol":"no-such-protocol"}]}' > "$dir/bad.json"
echo '{"inbounds": [' > "$dir/broken.json"
echo '[1, 2]' > "$dir/array.json"
for bad in bad.json broken.json array.json missing.json; do
  code=0; "$engine" run -test -c "$dir/$bad" >/dev/null 2>&1 || code=$?
  if [ "$code" -eq 23 ]; then echo "refused with 23: $bad"; else echo "$bad: status $code, expected 23"; fail=1; fi
done
code=0; "$engine" run -test "$dir/bad.json" >/dev/null 2>&1 || code=$?
[ "$code" -eq 2 ] || { echo "a command line without -c: status $code, expected 2"; fail=1; }
exit $fail
