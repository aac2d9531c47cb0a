#!/usr/bin/env bash
# The Windows program with the engine it carries, under Wine, against the tests' VPN servers
# of every kind the service hands out (velkora-testnet: REALITY, XHTTP over TLS, Hysteria 2
# over QUIC), which run natively beside it. A server sends what reaches it to 127.0.0.1 on
# the asked port, where the site answers "tunnel <kind>"; a made-up .invalid name therefore
# answers only through a server. The same port on a national address (2.26.8.1) and on a
# foreign one (8.8.4.4), both on loopback in this namespace, answers "direct".
# Runs in the namespace and prefix of tests/windows/run.
# usage: tunnel.sh <velkora-vpn.exe> <engine payload> <velkora_test_child.exe> <Linux build folder>
#                  <scenario: traffic|secure-dns>
# secure-dns exits with 77 (skipped) where this Wine cannot show it, saying why.
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/checks.sh"
exe=$1 payload=$2 child=$3 scenario=$5
export VELKORA_BUILD_DIR=$4
source "$here/../support/testnet.sh"
testnet=$VELKORA_BUILD_DIR/tools/testnet/velkora-testnet

work=$(mktemp -d /tmp/velkora-tunnel.XXXXXX)
net=$work/net
trusted=""
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  testnet_stop
  [ -n "$trusted" ] && wine "$child" distrust-root "$trusted" >/dev/null 2>&1
  reset_proxy
  ip addr del 2.26.8.1/32 dev lo 2>/dev/null
  ip addr del 8.8.4.4/32 dev lo 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The version go.mod pins (v1.YYMMDD.0) as the engine names itself (YY.M.D).
pinned=$(sed -n 's/^require github.com\/xtls\/xray-core v1\.\([0-9]\{6\}\)\.0$/\1/p' "$here/../../tools/engine/go.mod")
[ -n "$pinned" ] || { echo "FAIL tools/engine/go.mod names no Xray version"; exit 1; }
version="$((10#${pinned:0:2})).$((10#${pinned:2:2})).$((10#${pinned:4:2}))"

testnet_start "$net" 47430 national-site.velkora=2.26.8.1 foreign-site.velkora=8.8.4.4 || exit 1
layout=$net/testnet.json
site=$(testnet_json "$layout" .site)
user_id=$(testnet_json "$layout" .userId)
password=$(testnet_json "$layout" .password)
ip addr add 2.26.8.1/32 dev lo
ip addr add 8.8.4.4/32 dev lo
node -e '
  const http = require("http");
  for (const host of ["2.26.8.1", "8.8.4.4"]) http.createServer((q, s) => s.end("direct")).listen(+process.argv[1], host);
' "$site" & pids+=($!)
within 10 accepting "$site" 2.26.8.1 || { echo "the direct sites did not start"; exit 1; }
# The entries pin their servers' root; the probe and the secure DNS server are checked with
# the system's roots, on Windows the machine's store, where their root goes (as
# SSL_CERT_FILE does on Linux).
trusted=$(winepath -w "$net/roots.pem")
wine_tries wine "$child" trust-root "$trusted" || exit 1

accepting() { (exec 3<>"/dev/tcp/${2:-127.0.0.1}/$1") 2>/dev/null; }
# JSON made by node, never by pasting text into quotes.
entries_with() {  # entries_with <kind> [<path.in.outbound> <value>]: a list of that one entry, changed
  node -e 'const [file, kind, path, value] = process.argv.slice(1);
    const e = JSON.parse(require("fs").readFileSync(file, "utf8")).find(x => x.kind === kind);
    if (path) { const keys = path.split("."); let o = e.outbound;
      for (const k of keys.slice(0, -1)) o = o[k]; o[keys.at(-1)] = value; }
    console.log(JSON.stringify([e]));' "$net/servers.json" "$@"
}
entry_id() { node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"))
  .find(x => x.kind === process.argv[2]).id)' "$net/servers.json" "$1"; }
all_entries=$(node -e 'console.log(JSON.stringify(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"))))' "$net/servers.json")
stat_of() {  # stat_of <path in /stats>: a number, 0 when absent, "unreadable" without stats
  curl -s -f --max-time 5 "http://127.0.0.1:$TESTNET_CONTROL/stats" |
    node -e 'let v = JSON.parse(require("fs").readFileSync(0, "utf8"));
      for (const k of process.argv[1].split(".")) v = v == null ? v : v[k];
      console.log(v ?? 0)' "$1" 2>/dev/null || echo unreadable
}
unchanged() {  # unchanged <"count ..." before> <paths in /stats...>: the counts read now are the same
  local before=$1 now=() path; shift
  for path in "$@"; do now+=("$(stat_of "$path")"); done
  [[ "$before" =~ ^[0-9]+( [0-9]+)*$ ]] || { echo "     no counts before: '$before'"; return 1; }
  eq "${now[*]}" "$before"
}

data=$(data_folder) || exit 1
end_leftovers || exit 1
rm -rf "$data"

start_program() {
  # Traffic checks a second apart while the home screen reads the state (30 s in use).
  VELKORA_TRAFFIC_CHECK_MS=1000 wine "$exe" >/dev/null 2>&1 &
  pid=$!
  pids+=("$pid")
  within 60 serving
}
ask() {  # ask <servers JSON> <selected id> <routing JSON>
  bridge connectEx "$(node -e 'console.log(JSON.stringify([process.argv[1], process.argv[2], "Test", process.argv[3]]))' "$@")" >/dev/null
}
connect() {  # connect <servers JSON> <selected id> <routing JSON>
  refusing 10809 || { echo "     10809 taken before connecting"; return 1; }
  local t0 t1
  t0=$(date +%s%N)
  ask "$@"
  reaches_on || return 1
  t1=$(date +%s%N)
  echo "     connectEx -> ON in $(((t1 - t0) / 1000000)) ms ($2, $3)"
}
disconnect() { bridge disconnect >/dev/null; within 20 state_is OFF && within 10 refusing 10809; }
fetch() {  # fetch <curl proxy args...> <url>: the answer's body, or "(no answer)"
  local got
  got=$(curl -s --max-time 8 "$@")
  echo "${got:-(no answer)}"
}
through() {  # through <url> <expected>: over the HTTP inbound, as the system proxy sends it
  eq "$(fetch -x http://127.0.0.1:10809 "$1")" "$2"
}
udp_through() {  # udp_through <kind>: one datagram over SOCKS5 to a name only the servers know
  eq "$("$testnet" socks-udp 127.0.0.1:10808 "secret-udp.invalid:$site" "hello $1" 2>&1)" "$1 hello $1"
}
http_status() { curl -s -o /dev/null -w '%{http_code}' --max-time 8 -x http://127.0.0.1:10809 "$1"; }
proxy_is_ours() {
  eq "$(regval ProxyEnable)" 0x1 && eq "$(regval ProxyServer)" 127.0.0.1:10809 && eq "$(regval ProxyOverride)" "$BYPASS"
}
engine_end_shown() {
  local state; state=$(bridge state)
  grep -qF '"error":"Ядро VPN остановилось — нажмите кнопку ещё раз"' <<<"$state" && grep -qF '"state":"ERROR"' <<<"$state"
}
# The state as the home screen reads it; "noAnswer" while the last traffic check failed.
home_no_answer() { bridge state '["home"]' | grep -qF '"noAnswer":true'; }
home_answers() { local s; s=$(bridge state '["home"]'); grep -qF '"state":"ON"' <<<"$s" && ! grep -qF noAnswer <<<"$s"; }
# within <seconds> <command...>, and the program's last lines when it does not come
within_or_log() { within "$@" && return 0; echo "     state: $(bridge state)"; program_log 6; return 1; }
engine_said() { grep -qF -- "$1" "$data/xray.log" || { echo "     the engine's log:"; sed 's/^/     | /' "$data/xray.log"; return 1; }; }

national=http://2.26.8.1:$site/ foreign=http://8.8.4.4:$site/ named=http://secret.invalid:$site/

case "$scenario" in
traffic)
  # The engine as a Windows program: its version, and its own check of a configuration.
  check "the engine runs under Wine and names itself Xray $version" \
    eval '[[ "$(wine "$payload" version 2>&1 | head -n 1)" == "Xray $version "* ]]'
  echo '{"outbounds":[{"protocol":"no-such-protocol"}]}' > "$work/bad.json"
  code=0; wine "$payload" run -test -c "$(winepath -w "$work/bad.json")" > "$work/bad.out" 2>&1 || code=$?
  check "the engine refuses an unknown protocol with status 23, naming it" \
    eval 'eq "$code" 23 && grep -q "no-such-protocol" "$work/bad.out"'
  node -e 'const e = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
    console.log(JSON.stringify({outbounds: e.map(x => x.outbound)}))' "$net/servers.json" > "$work/clients.json"
  check "and takes the three kinds' entries as they are (status 0)" \
    eval 'wine "$payload" run -test -c "$(winepath -w "$work/clients.json")" 2>&1 | grep -q "^Configuration OK"'
  # Go asks every UDP socket for SIO_UDP_NETRESET, which Wine 8.0 refuses: the prefix's
  # bcryptprimitives.dll takes it as done (as Windows does). Without it, this is the engine's end:
  echo '{"inbounds":[{"listen":"127.0.0.1","port":10808,"protocol":"socks","settings":{"udp":true}}],"outbounds":[{"protocol":"freedom"}]}' > "$work/udp.json"
  VELKORA_WINE_NO_UDP_FIX=1 timeout 20 wine "$payload" run -c "$(winepath -w "$work/udp.json")" > "$work/udp.out" 2>&1
  echo "     without the fix: $(grep -m1 'Failed to start' "$work/udp.out" | tr -d '\r')"
  check "without the prefix's fix Wine 8.0 refuses the engine's UDP socket (the fix is still needed)" \
    grep -q 'listen udp 127.0.0.1:10808: wsaioctl: winapi error #10045' "$work/udp.out"

  users_proxy
  check "the program serves 127.0.0.1:47321" start_program

  # Every kind carries HTTP, CONNECT, SOCKS5 and UDP to a name only its server knows, and
  # nothing once that server is gone.
  first=1
  for kind in "${testnet_kinds[@]}"; do
    id=$(entry_id "$kind")
    check "$kind: connectEx reaches ON" connect "$all_entries" "$id" '{"mode":"all"}'
    if [ "$first" = 1 ]; then
      first=0
      check "the registry proxy is 127.0.0.1:10809 with the bypass list" proxy_is_ours
      check "the engine written out is the one the program carries" \
        eq "$(sha256sum < "$data/core/xray.exe")" "$(sha256sum < "$payload")"
      check "the engine's log names the core" engine_said "Xray $version "
    fi
    check "$kind: 10809 (HTTP) reaches a name only the tunnel knows" through "$named" "tunnel $kind"
    check "$kind: a CONNECT tunnel through 10809 reaches it too" eq "$(fetch -p -x http://127.0.0.1:10809 "$named")" "tunnel $kind"
    check "$kind: 10808 (SOCKS5) reaches it too" eq "$(fetch --socks5-hostname 127.0.0.1:10808 "$named")" "tunnel $kind"
    check "$kind: UDP through 10808 is answered through the server" udp_through "$kind"
    check "$kind: all traffic: a national address goes through the tunnel" through "$national" "tunnel $kind"
    # A chosen server has no observatory: each probe on its side is one of the program's checks.
    probes=$(stat_of "probes.$kind")
    check "$kind: the program's traffic checks reach the probe through the server (WinHTTP)" \
      within_or_log 10 eval 'home_answers && [ "$(stat_of "probes.$kind")" -gt "$probes" ]'
    testnet_stop_server "$kind"
    got=$(fetch -x http://127.0.0.1:10809 "$named")
    check "$kind: with the server stopped the request fails" eval '[ "$got" != "tunnel $kind" ] || { echo "     got: $got"; false; }'
    check "$kind: the next traffic check says the server does not answer, still ON" within_or_log 10 home_no_answer
    check "$kind: the server engine comes back" testnet_start_server "$kind"
    back=$SECONDS
    # Hysteria 2's client notices its QUIC connection to the old server is dead only after a
    # while: the check clears when traffic passes again, not before.
    check "$kind: a later traffic check clears it, and traffic passes again" \
      eval 'within_or_log 60 home_answers && through "$named" "tunnel $kind"'
    echo "     $kind: the check passed again $((SECONDS - back)) s after the server came back"
    check "$kind: disconnect gives OFF and frees 10809" disconnect
  done
  check "disconnect puts the user's proxy back exactly" users_proxy_is_back
  leak_status=0
  leaks=$("$testnet" leaks "$net" "$user_id" "$password" secret.invalid secret-udp.invalid 2>&1) || leak_status=$?
  check "nothing on the servers' wire holds the user's id, the password or the names" \
    eval '[ "$leak_status" = 0 ] || { sed "s/^/     /" <<<"$leaks"; false; }'

  # An entry the engine cannot run as written is never run weaker: the engine stops at start,
  # and not one connection reaches the server's front port.
  # A start waits for the one before it to finish, which may be still looking for its ended
  # engine's port: a case counts from the moment the engine's log names its own fault.
  tcp_id=$(entry_id tcp)
  for bad in "streamSettings.security quantum" "streamSettings.network carrier-pigeon" "protocol smoke-signal"; do
    set -- $bad
    before="$(stat_of forwarders.tcp.connections) $(stat_of forwarders.tcp.bytes)"
    ask "$(entries_with tcp "$1" "$2")" "$tcp_id" '{"mode":"all"}'
    check "$1 \"$2\": the engine refuses it, saying why" within 40 engine_said "$2"
    check "$1 \"$2\": the engine's end is shown" within 10 engine_end_shown
    check "$1 \"$2\": no byte reached the server's port" \
      unchanged "$before" forwarders.tcp.connections forwarders.tcp.bytes
    check "$1 \"$2\": nothing listens on 10809" refusing 10809
  done

  # A server whose certificate does not match the name the entry expects carries nothing.
  for kind in xhttp hysteria2; do
    before=$(stat_of "site.$kind")
    check "$kind with a wrong serverName: connectEx still reaches ON" \
      connect "$(entries_with "$kind" streamSettings.tlsSettings.serverName wrong.velkora.test)" "$(entry_id "$kind")" '{"mode":"all"}'
    check "$kind with a wrong serverName: HTTP through 10809 fails" eval '[ "$(http_status "$named")" != 200 ]'
    check "$kind with a wrong serverName: SOCKS5 through 10808 fails" \
      eq "$(fetch --socks5-hostname 127.0.0.1:10808 "$named")" "(no answer)"
    check "$kind with a wrong serverName: nothing reached the site" unchanged "$before" "site.$kind"
    check "$kind with a wrong serverName: disconnect" disconnect
  done

  # The routing modes change where traffic goes (names the secure DNS server resolves: the
  # secure-dns scenario).
  check "connectEx (smart) reaches ON" connect "$all_entries" "$tcp_id" '{"mode":"smart"}'
  check "smart: a national address goes direct" through "$national" direct
  check "smart: a foreign address goes through the tunnel" through "$foreign" "tunnel tcp"
  check "smart: a name only the tunnel knows goes through it" through "$named" "tunnel tcp"
  check "disconnect after smart" disconnect

  check "connectEx (sites, Авто) reaches ON" connect "$all_entries" auto \
    '{"mode":"sites","proxy":{"domain":["domain:secret.invalid"],"ip":["8.8.4.4"]}}'
  check "Авто: the engine probes every server through its tunnel" within 20 eval \
    '[ "$(stat_of probes.tcp)" -gt 0 ] && [ "$(stat_of probes.xhttp)" -gt 0 ] && [ "$(stat_of probes.hysteria2)" -gt 0 ]'
  tunneled() { [[ "$(fetch -x http://127.0.0.1:10809 "$1")" =~ ^tunnel\ (tcp|xhttp|hysteria2)$ ]]; }
  check "sites: a listed address goes through a server" tunneled "$foreign"
  check "sites: a listed name goes through a server" tunneled "$named"
  check "sites: another address goes direct" through "$national" direct
  check "sites: another .invalid name cannot resolve directly" through "http://other.invalid:$site/" "(no answer)"
  check "disconnect after sites" disconnect
  check "the user's proxy is back after every connection" users_proxy_is_back

  # Killed while ON: the engine goes with the program; the next start repairs the registry.
  check "connectEx before the kill reaches ON" connect "$all_entries" "$(entry_id xhttp)" '{"mode":"all"}'
  kill -9 "$pid"; wait "$pid" 2>/dev/null
  check "the engine died with the program" within 15 refusing 10809
  check "the switched proxy outlives the killed program" proxy_is_ours
  check "the program starts again" start_program
  check "start-up put the user's proxy back" within 10 users_proxy_is_back
  check "a fresh start is OFF" state_is OFF
  ;;
secure-dns)
  # Names the routing cannot match by name are resolved by the secure DNS server at 1.1.1.1,
  # through the tunnel; its certificate names that address. Wine 8.0's certificate check does
  # not match an address in a certificate (Windows does), so under Wine the engine cannot use
  # it: that is shown with the engine's own words, not passed over.
  check "the program serves 127.0.0.1:47321" start_program
  check "connectEx (smart) reaches ON" connect "$all_entries" "$(entry_id tcp)" '{"mode":"smart"}'
  got=$(fetch -x http://127.0.0.1:10809 "http://foreign-site.velkora:$site/")
  if grep -q 'x509: certificate is valid for 1\.1\.1\.1.*not 1\.1\.1\.1' "$data/xray.log"; then
    skip "smart: names resolved by the secure DNS server through the tunnel" \
      "Wine 8.0 does not match the address 1.1.1.1 in that server's certificate; the engine: $(grep -m1 -o 'failed to retrieve response.*' "$data/xray.log" | tr -d '\r')"
  else
    doh_asked() { curl -s --max-time 5 "http://127.0.0.1:$TESTNET_CONTROL/stats" | grep -qF "foreign-site.velkora A via tcp"; }
    doh_said() { doh_asked || { program_log 8; sed 's/^/     | /' "$data/xray.log" | tail -n 8; false; }; }
    check "smart: the name was asked of the secure DNS through the tunnel" doh_said
    check "smart: a name it puts abroad goes through the tunnel" eq "$got" "tunnel tcp"
  fi
  check "disconnect" disconnect
  ;;
*)
  echo "unknown scenario $scenario"; exit 2 ;;
esac
echo "$scenario: $failures failing, $skipped skipped"
[ "$failures" -eq 0 ] || exit 1
[ "$skipped" -eq 0 ] || exit 77
