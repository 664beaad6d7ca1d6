#!/usr/bin/env bash
# The daemon started while nothing listens on the local broker's port: its
# services that wait for the broker give up their start-up wait after a
# bounded time and go on trying in the background, so the host still answers
# its LAN peers. The board root is provisioned by a first run (which applies
# the broker password); the broker is then stopped for the second run.
source "$(dirname "$0")/lib.sh"
[ -x "${KIVO_HC:-}" ] || fail "KIVO_HC does not name the daemon binary"
[ -x "${DEVSIM:-}" ] || fail "DEVSIM does not name the simulator binary"

lan_connect_scn 3

cat >"$T/inner.sh" <<'IN'
set -u
T=$1
source "$BOX_LIB" inner
# First run: provisions the board root (keys, broker and Redis passwords,
# the last saved in the parameters), then stops.
start_hc "$T/first.log"
await 20 "$KIVO_BOARD_ROOT/data/hestora/data/kivo_params.json" '"redisPsw"'
stop_hc

"$BOARDBOX_TOOLS/service" stop mosquitto
if (exec 3<>/dev/tcp/127.0.0.1/1883) 2>/dev/null; then echo "broker still listening" >"$T/fail"; finish; fi
start=$SECONDS
"$KIVO_HC" >"$T/hc.log" 2>&1 &
hc=$!
pids+=("$hc")
# Ask until answered, for at most 90 s; the seconds it took are the figure.
answered() { "$BOARDBOX_TOOLS/lan" "$DEVSIM" scenario "$T/connect.scn" >"$T/connect.out" 2>&1; }
wait_for 90 answered && echo "yes $((SECONDS - start))" >"$T/result" || echo "no $((SECONDS - start))" >"$T/result"
(exec 3<>/dev/tcp/127.0.0.1/1883) 2>/dev/null && echo "the broker was started meanwhile" >>"$T/fail"
kill -0 "$hc" 2>/dev/null || echo "daemon died" >>"$T/fail"
finish
IN

"$BOX" -- env DEVSIM="$DEVSIM" bash "$T/inner.sh" "$T" || fail "box exited with $?"
no_misses
if [ -s "$T/fail" ]; then cat "$T/fail" >&2; tail -30 "$T/hc.log" >&2 2>/dev/null; fail "set-up or daemon checks failed"; fi
read -r answered secs <"$T/result"
[ "$answered" = yes ] || { cat "$T/connect.out" >&2; tail -40 "$T/hc.log" >&2; fail "LAN not answered within 90 s without a broker"; }
((secs <= 45)) || fail "LAN answered only after $secs s without a broker (start-up waits are bounded by 30 s)"
no_sanitizer_report "$T/hc.log"
pass "without a local broker the LAN was answered $secs s after start"
