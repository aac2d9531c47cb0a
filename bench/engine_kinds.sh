#!/usr/bin/env bash
# The real engine per kind of server (tcp = VLESS REALITY, xhttp, hysteria2), each figure
# beside its anchor in the same run:
#   - connect to "ON" through the bridge beside the engine's own time to listen with the same
#     configuration (velkora_connect_bench; target: ON within listen + 50 ms);
#   - a download of DOWNLOAD_BYTES (default 1 GiB) through 10809 from the test site under a
#     made-up name, with the program's engine beside the same engine file and config.json
#     started by hand (target >= 0.97x) and beside the same site fetched directly (the limit);
#     the engine's CPU seconds per GiB and resident memory at rest and at the download's peak;
#   - the program's own resident memory at rest, after each connect and after the last
#     disconnect (it carries the engine and checks it at each connect; that must not stay);
#   - the sizes of the program, its engine and the release products (scripts/package), beside
#     those of an earlier commit when bench/before_packages.sh has made them.
# Usage: bench/engine_kinds.sh
#   builds build/linux (program, engine, test servers) and build/bench (the connect
#   benchmark), then runs everything in a network namespace of its own.
#   ROUNDS=n (default 3) interleaved download rounds, medians shown;
#   KINDS='tcp xhttp hysteria2'; PACKAGE=0 leaves out scripts/package (its products go to
#   build/bench-dist, about a minute); the "before" sizes come from bench/before_packages.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/linux
bench=$root/build/bench
dist=$root/build/bench-dist

if [ "${VELKORA_IN_NETNS:-}" != 1 ]; then
  source "$root/scripts/lib.sh"
  configure_build linux velkora-vpn velkora_go_engine velkora_testnet >/dev/null
  cmake --preset linux -S "$root" -B "$bench" -DVELKORA_BENCH=ON >/dev/null
  cmake --build "$bench" -j "$VELKORA_JOBS" --target velkora_connect_bench >/dev/null
  # A release names its service; the sizes do not depend on which (VELKORA_SERVICE_ORIGIN to set one).
  if [ "${PACKAGE:-1}" = 1 ]; then VELKORA_DIST=$dist VELKORA_SERVICE_ORIGIN=${VELKORA_SERVICE_ORIGIN:-https://api.example.com} \
      bash "$root/scripts/package" >"$bench/package.log" 2>&1 ||
    { echo "engine_kinds: scripts/package failed, see $bench/package.log" >&2; exit 1; }; fi
  exec unshare -n env VELKORA_IN_NETNS=1 bash -c 'ip link set lo up && exec bash "$0"' "$0"
fi

kinds=(${KINDS:-tcp xhttp hysteria2})
rounds=${ROUNDS:-3}
bytes=${DOWNLOAD_BYTES:-1073741824}
hz=$(getconf CLK_TCK)
work=$(mktemp -d)
pid="" hand=""
cleanup() {
  for p in $hand $pid; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  testnet_stop 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "engine_kinds: $*" >&2; exit 1; }
accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
kib() { awk -v k="^$2:" '$0 ~ k { print $2 }' "/proc/$1/status"; }
ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }

echo "Engine per kind of server: $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git -C "$root" rev-parse --short HEAD)," \
  "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start;" \
  "engine $("$build/tools/engine/xray" version | head -1 | cut -d' ' -f1-2)"

# 1. Connect to "ON" (the benchmark brings its own test servers and stops them again).
"$bench/bench/velkora_connect_bench" --benchmark_out="$work/connect.json" --benchmark_out_format=json \
  >"$work/connect.log" 2>&1 || { tail -20 "$work/connect.log"; fail "the connect benchmark failed"; }
echo
echo "Connect to \"ON\" through the bridge beside the engine's own listen time (15 tries each; mean, median, worst in ms):"
echo "| kind      | mode  | engine listens       | connect to \"ON\"      | ON - listen (mean) | within +50 ms |"
echo "|-----------|-------|----------------------|----------------------|--------------------|---------------|"
python3 - "$work/connect.json" <<'EOF'
import json, sys
rows = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    what, kind, mode = b["run_name"].split("/")[:3]
    if "error_occurred" in b:
        rows.setdefault((kind, mode), {})[what] = None
        print(f"| {kind:9} | {mode:5} | {what}: {b.get('error_message', 'failed')} |")
        continue
    rows.setdefault((kind, mode), {})[what] = (b["real_time"], b["median_ms"], b["max_ms"])
fmt = lambda t: f"{t[0]:6.1f} {t[1]:6.1f} {t[2]:6.1f}"
for (kind, mode), r in rows.items():
    listen, on = r.get("EngineListens"), r.get("ConnectToOn")
    if listen and on:
        d = on[0] - listen[0]
        print(f"| {kind:9} | {mode:5} | {fmt(listen)} | {fmt(on)} | {d:18.1f} | {'yes' if d <= 50 else 'NO':13} |")
EOF

# 2. The test servers, and the program as shipped without a window (a stand-in browser).
source "$root/tests/support/testnet.sh"
export VELKORA_BUILD_DIR=$build
testnet_start "$work/net" 47440 >"$work/testnet-start.log" 2>&1 || { cat "$work/testnet-start.log"; fail "no test servers"; }
site=$(testnet_json "$work/net/testnet.json" .site)
mkdir -p "$work/bin"
printf '#!/bin/sh\nexec sleep 3600\n' >"$work/bin/microsoft-edge"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/xdg-open"
chmod +x "$work/bin/"*
data="$work/data/VELKORA VPN"
LOCALAPPDATA="$work/data" PATH="$work/bin:/usr/bin:/bin" GSETTINGS_BACKEND=memory DISPLAY= \
  SSL_CERT_FILE="$work/net/roots.pem" "$build/app/velkora-vpn" >"$work/program.log" 2>&1 &
pid=$!
for _ in $(seq 100); do accepts 47321 && break; sleep 0.1; done
bridge() {  # bridge COMMAND [JSON body]
  curl -s -f -X POST --max-time 10 -H "X-Velkora-Key: $(cat "$data/instance-key")" \
    --data-binary "${2:-[]}" "http://127.0.0.1:47321/bridge/$1"
}
bridge state >/dev/null || fail "the program's bridge does not answer: $(tail -5 "$work/program.log")"
wait_state() {
  for _ in $(seq 200); do [[ $(bridge state) == *"\"state\":\"$1\""* ]] && return 0; sleep 0.05; done
  fail "no $1: $(bridge state); $(tail -5 "$work/program.log")"
}
wait_closed() { for _ in $(seq 200); do accepts 10809 || return 0; sleep 0.05; done; fail "10809 still accepts"; }
wait_listens() { for _ in $(seq 400); do accepts 10809 && return 0; sleep 0.025; done; fail "the engine started by hand does not listen"; }
engine_pid() { for c in $(cat /proc/"$pid"/task/*/children); do [ "$(cat /proc/"$c"/comm)" = xray ] && echo "$c"; done; }
# The program's own file mapped: where the engine it carries would stay resident.
image_kib() { awk -v f="$2" '/^[0-9a-f]+-[0-9a-f]+ / { mine = $6 == f } mine && /^Rss:/ { s += $2 } END { print s + 0 }' "/proc/$1/smaps"; }
mem_line() {
  echo "VmRSS $(kib "$1" VmRSS) KiB (anonymous $(kib "$1" RssAnon), file $(kib "$1" RssFile)," \
    "of it the program's own file $(image_kib "$1" "$build/app/velkora-vpn"))"
}
sleep 1
echo
echo "The program at rest, before any connect: $(mem_line "$pid")"

# download <engine pid|-> <url> [proxy]: "seconds MiB/s CPU-s/GiB peak-KiB"; the engine's figures
# are "-" for a direct download.
download() {
  local engine=$1 url=$2 proxy=${3:-} t0 t1 got peak=0 r args=(-s -o /dev/null -w '%{size_download} %{time_total}')
  [ -n "$proxy" ] && args+=(-x "$proxy")
  [ "$engine" != - ] && t0=$(ticks "$engine")
  curl "${args[@]}" "$url" >"$work/curl.out" &
  local c=$!
  while kill -0 "$c" 2>/dev/null; do
    if [ "$engine" != - ]; then r=$(kib "$engine" VmRSS); [ "${r:-0}" -gt "$peak" ] && peak=$r; fi
    sleep 0.1
  done
  wait "$c" || fail "download through ${proxy:-nothing} failed"
  read -r got secs <"$work/curl.out"
  [ "$got" = "$bytes" ] || fail "download through ${proxy:-nothing}: $got of $bytes bytes"
  if [ "$engine" != - ]; then
    t1=$(ticks "$engine")
    awk -v s="$secs" -v b="$bytes" -v d="$((t1 - t0))" -v hz="$hz" -v p="$peak" \
      'BEGIN { printf "%.3f %.1f %.2f %d\n", s, b / s / 1048576, d / hz / (b / 1073741824), p }'
  else
    awk -v s="$secs" -v b="$bytes" 'BEGIN { printf "%.3f %.1f - -\n", s, b / s / 1048576 }'
  fi
}

# One request to a name only the server side reaches, before either way's figures.
through_tunnel() {
  local got
  got=$(curl -s --max-time 10 -x http://127.0.0.1:10809 "http://bytes-bench.invalid:$site/")
  [ "$got" = "tunnel $kind" ] || fail "$kind, $1: the site answered \"$got\""
}
url="http://bytes-bench.invalid:$site/bytes?n=$bytes"
direct="http://127.0.0.1:$site/bytes?n=$bytes"
for kind in "${kinds[@]}"; do
  # The entry points straight at its server engine, past the recording forwarder in front of
  # it, which would write every byte of each download to disk.
  entry=$(python3 -c 'import json, sys
net, kind = json.load(open(sys.argv[2])), sys.argv[3]
e = [e for e in json.load(open(sys.argv[1])) if e["kind"] == kind][0]
def past(o):
    for k, v in (o.items() if isinstance(o, dict) else enumerate(o) if isinstance(o, list) else []):
        if k == "port" and v == net["front"][kind]: o[k] = net["server"][kind]
        else: past(v)
past(e["outbound"])
e["id"] = "bench-1"
print(json.dumps([json.dumps([e]), "bench-1", "Бенч", ""]))' "$work/net/servers.json" "$work/net/testnet.json" "$kind")
  [[ $entry == *"$(testnet_json "$work/net/testnet.json" ".server.$kind")"* ]] || fail "$kind: no server port in the entry"
  for round in $(seq "$rounds"); do
    # Through the program's own engine.
    bridge connectEx "$entry" >/dev/null || fail "$kind: connectEx refused"
    wait_state ON
    through_tunnel "the program's engine"
    engine=$(engine_pid)
    [ -n "$engine" ] || fail "$kind: no engine under the program"
    sleep 2
    [ "$round" = 1 ] && echo "$kind: the program 2 s after \"ON\": $(mem_line "$pid")"
    rest=$(kib "$engine" VmRSS)
    echo "program $(download "$engine" "$url" http://127.0.0.1:10809) $rest" >>"$work/dl-$kind"
    cp "$data/config.json" "$work/config-$kind.json"
    bridge disconnect >/dev/null
    wait_state OFF
    wait_closed
    # The same engine file and configuration, started by hand.
    (cd "$data/core" && exec ./xray run -c "$work/config-$kind.json") >"$work/hand-$kind.log" 2>&1 &
    hand=$!
    wait_listens
    through_tunnel "the engine by hand"
    sleep 2
    rest=$(kib "$hand" VmRSS)
    echo "hand $(download "$hand" "$url" http://127.0.0.1:10809) $rest" >>"$work/dl-$kind"
    kill "$hand"; wait "$hand" 2>/dev/null || true; hand=""
    wait_closed
    echo "direct $(download - "$direct") -" >>"$work/dl-$kind"
  done
done
sleep 2
echo "The program 2 s after the last disconnect: $(mem_line "$pid")"

echo
echo "Download of $((bytes / 1048576)) MiB through 10809 from the test site under a made-up name; medians of $rounds interleaved rounds:"
echo "| kind      | way                  | MiB/s  | vs by hand     | vs direct | engine CPU s/GiB | engine RSS at rest | engine RSS peak | MiB/s of each round |"
echo "|-----------|----------------------|--------|----------------|-----------|------------------|--------------------|-----------------|---------------------|"
each() { awk -v w="$1" -v c="$2" '$1 == w { printf "%s ", $c }' "$work/dl-$kind"; }
col() { each "$@" | median; }
for kind in "${kinds[@]}"; do
  hand_speed=$(col hand 3) direct_speed=$(col direct 3)
  for way in program hand direct; do
    case $way in program) label="the program's engine" ;; hand) label="same engine by hand" ;; direct) label="direct (the limit)" ;; esac
    speed=$(col $way 3)
    if [ "$way" = direct ]; then
      printf "| %-9s | %-20s | %6.0f | %14s | %9s | %16s | %18s | %15s | %s|\n" "$kind" "$label" "$speed" - 1.00 - - - "$(each $way 3)"
    else
      ratio=$(awk -v a="$speed" -v b="$hand_speed" 'BEGIN { printf "%.3f", a / b }')
      [ "$way" = program ] && awk -v r="$ratio" 'BEGIN { exit !(r < 0.97) }' && ratio="$ratio (<0.97)"
      printf "| %-9s | %-20s | %6.0f | %14s | %9.3f | %16.2f | %14.0f KiB | %11.0f KiB | %s|\n" "$kind" "$label" "$speed" "$ratio" \
        "$(awk -v a="$speed" -v b="$direct_speed" 'BEGIN { print a / b }')" "$(col $way 4)" "$(col $way 6)" "$(col $way 5)" "$(each $way 3)"
    fi
  done
done

# 3. Sizes: the release builds and products of scripts/package, beside those of
# bench/before_packages.sh (an earlier commit's) when it has run.
echo
before=$root/build/bench-before
echo "Sizes in bytes (release builds; \"before\": $([ -d "$before/dist" ] && echo "bench/before_packages.sh in build/bench-before" || echo "none, run bench/before_packages.sh"))"
echo "| what                                       |         now |      before |"
echo "|--------------------------------------------|-------------|-------------|"
size() { if [ -f "${1:-}" ]; then stat -c %s "$1"; else echo -; fi; }
size_row() { printf "| %-42s | %11s | %11s |\n" "$1" "$(size "$2")" "$(size "${3:-}")"; }
stripped() {  # as the .deb strips it
  [ -f "$1" ] && strip --strip-unneeded --remove-section=.comment --remove-section=.note -o "$2" "$1"
  echo "$2"
}
newest() { find "$1" -maxdepth 1 -name "$2" -printf '%T@ %p\n' 2>/dev/null | sort -n | tail -1 | cut -d' ' -f2-; }
rl=$root/build/release-linux rw=$root/build/release-windows
size_row "program, Linux (Release)" "$rl/app/velkora-vpn" "$before/src/build/release-linux/app/velkora-vpn"
size_row "program, Linux (stripped as in .deb)" "$(stripped "$rl/app/velkora-vpn" "$work/now")" \
  "$(stripped "$before/src/build/release-linux/app/velkora-vpn" "$work/before")"
size_row "program, Windows (Release)" "$rw/app/velkora-vpn.exe" "$before/src/build/release-windows/app/velkora-vpn.exe"
size_row "engine carried, Linux" "$rl/tools/engine/xray" "$before/engine/velkora-engine"
size_row "engine carried, Windows" "$rw/tools/engine/xray.exe" "$before/engine/velkora-engine.exe"
size_row "installer (setup.exe)" "$(newest "$dist" '*-setup.exe')" "$(newest "$before/dist" '*-setup.exe')"
size_row "zip" "$(newest "$dist" '*.zip')" "$(newest "$before/dist" '*.zip')"
size_row ".deb" "$(newest "$dist" '*.deb')" "$(newest "$before/dist" '*.deb')"
size_row "program, Linux (build/linux, as built)" "$build/app/velkora-vpn"
size_row "program, Windows (build/windows, as built)" "$root/build/windows/app/velkora-vpn.exe"
[ -d "$dist" ] || echo "(no release products: run with PACKAGE=1, the default)"
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at the end, $(date -u '+%H:%M UTC')"
