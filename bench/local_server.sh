#!/usr/bin/env bash
# Load test of the local server beside nginx doing the same, in the same run, with
# wrk over keep-alive connections, at the concurrency one page makes (1 and 6
# connections: a browser opens at most six to one host; 64 for information).
# Runs itself inside a private network namespace.
#   bench/local_server.sh [seconds per run] [rounds]   (defaults 5 and 3)
#   CONNS="1 6 64" CASES="page asset error relay"  (also: page-made-once,
#   relay-nginx-new-conn, thread-floor, relay-thread-floor)
# Cases: "page" is index.html as page delivery serves it (nginx serves the same
# bytes from a file), "page-made-once" the same bytes made once (the server's own
# cost without page delivery's work per request), "asset" a flag image, "error"
# the 404 error reply, "relay" a service call through the relay (nginx relays to
# the same service over kept connections). The servers share CPUs 0-3 and wrk
# runs on the others (on machines with 8 or more); each case runs `rounds` times,
# alternating ours and nginx, and the medians are shown; "pair" is the median of
# each round's own ratio, steadier
# when the machine's speed drifts. The "thread-floor" rows are a blocking server
# with one thread per connection that answers with fixed bytes, or relays fixed
# bytes, and parses nothing: the most that model allows, beside the same nginx.
set -euo pipefail
if [ "${VELKORA_IN_NETNS:-}" != 1 ]; then
  exec unshare -n env VELKORA_IN_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
cd "$(dirname "$0")/.."
secs=${1:-5}
rounds=${2:-3}
# The upstream service runs apart on CPUs 4-5 (and wrk on 6-7 for the relay rows):
# the service is not what is measured, and sharing CPUs with it would measure how
# the scheduler splits them between the relay's threads and the service's workers.
# SHARED_SERVICE=1 puts the service on the servers' CPUs instead.
pin_servers=() pin_load=() pin_service=() pin_relay_load=()
if [ "$(nproc)" -ge 8 ]; then
  pin_servers=(taskset -c 0-3) pin_load=(taskset -c 4-7) pin_service=(taskset -c 4-5) pin_relay_load=(taskset -c 6-7)
  if [ "${SHARED_SERVICE:-}" = 1 ]; then pin_service=(taskset -c 0-3) pin_relay_load=(taskset -c 4-7); fi
fi
build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKORA_TESTS=OFF -DVELKORA_BENCH=ON >/dev/null
cmake --build "$build" --parallel "${VELKORA_JOBS:-4}" --target velkora_local_server_bench velkora_thread_floor_bench >/dev/null

dir=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT

# 47340: the upstream service (every relay calls it); 47331: nginx's error reply;
# 47335/47336: the floor of the one-thread-per-connection model (fixed reply, and a
# relay of fixed bytes over kept service connections; no HTTP);
# 47332: nginx as the relay with kept-alive service connections (as ours), 47333: with
# nginx's default of one connection per call. Ours: 47321 (the Host the guard admits).
cat > "$dir/nginx.conf" <<CONF
user root; daemon off; worker_processes 4; pid $dir/nginx.pid; error_log $dir/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  types { text/html html; image/svg+xml svg; }
  server { listen 127.0.0.1:47331; root $dir/www;
           location / { add_header Cache-Control no-store; }
           location = /missing { default_type "text/plain; charset=utf-8";
           add_header X-Content-Type-Options nosniff; return 404 "404 page not found\n"; } }
  # nginx's default relay: a new connection to the service per call.
  server { listen 127.0.0.1:47333; location /api/app/ {
           proxy_pass http://127.0.0.1:47340;
           proxy_set_header Origin ""; proxy_set_header Referer "";
           proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for; } }
  # Kept-alive connections to the service, as our relay keeps them.
  upstream service { server 127.0.0.1:47340; keepalive 64; }
  server { listen 127.0.0.1:47332; location /api/app/ {
           proxy_pass http://service; proxy_http_version 1.1; proxy_set_header Connection "";
           proxy_set_header Host 127.0.0.1:47340;
           proxy_set_header Origin ""; proxy_set_header Referer "";
           proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for; } }
}
CONF
mkdir "$dir/service"
cat > "$dir/service/nginx.conf" <<CONF
user root; daemon off; worker_processes 2; pid $dir/service/nginx.pid; error_log $dir/service/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;  # kept connections stay kept for the whole run
  server { listen 127.0.0.1:47340; location / { default_type application/json; return 200 '{"ok":true,"plan":"month"}'; } }
}
CONF
"${pin_service[@]}" nginx -c "$dir/service/nginx.conf" -p "$dir/service" &
pids+=($!)
"${pin_servers[@]}" "$build/bench/velkora_local_server_bench" 47321 http://127.0.0.1:47340 &
pids+=($!)
"${pin_servers[@]}" "$build/bench/velkora_thread_floor_bench" 47335 &
pids+=($!)
"${pin_servers[@]}" "$build/bench/velkora_thread_floor_bench" 47336 47340 &
pids+=($!)
wait_for() {
  for port in "$@"; do
    for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done
  done
}
wait_for 47321
# nginx serves the very bytes our server sends.
mkdir -p "$dir/www/flags"
curl -sf -H 'Host: 127.0.0.1:47321' -o "$dir/www/index.html" http://127.0.0.1:47321/index.html
curl -sf -H 'Host: 127.0.0.1:47321' -o "$dir/www/flags/de.svg" http://127.0.0.1:47321/flags/de.svg
"${pin_servers[@]}" nginx -c "$dir/nginx.conf" -p "$dir" &
pids+=($!)
wait_for 47331 47332 47333 47335 47336 47340

# run URL CONNECTIONS -> "requests/s p99"
run() {
  local out pin=("${pin_load[@]}")
  if [[ $1 == */api/app/* ]]; then pin=("${pin_relay_load[@]}"); fi
  out=$("${pin[@]}" wrk -t "$(( $2 < 4 ? $2 : 4 ))" -c "$2" -d "${secs}s" --latency "$1")
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  echo "$rps $p99"
}
# wrk prints latencies as 12.34us / 1.23ms / 1.02s; in microseconds:
us() { awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) print n; else if (v ~ /ms$/) print n * 1000; else print n * 1000000 }'; }

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

echo "# $(date -u '+%F %T UTC') commit ${COMMIT:-$(git rev-parse --short HEAD 2>/dev/null || echo '?')}; load:$(uptime | sed 's/.*load average://')"
printf '%-21s %5s %12s %12s %7s %7s %10s %10s %7s\n' case conns ours_rps nginx_rps ratio pair ours_p99 nginx_p99 p99x
for c in ${CONNS:-1 6 64}; do
  for case in ${CASES:-page asset error relay}; do
    a=http://127.0.0.1:47321/api/app/me
    case $case in
      page) a=http://127.0.0.1:47321/index.html b=http://127.0.0.1:47331/index.html ;;
      page-made-once) a=http://127.0.0.1:47321/static/index.html b=http://127.0.0.1:47331/index.html ;;
      asset) a=http://127.0.0.1:47321/flags/de.svg b=http://127.0.0.1:47331/flags/de.svg ;;
      error) a=http://127.0.0.1:47321/missing b=http://127.0.0.1:47331/missing ;;
      thread-floor) a=http://127.0.0.1:47335/missing b=http://127.0.0.1:47331/missing ;;
      relay-thread-floor) a=http://127.0.0.1:47336/api/app/me b=http://127.0.0.1:47332/api/app/me ;;
      relay) b=http://127.0.0.1:47332/api/app/me ;;
      *) b=http://127.0.0.1:47333/api/app/me ;;
    esac
    ras=() pas=() rbs=() pbs=() pairs=()
    for _ in $(seq "$rounds"); do
      read -r r p < <(run "$a" "$c"); ras+=("$r"); pas+=("$(us "$p")")
      read -r r p < <(run "$b" "$c"); rbs+=("$r"); pbs+=("$(us "$p")")
      pairs+=("$(awk -v a="${ras[-1]}" -v b="$r" 'BEGIN{print a/b}')")
    done
    ra=$(median "${ras[@]}") rb=$(median "${rbs[@]}") pa=$(median "${pas[@]}")us pb=$(median "${pbs[@]}")us
    printf '%-21s %5d %12.0f %12.0f %7.2f %7.2f %10s %10s %7.2f\n' "$case" "$c" "$ra" "$rb" \
      "$(awk -v a="$ra" -v b="$rb" 'BEGIN{print a/b}')" "$(median "${pairs[@]}")" "$pa" "$pb" \
      "$(awk -v a="$(us "$pa")" -v b="$(us "$pb")" 'BEGIN{print a/b}')"
  done
done
