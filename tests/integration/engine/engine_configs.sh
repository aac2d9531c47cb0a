#!/usr/bin/env bash
# Every routing mode's configuration, with and without the balancer, passes through the
# development engine adapter into `v2ray -test` and is accepted.
set -euo pipefail
writer=$1 compat=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mapfile -t files < <("$writer" "$dir")
[ "${#files[@]}" -eq 12 ] || { echo "expected 12 configurations, got ${#files[@]}"; exit 1; }
fail=0
for f in "${files[@]}"; do
  if out=$("$compat" run -test -c "$f" 2>&1); then
    echo "accepted: $(basename "$f")"
  else
    echo "REJECTED: $(basename "$f")"; echo "$out" | tail -n 5; fail=1
  fi
done
# The smart configurations carry the whole national list, one range per line.
national=$(grep -c '/' "$dir/smart-auto.json.v2ray.json")
[ "$national" -gt 10000 ] || { echo "national list missing ($national ranges)"; fail=1; }
# What v2ray 4.34 needs: "type" on every rule, no "quic" sniffing.
grep -q '"quic"' "$dir/smart-auto.json.v2ray.json" && { echo "quic left in"; fail=1; }
rules=$(node -e 'const d = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
  console.log(d.routing.rules.every((r) => r.type === "field"))' "$dir/smart-auto.json.v2ray.json")
[ "$rules" = true ] || { echo "rule without type field"; fail=1; }
# A configuration the engine must refuse is refused (the check above can fail).
echo '{"outbounds":[{"protocol":"no-such-protocol"}]}' > "$dir/bad.json"
if "$compat" run -test -c "$dir/bad.json" >/dev/null 2>&1; then echo "bad configuration accepted"; fail=1; fi
exit $fail
