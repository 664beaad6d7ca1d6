#!/usr/bin/env bash
# The health snapshot of the daemon in the box (kivo-ctl health): during a
# small home (on its cloud broker, one UDP air conditioner bound over the LAN
# and reporting) it shows the device registered and on-line, the cloud
# connection up and no drop anywhere; after a flood of 3000 messages of 1 kB
# on the cloud broker it shows the cloud receive list's drops.
source "$(dirname "$0")/lib.sh"
for v in KIVO_HC DEVSIM CLOUDSIM KIVO_CTL MODEL_PLUGIN; do [ -x "${!v:-}" ] || [ -f "${!v:-}" ] || fail "$v does not name its file"; done
home=a1b2c3d4e5f60001 key=HomeKey000000000
lan_ac_home "$home" "$key"
# The air conditioner's binding and first report, without its wait for a command.
grep -v '^expect t=binCmd' "$T/ac.scn" >"$T/bind.scn"

cat >"$T/inner.sh" <<'IN'
set -u
T=$1 home=$2 key=$3
source "$BOX_LIB" inner
start_cloudsim
start_hc "$T/hc.log"
cloud_ready "$home" "$key"
await 20 "$T/hc.log" "health snapshot served"
"$BOARDBOX_TOOLS/lan" "$DEVSIM" scenario "$T/bind.scn" >"$T/bind.out" 2>&1
echo $? >"$T/bind.rc"
"$DEVSIM" cloud --broker "127.0.0.1:$BOARDBOX_CLOUD_PORT" --home "$home" --key "$key" \
  send '{"t":"status","mac":"${home}","cols":["mid"]}' --expect 't=dat r=200' --timeout 4 >"$T/cloud.out" 2>&1
echo $? >"$T/cloud.rc"
"$KIVO_CTL" health >"$T/before.json" 2>"$T/before.err"
echo $? >"$T/before.rc"
pad=$(printf '%01000d' 0)
for i in $(seq 3000); do echo "{\"t\":\"flood\",\"n\":$i,\"pad\":\"$pad\"}"; done |
  mosquitto_pub -h 127.0.0.1 -p "$BOARDBOX_CLOUD_PORT" -q 1 -i flood -t "request/$home/0000aaaa00000001" -l
await 30 "$T/hc.log" "dropped"
# The first drop is logged while the flood still arrives: the snapshot counts
# once the cloud's counters stand still (the same in two snapshots half a
# second apart), so that the counters it compares were read at rest.
last=""
settled() {
  "$KIVO_CTL" health >"$T/probe.json" 2>/dev/null || return 1
  local now
  now=$(python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d["mqtt"]["cloud"], d["queues"]["cloud_receive"])' "$T/probe.json")
  [ "$now" = "$last" ] && return 0
  last=$now
  sleep 0.5
  return 1
}
wait_for 60 settled || echo "the cloud's counters standing still after the flood" >>"$T/missed"
"$KIVO_CTL" health --pretty >"$T/after.json" 2>"$T/after.err"
echo $? >"$T/after.rc"
finish
IN

"$BOX" --cloud --root "$T/root" -- env DEVSIM="$DEVSIM" CLOUDSIM="$CLOUDSIM" KIVO_CTL="$KIVO_CTL" \
  bash "$T/inner.sh" "$T" "$home" "$key" || fail "box exited with $?"
no_misses
[ "$(cat "$T/bind.rc")" = 0 ] || { cat "$T/bind.out" >&2; fail "the air conditioner did not bind"; }
[ "$(cat "$T/cloud.rc")" = 0 ] || { cat "$T/cloud.out" >&2; fail "the cloud app's status query was not answered"; }
[ "$(cat "$T/before.rc")" = 0 ] || { cat "$T/before.err" >&2; fail "kivo-ctl health failed during the home run"; }
[ "$(cat "$T/after.rc")" = 0 ] || { cat "$T/after.err" >&2; fail "kivo-ctl health failed after the flood"; }
python3 - "$T/before.json" "$T/after.json" <<'PY' || fail "the snapshots do not show the run"
import json, sys
before, after = (json.load(open(p)) for p in sys.argv[1:3])
bad = []
def check(cond, what):
    if not cond: bad.append(what)
def drops(node, path=""):
    # Every drop counter of the snapshot, by its dotted name.
    out = {}
    if isinstance(node, dict):
        for k, v in node.items():
            p = path + "." + k if path else k
            if isinstance(v, (dict, list)): out.update(drops(v, p))
            elif "drop" in k: out[p] = v
    return out
reg = before["registry"]
check(reg["devices"] >= 1 and reg["kinds"].get("UDP", {}).get("devices") == 1, "the UDP device registered: %s" % reg)
check(reg["kinds"].get("UDP", {}).get("online") == 1, "the UDP device on-line: %s" % reg)
check(before["mqtt"]["cloud"]["state"] == 2 and before["mqtt"]["cloud"]["connects"] >= 1, "cloud up: %s" % before["mqtt"]["cloud"])
check(before["mqtt"]["cloud"]["messages_in"] >= 1 and before["mqtt"]["cloud"]["messages_out"] >= 1, "cloud traffic counted")
check(before["mqtt"]["local"]["connects"] >= 1, "local connections counted")
check(before["threads"] > 10 and before["uptime_s"] >= 0, "threads and uptime")
for q in ("request", "events", "bus_rx", "cloud_publish", "cloud_receive", "local_publish"):
    check(set(before["queues"].get(q, {})) >= {"depth", "high_water", "drops"}, "queue %s reported" % q)
check(before["queues"]["request"]["high_water"] >= 1, "the request queue's high-water mark moved")
nonzero = {k: v for k, v in drops(before).items() if v}
check(not nonzero, "no drops during the home run: %s" % nonzero)
check(after["queues"]["cloud_receive"]["drops"] > 0, "cloud receive drops after the flood: %s" % after["queues"]["cloud_receive"])
check(after["mqtt"]["cloud"]["drops"] >= after["queues"]["cloud_receive"]["drops"], "cloud drops include the receive list's")
check(after["mqtt"]["cloud"]["messages_in"] > after["queues"]["cloud_receive"]["drops"], "the flood counted in")
check(after["queues"]["cloud_receive"]["high_water"] >= 256, "the receive list's high-water mark at its bound")
check(len(after["warnings"]) == 16, "the last 16 warnings kept: %d" % len(after["warnings"]))
for b in bad: print("not met:", b, file=sys.stderr)
sys.exit(1 if bad else 0)
PY
no_sanitizer_report "$T/hc.log"
pass "home run: device registered, cloud up, no drops; after the cloud flood: $(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["queues"]["cloud_receive"]["drops"])' "$T/after.json") drops counted"
