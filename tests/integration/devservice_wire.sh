#!/usr/bin/env bash
# The development service on the wire: started with no arguments from the
# repository's root it serves 127.0.0.1:47400 with the repository's server list,
# refuses broken HTTP with 400 and an error text, and keeps serving afterwards.
# Binds a fixed port: run inside `unshare -n` (tests/integration/run does).
set -u
bin=${1:?usage: devservice_wire.sh PATH-TO-velkora-devservice}
cd "$(dirname "$0")/../.."
base=http://127.0.0.1:47400
failures=0
check() {  # check <what> <expected> <actual>
  if [ "$2" == "$3" ]; then echo "ok   $1"; else echo "FAIL $1: expected [$2], got [$3]"; failures=$((failures + 1)); fi
}
raw() {  # raw <bytes>: sends them as they are, prints the status line and the body
  exec 3<>/dev/tcp/127.0.0.1/47400 || return
  printf '%b' "$1" >&3
  timeout 5 cat <&3
  exec 3<&-
}

if (exec 3<>/dev/tcp/127.0.0.1/47400) 2>/dev/null; then echo "port 47400 is already taken"; exit 1; fi
log=$(mktemp)
"$bin" >"$log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -f "$log"' EXIT
for _ in $(seq 100); do curl -s -o /dev/null "$base/dev/" && break; sleep 0.05; done

check "serves the development pages" 200 "$(curl -s -o /dev/null -w '%{http_code}' "$base/dev/")"
check "no token, 401" '{"error":"Войдите в аккаунт заново"} 401' "$(curl -s -w ' %{http_code}' "$base/api/app/me")"

reply=$(raw 'HELLO THERE\r\n\r\n')
check "garbage, 400" "HTTP/1.1 400 Bad Request" "$(head -n1 <<<"$reply" | tr -d '\r')"
check "garbage, error text" 1 "$(grep -c '"error":"Некорректный HTTP-запрос"' <<<"$reply")"
reply=$(raw 'POST /api/app/register HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\n{')
check "huge body, 413" "HTTP/1.1 413 Payload Too Large" "$(head -n1 <<<"$reply" | tr -d '\r')"
reply=$(raw 'GET /api/app/me HTTP/1.1\r\nHost: x\r\nBad Header Line\r\n\r\n')
check "broken header, 400" "HTTP/1.1 400 Bad Request" "$(head -n1 <<<"$reply" | tr -d '\r')"
check "not JSON, 400" 400 "$(curl -s -o /dev/null -w '%{http_code}' -H 'x-hwid: w1' --data-binary 'nope' "$base/api/app/register")"

# Still serving: a new app account takes the trial; started without a list, it hands out none.
token=$(curl -s -H 'x-hwid: w1' --data-binary '{}' "$base/api/app/register" | sed -E 's/.*"token":"([0-9a-f]+)".*/\1/')
check "trial" 200 "$(curl -s -o /dev/null -w '%{http_code}' -H 'x-hwid: w1' -H "Authorization: Bearer $token" --data-binary '{}' "$base/api/app/trial")"
servers=$(curl -s -H 'x-hwid: w1' -H "Authorization: Bearer $token" "$base/api/app/config")
check "no server list" 1 "$(grep -c '"servers":\[\]' <<<"$servers")"
check "still running" 0 "$(kill -0 $pid 2>/dev/null; echo $?)"
check "log keeps tokens out" 0 "$(grep -c "$token" "$log")"

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
