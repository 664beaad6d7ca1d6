#!/bin/sh
# Checks devsim's wire forms against the openssl command and kivo-pack, then
# runs devsim conversations on loopback only: a UDP device against a second
# devsim acting as the host, a TCP device against a small python3 responder,
# a scenario file, and (when mosquitto is installed) the cloud role against a
# private broker on a loopback port. Every process started here is killed by
# its pid. Usage: devsim_test.sh PATH_TO_DEVSIM PATH_TO_KIVO_PACK
set -u
DEVSIM="$1"
PACK="$2"
KEY=0123456789abcdef
KEYHEX=30313233343536373839616263646566
DEFKEY='Wq5NdT%7k3Lz#vRj'
DEFHEX=$(printf '%s' "$DEFKEY" | od -An -tx1 | tr -d ' \n')
DEV=a1b2c3d4e5f6
HOME_MAC=0a0b0c0d0e0f1011
TMP=$(mktemp -d)
PIDS=""
failures=0
trap 'for p in $PIDS; do kill "$p" 2>/dev/null; done; [ -n "${KEEP_LOGS:-}" ] || rm -rf "$TMP"' EXIT

. "$(dirname "$0")/../checks.sh"
# Polls a shell condition every 50 ms for at most $1 seconds (peers started
# in the background are waited for, not given a fixed head start).
wait_for() {  # seconds condition
  n=$(($1 * 20))
  while [ "$n" -gt 0 ]; do
    sh -c "$2" && return 0
    sleep 0.05; n=$((n - 1))
  done
  echo "FAIL waited $1 s for: $2"; failures=$((failures + 1)); return 1
}
status() {  # name expected-status actual-status [log file]
  if [ "$2" = "$3" ]; then echo "ok   $1"; else
    echo "FAIL $1: exit status $3, expected $2"; [ -n "${4:-}" ] && sed 's/^/  | /' "$4"
    failures=$((failures + 1)); fi
}
contains() {  # name file text
  if grep -qF -- "$3" "$2"; then echo "ok   $1"; else
    echo "FAIL $1: no line with $3"; sed 's/^/  | /' "$2"; failures=$((failures + 1)); fi
}
pack_of() { sed 's/.*"pack":"\([^"]*\)".*/\1/'; }
# A port for this run (loopback only), spread by pid to keep parallel runs
# apart, below the kernel's ephemeral range where outgoing connections live.
BASE=$((20000 + ($$ % 12000)))

# --- wire forms ---------------------------------------------------------------
inner='{"t":"hb","cid":"a1b2c3d4e5f6"}'
env0=$("$DEVSIM" seal "$KEY" "$inner" --cid "$DEV" --tcid "" --msgid 5)
check "seal i=0 envelope" "{\"t\":\"pack\",\"i\":0,\"cid\":\"$DEV\",\"tcid\":\"\",\"msgId\":5,\"pack\":\"$(printf '%s' "$env0" | pack_of)\"}" "$env0"
check "seal i=0 is openssl with the private key" \
  "$(printf '%s\n' "$inner" | openssl enc -aes-128-ecb -K "$KEYHEX" -base64 -A)" "$(printf '%s' "$env0" | pack_of)"
env1=$("$DEVSIM" seal "$KEY" "$inner" --i 1 --cid "$DEV")
check "seal i=1 is openssl with the default key" \
  "$(printf '%s\n' "$inner" | openssl enc -aes-128-ecb -K "$DEFHEX" -base64 -A)" "$(printf '%s' "$env1" | pack_of)"
check "seal compacts the JSON" "$("$DEVSIM" seal "$KEY" '{ "t" : "hb" }' --i plain)" '{"t":"hb"}'
check "kivo-pack opens devsim's envelope" "{\"t\":\"pack\",\"i\":0,\"cid\":\"$DEV\",\"tcid\":\"\",\"msgId\":5,\"pack\":$inner}" \
  "$("$PACK" open "$KEY" "$env0")"
kp=$("$PACK" seal "$KEY" '{"t":"res","r":200}' --cid "$DEV" --i 0)
check "devsim opens kivo-pack's envelope (i=0)" 'i=0 {"t":"res","r":200}' "$("$DEVSIM" open "$KEY" "$kp")"
kp1=$("$PACK" seal "$DEFKEY" '{"t":"hbok"}' --i 1)
check "devsim opens an i=1 envelope with the default key" 'i=1 {"t":"hbok"}' "$("$DEVSIM" open "$KEY" "$kp1")"
check "devsim opens an i=2 envelope" 'i=2 {"a":1}' "$("$DEVSIM" open "$KEY" "$("$PACK" seal "$KEY" '{"a":1}' --i 2)")"
check "devsim opens a plain packet" 'plain {"t":"scan"}' "$("$DEVSIM" open "$KEY" '{"t":"scan"}')"
"$DEVSIM" open fedcba9876543210 "$kp" >/dev/null 2>&1
status "wrong key does not open" 1 $?
"$DEVSIM" seal "$KEY" 'not json' >/dev/null 2>&1
status "seal refuses text that is not JSON" 1 $?

# --- usage errors -------------------------------------------------------------
"$DEVSIM" >/dev/null 2>&1; status "no arguments" 2 $?
"$DEVSIM" frob --mac x >/dev/null 2>&1; status "unknown role" 2 $?
"$DEVSIM" udp --key "$KEY" >/dev/null 2>&1; status "udp without mac" 2 $?
"$DEVSIM" udp --mac "$DEV" --key short >/dev/null 2>&1; status "short key" 2 $?
"$DEVSIM" udp --mac "$DEV" --i 1 >/dev/null 2>&1; status "--i before any send" 2 $?
# A fleet's home: at most 998 devices of all kinds; bus and radio devices need
# the host's random key, bus ones the home's MAC, radio ones the mini app.
while read -r what args; do
  # shellcheck disable=SC2086
  "$DEVSIM" fleet $args >/dev/null 2>&1; status "fleet refuses $what" 2 $?
done <<EOF
999-devices --count 900 --bus 50 --fastcon 49 --app-bind 127.0.0.1 --home $HOME_MAC --bus-key $KEY
no-device --count 0
bus-without-key --count 1 --bus 2 --home $HOME_MAC
bus-without-home --count 1 --bus 2 --bus-key $KEY
fastcon-without-app --count 1 --fastcon 2 --bus-key $KEY
radio-address-past-255 --count 1 --fastcon 20 --fastcon-addr 240 --app-bind 127.0.0.1 --bus-key $KEY
EOF
printf 'role udp mac=x\nfrobnicate\n' >"$TMP/bad.scn"
"$DEVSIM" scenario "$TMP/bad.scn" >"$TMP/bad.log" 2>&1; status "scenario with unknown command" 2 $?
contains "scenario error names the line" "$TMP/bad.log" "line 2"

# --- UDP device against a devsim acting as the host ---------------------------
HP=$BASE; DP=$((BASE + 1))
cat >"$TMP/fakehost.scn" <<SCN
# The "host": receives on $HP, talks to the device at $DP.
role udp name=host mac=$HOME_MAC key=$KEY bind=127.0.0.1 port=$HP host=127.0.0.1 host-port=$DP auto=off
expect t=hb cid=$DEV env.i=1 within=10s
send i=1 {"t":"hbok"}
send i=0 {"t":"cmd","mac":"$DEV","on":1}
expect t=res r=200 env.i=0 within=5s
send i=0 {"t":"statusCheck","timestamp":"1"}
expect t=statusCheckRes mac=$DEV within=5s
SCN
timeout 30 "$DEVSIM" scenario "$TMP/fakehost.scn" >"$TMP/host.log" 2>&1 &
hostpid=$!; PIDS="$PIDS $hostpid"
wait_for 10 "ss -Hlun 'sport = :$HP' | grep -q ."
timeout 30 "$DEVSIM" udp --bind 127.0.0.1 --port "$DP" --host 127.0.0.1 --host-port "$HP" --mac "$DEV" \
  --key "$KEY" send "{\"t\":\"hb\",\"cid\":\"\${mac}\"}" --i 1 --expect hbok --expect statusCheck --timeout 10 \
  >"$TMP/dev.log" 2>&1
status "udp device: hb answered by hbok, statusCheck received" 0 $? "$TMP/dev.log"
wait "$hostpid"
status "fake host: hb, auto res and statusCheckRes received" 0 $? "$TMP/host.log"
contains "device printed the decrypted command" "$TMP/dev.log" "i=0 {\"t\":\"cmd\",\"mac\":\"$DEV\",\"on\":1}"
contains "device answered the command" "$TMP/dev.log" '-> 127.0.0.1:'"$HP"' i=0 {"t":"res","r":200}'

# An expect that is never met fails with status 1 and says so.
timeout 20 "$DEVSIM" udp --bind 127.0.0.1 --port "$DP" --host 127.0.0.1 --host-port "$HP" --mac "$DEV" \
  --key "$KEY" send '{"t":"hb"}' --i 1 --expect hbok --timeout 0.5 >"$TMP/miss.log" 2>&1
status "unmet expect gives status 1" 1 $? "$TMP/miss.log"
contains "unmet expect is reported" "$TMP/miss.log" "NOT met"

# --- TCP device against a python3 responder -----------------------------------
if command -v python3 >/dev/null 2>&1; then
  TP=$((BASE + 2))
  reply=$("$DEVSIM" seal "$DEFKEY" '{"t":"hbok"}' --i 1 --cid "$HOME_MAC" --tcid "$DEV")
  cat >"$TMP/tcphost.py" <<'PY'
import socket, sys
port, reply, out = int(sys.argv[1]), sys.argv[2], sys.argv[3]
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port)); s.listen(1); s.settimeout(15)
c, _ = s.accept(); c.settimeout(10)
data = b""
while b"\n" not in data:
    chunk = c.recv(4096)
    if not chunk: break
    data += chunk
open(out, "wb").write(data.split(b"\n")[0])
# Two packets in one segment, the second one split from its line end.
c.sendall(b'{"t":"ping"}\n' + reply.encode())
c.sendall(b"\n")
c.recv(4096)
PY
  timeout 30 python3 "$TMP/tcphost.py" "$TP" "$reply" "$TMP/tcp.got" >"$TMP/py.log" 2>&1 &
  pypid=$!; PIDS="$PIDS $pypid"
  wait_for 10 "ss -Hltn 'sport = :$TP' | grep -q ."
  timeout 30 "$DEVSIM" tcp --host 127.0.0.1 --host-port "$TP" --mac "$DEV" --key "$KEY" \
    send '{"t":"dat","opt":["on"],"p":[1]}' --expect ping --expect hbok --timeout 10 >"$TMP/tcp.log" 2>&1
  status "tcp device: two lines in one segment both received" 0 $? "$TMP/tcp.log"
  wait "$pypid"
  check "tcp device sent an envelope the host opens" "i=0 {\"t\":\"dat\",\"opt\":[\"on\"],\"p\":[1]}" \
    "$("$DEVSIM" open "$KEY" "$(cat "$TMP/tcp.got")")"
else
  echo "FAIL python3 is missing for the TCP check"; failures=$((failures + 1))
fi

# --- cloud role against a private broker --------------------------------------
if command -v mosquitto >/dev/null 2>&1 && command -v mosquitto_pub >/dev/null 2>&1; then
  MP=$((BASE + 3))
  printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest stderr\nlog_type subscribe\n' \
    "$MP" >"$TMP/mosq.conf"
  mosquitto -c "$TMP/mosq.conf" >"$TMP/mosq.log" 2>&1 &
  mpid=$!; PIDS="$PIDS $mpid"
  wait_for 10 "ss -Hltn 'sport = :$MP' | grep -q ."
  # A retained answer from before: printed, but it must not satisfy an expect.
  mosquitto_pub -p "$MP" -h 127.0.0.1 -r -t "connect/$HOME_MAC" \
    -m "$("$DEVSIM" seal "$KEY" '{"t":"connect","old":1}' --cid "$HOME_MAC" --tcid 0)"
  timeout 20 "$DEVSIM" cloud --broker "127.0.0.1:$MP" --home "$HOME_MAC" --key "$KEY" --expect connect \
    --timeout 1 >"$TMP/stale.log" 2>&1
  status "cloud: a retained answer does not meet an expect" 1 $? "$TMP/stale.log"
  fresh=$("$DEVSIM" seal "$KEY" '{"t":"connect","online":1}' --cid "$HOME_MAC" --tcid 0)
  timeout 20 mosquitto_sub -p "$MP" -h 127.0.0.1 -C 1 -t "request/$HOME_MAC/#" >"$TMP/req.got" 2>/dev/null &&
    mosquitto_pub -p "$MP" -h 127.0.0.1 -r -t "connect/$HOME_MAC" -m "$fresh" &
  subpid=$!; PIDS="$PIDS $subpid"
  wait_for 10 "grep -q 'request/$HOME_MAC/#' '$TMP/mosq.log'"
  timeout 30 "$DEVSIM" cloud --broker "127.0.0.1:$MP" --home "$HOME_MAC" --key "$KEY" --dev "$DEV" \
    send '{"t":"connect","onlineSub":[],"offlineSub":[]}' --expect 'connect online=1' --timeout 10 >"$TMP/cloud.log" 2>&1
  status "cloud: request published, fresh answer met, retained one skipped" 0 $? "$TMP/cloud.log"
  wait "$subpid"
  contains "cloud printed the retained answer" "$TMP/cloud.log" "(retained) i=0 {\"t\":\"connect\",\"old\":1}"
  check "cloud request opens with the home key" 'i=0 {"t":"connect","onlineSub":[],"offlineSub":[]}' \
    "$("$DEVSIM" open "$KEY" "$(cat "$TMP/req.got")")"
  check "cloud request targets the home" "\"tcid\":\"$HOME_MAC\"" "$(grep -o "\"tcid\":\"[^\"]*\"" "$TMP/req.got")"
  kill "$mpid" 2>/dev/null
else
  echo "skip cloud role: mosquitto is not installed"
fi

if [ "$failures" -ne 0 ]; then echo "$failures check(s) failed"; exit 1; fi
echo "all checks passed"
