#!/usr/bin/env bash
# The front panel in the box, driven by tools/panelsim: six presses of the
# configuration key announce "matching" on the bus once, 2 s after the last
# release, and the LED shows the 1 s pairing blink until the pairing ends;
# a 10 s hold resets the host (its databases and device status gone while
# the key is still held) and the reboot reaches the stub only after the
# release.
source "$(dirname "$0")/lib.sh"
for v in KIVO_HC DEVSIM; do [ -x "${!v:-}" ] || fail "$v does not name its binary"; done
PANELSIM=$(cd "$(dirname "$0")/../../tools/panelsim" && pwd)/panelsim
export PANELSIM

# A paired host (its network key set), so the LED starts steady on.
mkdir -p "$T/root/data/hestora/data/database" "$T/root/data/hestora/deviceStatus"
printf '{"t":"params","homeMac":"a1b2c3d4e5f60077","homeKey":"HomeKey000000077","Gnetkey":"GnetKey000000077"}' \
  >"$T/root/data/hestora/data/kivo_params.json"
echo db >"$T/root/data/hestora/fastcon_old.db"
echo db >"$T/root/data/hestora/sqlite3.tmp"
echo s >"$T/root/data/hestora/deviceStatus/light"
echo db >"$T/root/data/hestora/data/database/fastcon_1.db"

cat >"$T/inner.sh" <<'IN'
set -u
T=$1
source "$BOX_LIB" inner
led() { "$PANELSIM" watch "$1"; }
stamp() { date +%s.%N; }
start_hc "$T/hc.log"
await 20 "$T/hc.log" 'clientid \[leds_server\] sub 2 successfully'
await 20 "$T/hc.log" 'clientid \[master_control\] sub'
read_random_key
# What the host announces on the bus, opened, each line after its arrival time.
"$DEVSIM" bus --key "$rk" --name bus > >(while IFS= read -r l; do echo "$(stamp) $l"; done >"$T/bus.log") 2>&1 &
pids+=($!)
await 20 "$T/bus.log" 'board process on'
led 2 >"$T/led_idle"

"$PANELSIM" burst 6 2>>"$T/panel.log"
stamp >"$T/released"
await 10 "$T/bus.log" '/key.*"matching"'
led 5 >"$T/led_pairing"
sleep 2
cp "$T/bus.log" "$T/bus_burst.log"
# The pairing ends as the binding announces it.
"$DEVSIM" bus --key "$rk" --name app --topic /host send '{"cols":["matching"],"dat":["success"]}' --wait 0 >/dev/null 2>&1
sleep 0.5
led 2 >"$T/led_paired"

# The 10 s hold: the reset starts while the key is down; the reboot waits.
"$PANELSIM" hold 17 2>>"$T/panel.log" &
holder=$!
pids+=($holder)
await 20 "$T/hc.log" 'remove .*sqlite'
sleep 1
ls "$T/root/data/hestora" >"$T/files_held"
cp "$BOARDBOX_STUB_LOG" "$T/stub_held.log"
reap "$holder"
stamp >"$T/hold_released"
wait_for 40 has "$BOARDBOX_STUB_LOG" '^reboot' || { kill -0 "$hc" 2>/dev/null || { wait "$hc"; echo "daemon ended: $?" >>"$T/missed"; }; missed "reboot in the stub log"; }
cp "$BOARDBOX_STUB_LOG" "$T/stub.log"
cp "$T/bus.log" "$T/bus_all.log"
finish
IN
"$BOX" --root "$T/root" -- env DEVSIM="$DEVSIM" KIVO_HC="$KIVO_HC" PANELSIM="$PANELSIM" \
  bash "$T/inner.sh" "$T" || fail "box exited with $?"
no_misses
no_sanitizer_report "$T/hc.log"

[ "$(cat "$T/led_idle")" = "steady on" ] || fail "a paired idle host's LED showed: $(cat "$T/led_idle")"
n=$(grep -c '/key.*"matching"' "$T/bus_burst.log" || true)
[ "$n" = 1 ] || fail "six presses announced matching $n times"
first=$(grep -m1 '/key.*"matching"' "$T/bus_burst.log" | cut -d' ' -f1)
delay=$(python3 -c 'import sys; print(float(sys.argv[1]) - float(sys.argv[2]))' "$first" "$(cat "$T/released")")
python3 -c 'import sys; d=float(sys.argv[1]); sys.exit(0 if 1.9 <= d <= 2.6 else 1)' "$delay" ||
  fail "matching came $delay s after the last release, not 2 s"
# 1 s on, 1 s off, within the 10 ms sampling of the simulator.
python3 - "$(cat "$T/led_pairing")" <<'PY' || fail "the pairing LED showed: $(cat "$T/led_pairing")"
import re, sys
m = re.match(r"blink on=(\d+)ms off=(\d+)ms", sys.argv[1])
sys.exit(0 if m and all(abs(int(v) - 1000) <= 50 for v in m.groups()) else 1)
PY
[ "$(cat "$T/led_paired")" = "steady on" ] || fail "after the pairing the LED showed: $(cat "$T/led_paired")"
pass "six presses: matching once, $delay s after the last release; the LED blinked 1 s / 1 s until paired"

grep -q '^reboot' "$T/stub_held.log" && fail "the reboot came while the key was held"
for f in fastcon_old.db sqlite3.tmp deviceStatus; do
  grep -qx "$f" "$T/files_held" && fail "$f is still there after the reset began"
done
[ -e "$T/root/data/hestora/data/database/fastcon_1.db" ] && fail "the fastcon database is still there"
grep -q '/key.*"reset"' "$T/bus_all.log" || fail "the reset was not announced on the bus"
grep -q '^reboot' "$T/stub.log" || fail "no reboot reached the stub"
grep -q 'the key is released, the host reboots' "$T/hc.log" || fail "the key's reboot did not wait for the release"
pass "a 17 s hold reset the host while held and the reboot reached the stub only after the release"
