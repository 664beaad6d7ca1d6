#!/usr/bin/env bash
# MQTT figures of the daemon, measured inside a board-in-a-box with --cloud:
#   tools/boardbox/boardbox --cloud -- tools/cloudsim/bench.sh BUILD_DIR [COUNT] [IDLE_S] [FLOOD]
#  1. cloud round trip: COUNT (1000) requests published on "request/<home>",
#     one at a time, each timed until the host's reply on "response/<home>"
#     (cloudsim bench: p50, p99, max), first each 10 ms after the previous
#     reply, then back to back; COUNT 0 skips it;
#  2. idle CPU: with nothing asked, the CPU time over IDLE_S (60) seconds of
#     the daemon's MQTT threads (named mqtt_* and the MQTT library's own
#     MQTTAsync_* threads) and of the whole daemon, from
#     /proc/PID/task/*/schedstat;
#  3. with FLOOD > 0: FLOOD messages of about 1 kB published at once on a
#     sub-device's request topic of the cloud broker: resident memory
#     before, at its peak and 10 s after, and how long after the flood a
#     cloud request is answered; then the local broker is stopped and FLOOD
#     requests to the home host (each one also published on the local bus)
#     follow: resident memory 30 s later.
# The board root is the box's scratch root; the host is bound into a home and
# pointed at cloudsim as tools/boardbox/home does. Everything started here is
# stopped by its pid.
set -euo pipefail
[ -n "${BOARDBOX_CLOUD_PORT:-}" ] || { echo "bench.sh: run inside tools/boardbox/boardbox --cloud" >&2; exit 2; }
build=$(cd "$1" && pwd)
count=${2:-1000}
idle_s=${3:-60}
flood=${4:-0}
source "$(dirname "$0")/bench-lib.sh"
bench_bind_home
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done' EXIT
"$build/tools/cloudsim/cloudsim" --port 1885 --broker-port "$BOARDBOX_CLOUD_PORT" >"$BOARDBOX_SCRATCH/cloudsim.log" 2>&1 &
pids+=($!)
bench_start_host "$build" "$BOARDBOX_SCRATCH/kivo_hc.log"
sleep 2

if [ "$count" -gt 0 ]; then
  echo "== cloud request -> response, $count requests"
  for gap in 10 0; do
    "$build/tools/cloudsim/cloudsim" bench "127.0.0.1:$BOARDBOX_CLOUD_PORT" "$home_mac" "$home_key" "$count" "$gap" || true
  done
fi

# CPU time in nanoseconds (first field of schedstat, exact where the tick
# counts of stat are 10 ms coarse) of the daemon's threads whose name matches $1.
cpu_ns() {
  local pattern=$1 sum=0 t comm ns
  for t in /proc/"$hc"/task/*; do
    comm=$(cat "$t/comm" 2>/dev/null) || continue
    [[ $comm =~ $pattern ]] || continue
    read -r ns _ <"$t/schedstat" 2>/dev/null || continue
    sum=$((sum + ns))
  done
  echo "$sum"
}
sleep 5
echo "== idle CPU over $idle_s s (threads: $(ls /proc/$hc/task | wc -l); MQTT: $(for f in /proc/$hc/task/*/comm; do cat "$f"; done | grep -cE '^(mqtt_|MQTTAsync)'))"
m0=$(cpu_ns '^(mqtt_|MQTTAsync)') a0=$(cpu_ns '.')
sleep "$idle_s"
m1=$(cpu_ns '^(mqtt_|MQTTAsync)') a1=$(cpu_ns '.')
awk -v m=$((m1 - m0)) -v a=$((a1 - a0)) -v s="$idle_s" 'BEGIN {
  printf "MQTT threads: %.1f ms CPU = %.3f %% of one core; whole daemon: %.1f ms = %.3f %%\n", m/1e6, 100*m/1e9/s, a/1e6, 100*a/1e9/s }'

rss() { awk -v k="$1:" '$1 == k {print $2 / 1024 " MB"}' /proc/"$hc"/status; }
if [ "$flood" -gt 0 ]; then
  echo "== flood of $flood messages on the cloud broker"
  echo "resident before: $(rss VmRSS)"
  pad=$(printf '%01000d' 0)  # about 1 kB a message
  flood_lines() { for i in $(seq "$flood"); do echo "{\"t\":\"flood\",\"n\":$i,\"pad\":\"$pad\"}"; done; }
  flood_lines | mosquitto_pub -h 127.0.0.1 -p "$BOARDBOX_CLOUD_PORT" -q 1 -i flood \
    -t "request/$home_mac/0000aaaa00000001" -l
  # Requests, each given 5 s, until one is answered (at most 180 s).
  start=$SECONDS
  until "$build/tools/cloudsim/cloudsim" bench "127.0.0.1:$BOARDBOX_CLOUD_PORT" "$home_mac" "$home_key" 1 |
    grep -q " 1 answered"; do
    ((SECONDS - start < 180)) || break
  done
  echo "a request after the flood was answered $((SECONDS - start)) s after the flood ended (5 s per try)"
  sleep 10
  echo "resident peak: $(rss VmHWM), 10 s after the request: $(rss VmRSS)"
  echo "== local broker down, $flood requests to the home host (each also goes on the local bus)"
  "$BOARDBOX_TOOLS/service" stop mosquitto
  flood_lines | mosquitto_pub -h 127.0.0.1 -p "$BOARDBOX_CLOUD_PORT" -q 1 -i flood -t "request/$home_mac" -l
  sleep 30
  echo "resident 30 s later: $(rss VmRSS) (peak $(rss VmHWM))"
  echo "drop reports in the log: $(grep -c "dropped so far" "$BOARDBOX_SCRATCH/kivo_hc.log" || true)"
fi
