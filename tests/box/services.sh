#!/usr/bin/env bash
# The box's brokers and Redis answer inside it, the environment is set, the
# board root is a fresh directory, and the cloud broker runs only on request.
source "$(dirname "$0")/lib.sh"

cat >"$T/inner.sh" <<'IN'
set -u
out=$1 T=$(dirname "$1")
source "$BOX_LIB" inner
{
  echo "root=$KIVO_BOARD_ROOT"
  [ -d "$KIVO_BOARD_ROOT/data/hestora/data" ] && echo "root-has-data-dir"
  echo "stublog=$BOARDBOX_STUB_LOG"
  echo "path1=${PATH%%:*}"
  # one message through the local broker, the subscriber set up first
  stdbuf -oL mosquitto_sub -h 127.0.0.1 -p 1883 -t box/check -C 1 -W 10 -d >"$out.sub" 2>&1 &
  sub=$!
  await 10 "$out.sub" SUBACK
  mosquitto_pub -h 127.0.0.1 -p 1883 -t box/check -m hello-1883
  wait $sub && grep -q hello-1883 "$out.sub" && echo "mqtt-1883-ok"
  [ "$(redis-cli -h 127.0.0.1 -p 6379 ping)" = PONG ] && echo "redis-ok"
  redis-cli -h 127.0.0.1 -p 6379 set box:key v1 >/dev/null
  [ "$(redis-cli -h 127.0.0.1 -p 6379 get box:key)" = v1 ] && echo "redis-set-get-ok"
  if [ -n "${BOARDBOX_CLOUD_PORT:-}" ]; then
    mosquitto_sub -h 127.0.0.1 -p 1884 -t '$SYS/broker/version' -C 1 -W 10 >/dev/null && echo "cloud-ok"
  else
    (exec 3<>/dev/tcp/127.0.0.1/1884) 2>/dev/null || echo "no-cloud"
  fi
} >"$out"
IN

"$BOX" --keep-scratch "$T/keep" -- bash "$T/inner.sh" "$T/plain" || fail "box exited with $?"
"$BOX" --cloud -- bash "$T/inner.sh" "$T/cloud" || fail "box --cloud exited with $?"
no_misses

for w in root=/run/boardbox/root root-has-data-dir stublog=/run/boardbox/stub.log \
         path1=/run/boardbox/bin mqtt-1883-ok redis-ok redis-set-get-ok no-cloud; do
  grep -qx -- "$w" "$T/plain" || { cat "$T/plain" "$T/plain.sub" >&2; cat "$T/keep/mosquitto.log" >&2; fail "box without --cloud: no '$w'"; }
done
pass "mosquitto 1883 and redis 6379 answer; no broker on 1884 without --cloud"
grep -qx cloud-ok "$T/cloud" || { cat "$T/cloud" >&2; fail "cloud broker on 1884 did not answer"; }
grep -qx mqtt-1883-ok "$T/cloud" || fail "local broker missing with --cloud"
pass "the cloud broker answers on 1884 with --cloud"

# A prepared board root is used as it is, and the box's files stay in it.
mkdir -p "$T/board/data/hestora/data"
echo '{"x":1}' >"$T/board/data/hestora/data/kivo_params.json"
"$BOX" --root "$T/board" -- bash -c \
  'cat "$KIVO_BOARD_ROOT/data/hestora/data/kivo_params.json" >"$KIVO_BOARD_ROOT/seen"' ||
  fail "box with --root exited with $?"
[ "$(cat "$T/board/seen" 2>/dev/null)" = '{"x":1}' ] || fail "prepared root not given as KIVO_BOARD_ROOT"
pass "--root hands a prepared board root to the command"

# Redis keeps nothing from one box to the next.
"$BOX" -- bash -c '[ -z "$(redis-cli get box:key)" ]' || fail "redis data survived its box"
pass "redis starts empty in each box"
