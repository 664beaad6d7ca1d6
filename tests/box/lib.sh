# Shared helpers of the board-in-a-box tests (sourced). Each test makes its
# own temporary directory, which the boxes see too (only /run is theirs), and
# on exit kills only the boxes it started, by their pid; with KEEP_BOX_T set
# the directory (the logs of the run) is kept.
set -euo pipefail

BOX=${BOARDBOX:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/tools/boardbox/boardbox}
# Helpers of the scripts run inside the boxes (passed to them as BOX_LIB).
INNER_LIB=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/inner_lib.sh
if [ "$(id -u)" != 0 ]; then echo "SKIP: the board-in-a-box needs root"; exit 77; fi

T=$(mktemp -d /tmp/boxtest.XXXXXX)
started=()
cleanup() {
  local p
  for p in "${started[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  [ -n "${KEEP_BOX_T:-}" ] || rm -rf "$T"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
pass() { echo "ok: $*"; }

# wait_for SECONDS CMD ARGS...: polls CMD until it succeeds or the time is up.
wait_for() {
  local end=$((SECONDS + $1)); shift
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.05
  done
}

# The host pids of every process in the pid namespace of the box whose
# outer pid is $1 (the box's init and all it started).
box_pids() {
  local outer=$1 unshare init ns p
  unshare=$(cat "/proc/$outer/task/$outer/children" 2>/dev/null) || return 1
  unshare=${unshare%% *}
  [ -n "$unshare" ] || return 1
  init=$(cat "/proc/$unshare/task/$unshare/children" 2>/dev/null) || return 1
  init=${init%% *}
  [ -n "$init" ] || return 1
  ns=$(readlink "/proc/$init/ns/pid") || return 1
  echo "$unshare"
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/ns/pid" 2>/dev/null)" = "$ns" ] && echo "${p#/proc/}"
  done
  return 0
}

# Start time of a process (field 22 of its stat; the name may hold blanks).
start_time() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$stat" ] || return 1
  awk '{print $20}' <<<"${stat##*) }"
}

# True when none of the given pids (recorded with their start times as
# "pid:start") is still the same process.
all_gone() {
  local e pid start now
  for e in "$@"; do
    pid=${e%%:*}; start=${e#*:}
    now=$(start_time "$pid") || continue
    [ "$now" = "$start" ] && return 1
  done
  return 0
}

# "pid:starttime" for each pid read on standard input.
with_start() {
  local pid
  while read -r pid; do
    echo "$pid:$(start_time "$pid")"
  done
}

# lan_ac_home HOME KEY: a board root ($T/root) bound into home HOME with key
# KEY whose dispatch server is cloudsim on port 1885, model 70001 converted by
# the test model plug-in ($MODEL_PLUGIN), and the scenario $T/ac.scn of a UDP
# air conditioner a1b2c3d4e501 in the LAN that binds, reports its raw status
# and expects one binary command (hex A1B2) within 60 s. Model 70900 is a
# Wi-Fi device.
lan_ac_home() {
  local data=$T/root/data/hestora/data
  mkdir -p "$data/lib"
  printf '{"t":"params","homeMac":"%s","homeKey":"%s","dishost":"127.0.0.1","disport":1885}' "$1" "$2" \
    >"$data/kivo_params.json"
  echo '{"70001":{"type_value":3,"class_value":10},"70900":{"type_value":11}}' >"$data/mid_config.json"
  cp "$MODEL_PLUGIN" "$data/lib/lib70001.so"
  cat >"$T/ac.scn" <<'SCN'
role udp name=ac mac=a1b2c3d4e501 mid=70001 key=Ac0nitKey0000001 host=192.0.2.1 bind=192.0.2.10
send i=1 {"t":"UBind","mid":"${mid}","ver":"1.0.0","devkey":"${key}","hid":"ac-fw-1"}
expect t=UBindok within=5s
send i=0 {"t":"binStatus","mac":"${mac}","binStatus":"AQID"}
expect t=ret within=5s
expect t=binCmd hex=A1B2 within=60s
SCN
}
