# The tests' VPN servers for shell tests (see tools/testnet/main.go). Source it, then:
#   testnet_start DIR BASE [NAME=ADDR...]   make and start everything (fixed ports: use a
#                                           network namespace of the test's own)
#   testnet_json FILE .a.b                  a member of a JSON file (testnet.json, servers.json)
#   testnet_stop_server KIND / testnet_start_server KIND
#   testnet_control /drop?kind=tcp          POST to the control port
#   testnet_stop
# Needs VELKORA_BUILD_DIR (the Linux build with tools/engine/xray and tools/testnet).
testnet_kinds=(tcp xhttp hysteria2)
declare -A testnet_pid=()
testnet_serve_pid=""

testnet_json() {
  node -e 'let v = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
    for (const k of process.argv[2].split(".").filter(Boolean)) v = v[k];
    console.log(typeof v === "object" ? JSON.stringify(v) : v);' "$1" "$2"
}

testnet_start_server() {
  local kind=$1 log="$TESTNET_DIR/server-$1.log" port
  "$TESTNET_XRAY" run -c "$TESTNET_DIR/server-$kind.json" > "$log" 2>&1 &
  testnet_pid[$kind]=$!
  port=$(testnet_json "$TESTNET_DIR/testnet.json" ".server.$kind")
  for _ in $(seq 250); do
    if [ "$kind" = hysteria2 ]; then grep -q started "$log" && return 0
    else (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0; fi
    sleep 0.04
  done
  echo "testnet: the $kind server engine did not start:"; cat "$log"; return 1
}

testnet_stop_server() {
  local pid=${testnet_pid[$1]:-}
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
  testnet_pid[$1]=""
}

testnet_start() {
  TESTNET_DIR=$1; local base=$2; shift 2
  TESTNET_XRAY=${VELKORA_SERVER_ENGINE:-$VELKORA_BUILD_DIR/tools/engine/xray}
  TESTNET_TOOL=${VELKORA_TESTNET:-$VELKORA_BUILD_DIR/tools/testnet/velkora-testnet}
  "$TESTNET_TOOL" make "$TESTNET_DIR" --xray "$TESTNET_XRAY" --base "$base" || return 1
  local args=() d
  for d in "$@"; do args+=(--dns "$d"); done
  "$TESTNET_TOOL" serve "$TESTNET_DIR" "${args[@]}" > "$TESTNET_DIR/testnet.log" 2>&1 &
  testnet_serve_pid=$!
  local k
  for k in "${testnet_kinds[@]}"; do testnet_start_server "$k" || return 1; done
  TESTNET_CONTROL=$(testnet_json "$TESTNET_DIR/testnet.json" .control)
  for _ in $(seq 250); do
    (exec 3<>"/dev/tcp/127.0.0.1/$TESTNET_CONTROL") 2>/dev/null && return 0
    sleep 0.04
  done
  echo "testnet: serve did not start:"; cat "$TESTNET_DIR/testnet.log"; return 1
}

testnet_control() { curl -s -f -X POST "http://127.0.0.1:$TESTNET_CONTROL$1" >/dev/null; }

testnet_stop() {
  local k
  for k in "${testnet_kinds[@]}"; do testnet_stop_server "$k"; done
  if [ -n "$testnet_serve_pid" ]; then kill "$testnet_serve_pid" 2>/dev/null; wait "$testnet_serve_pid" 2>/dev/null; fi
  testnet_serve_pid=""
}
