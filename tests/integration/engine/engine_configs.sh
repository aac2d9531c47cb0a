#!/usr/bin/env bash
# Every routing mode's configuration, with one server and with the balancer, is accepted by
# the engine's own check (`run -test`) exactly as the builder writes it: for a list of the
# writer's own and for the service's three kinds of entry (the test servers' list). What it
# must refuse, it refuses with status 23.
set -euo pipefail
writer=$1 engine=$(readlink -f "$2") testnet=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$testnet" make "$dir/net" --xray "$engine" --base 47420 >/dev/null
mkdir "$dir/own" "$dir/service"
mapfile -t own < <("$writer" "$dir/own")
mapfile -t service < <("$writer" "$dir/service" "$dir/net/servers.json")
# Six modes; each with one server and with "Авто" (the service's list: each of its three kinds).
[ "${#own[@]}" -eq 12 ] || { echo "expected 12 configurations, got ${#own[@]}"; exit 1; }
[ "${#service[@]}" -eq 24 ] || { echo "expected 24 configurations of the service's list, got ${#service[@]}"; exit 1; }
fail=0
for f in "${own[@]}" "${service[@]}"; do
  name="$(basename "$(dirname "$f")")/$(basename "$f")"
  if out=$("$engine" run -test -c "$f" 2>&1) && grep -qx 'Configuration OK.' <<<"$out"; then
    echo "accepted: $name"
  else
    echo "REJECTED: $name"; echo "$out" | tail -n 5; fail=1
  fi
done
# The smart configurations carry the whole national list, one range per line, and ask for
# what only this engine reads as written: rules without "type", "quic" sniffing.
national=$(grep -c '/' "$dir/own/smart-auto.json")
[ "$national" -gt 10000 ] || { echo "national list missing ($national ranges)"; fail=1; }
grep -q '"quic"' "$dir/own/smart-auto.json" || { echo "no quic sniffing in the smart configuration"; fail=1; }
typed=$(node -e 'const d = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
  console.log(d.routing.rules.filter((r) => "type" in r).length)' "$dir/own/smart-auto.json")
[ "$typed" = 0 ] || { echo "$typed rules carry a type"; fail=1; }
# Configurations the engine must refuse: status 23, and nothing else is taken for success.
echo '{"outbounds":[{"protocol":"no-such-protocol"}]}' > "$dir/bad.json"
echo '{"inbounds": [' > "$dir/broken.json"
echo '[1, 2]' > "$dir/array.json"
for bad in bad.json broken.json array.json missing.json; do
  code=0; "$engine" run -test -c "$dir/$bad" >/dev/null 2>&1 || code=$?
  if [ "$code" -eq 23 ]; then echo "refused with 23: $bad"; else echo "$bad: status $code, expected 23"; fail=1; fi
done
# A file named without -c is not the configuration: the engine reads its (empty) standard
# input instead and refuses, even though the file itself is good.
code=0; (cd "$dir" && "$engine" run -test "${own[0]}" </dev/null >/dev/null 2>&1) || code=$?
[ "$code" -eq 23 ] || { echo "a good file named without -c: status $code, expected 23"; fail=1; }
code=0; "$engine" run -test -no-such-flag -c "${own[0]}" >/dev/null 2>&1 || code=$?
[ "$code" -eq 2 ] || { echo "an unknown flag: status $code, expected 2"; fail=1; }
exit $fail
