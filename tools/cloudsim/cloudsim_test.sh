#!/bin/sh
# Runs cloudsim on a free loopback port and checks, with the host's own
# parser (cloudsim query): a normal answer naming the broker, a delayed one,
# and the refuse and garble modes. Each cloudsim started here is killed by
# its pid. Usage: cloudsim_test.sh PATH_TO_CLOUDSIM
set -u
SIM="$1"
HOME_MAC=a1b2c3d4e5f60001
TMP=$(mktemp -d)
PID=""
failures=0
trap '[ -n "$PID" ] && kill "$PID" 2>/dev/null; rm -rf "$TMP"' EXIT

. "$(dirname "$0")/../checks.sh"
# Starts cloudsim with the given options on port 0; sets PORT from its first line.
start() {
  [ -n "$PID" ] && { kill "$PID" 2>/dev/null; wait "$PID" 2>/dev/null; }
  : >"$TMP/out"
  "$SIM" --port 0 "$@" >"$TMP/out" 2>&1 &
  PID=$!
  PORT=""
  for _ in $(seq 100); do
    PORT=$(sed -n 's/^cloudsim: dispatch server on 127\.0\.0\.1:\([0-9]*\),.*/\1/p' "$TMP/out")
    [ -n "$PORT" ] && return 0
    sleep 0.05
  done
  echo "FAIL cloudsim did not start: $(cat "$TMP/out")"; exit 1
}

start --broker-host 127.0.0.1 --broker-port 1999 --user u1 --password p1
check "answer names the broker" "query: broker 127.0.0.1 port 1999 user u1 password p1" \
  "$("$SIM" query 127.0.0.1 "$PORT" "$HOME_MAC")"
# The server may log the query just after its answer left: wait for the line.
for _ in $(seq 100); do grep -q "home $HOME_MAC -> broker 127.0.0.1:1999" "$TMP/out" && break; sleep 0.05; done
check "the query is logged with the home" 1 "$(grep -c "home $HOME_MAC -> broker 127.0.0.1:1999" "$TMP/out")"
check "wrong key does not open the answer" "query: answer does not parse" \
  "$("$SIM" query 127.0.0.1 "$PORT" "$HOME_MAC" --key 0123456789abcdef | cut -d: -f1-2)"
out=$(printf 'hello\n' | timeout 5 socat - "TCP:127.0.0.1:$PORT" 2>/dev/null)
check "a query that is not a dispatch query gets no answer" "" "$out"

start --delay-ms 600
t0=$(date +%s%N)
r=$("$SIM" query 127.0.0.1 "$PORT" "$HOME_MAC")
ms=$(( ($(date +%s%N) - t0) / 1000000 ))
check "delayed answer still parses" "query: broker 127.0.0.1 port 1884 user cloud password cloud" "$r"
check "answer came after the delay" 1 "$([ "$ms" -ge 600 ] && echo 1 || echo 0)"

start --refuse
check "refuse: closed without answer" "query: no answer" "$("$SIM" query 127.0.0.1 "$PORT" "$HOME_MAC")"

start --garble
check "garble: the host's parser rejects the answer" "query: answer does not parse" \
  "$("$SIM" query 127.0.0.1 "$PORT" "$HOME_MAC" | cut -d: -f1-2)"

"$SIM" --port 0 --key short >/dev/null 2>&1
check "a key that is not 16 characters is a usage error" 2 $?

echo "$failures failed"
[ "$failures" -eq 0 ]
