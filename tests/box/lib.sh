# Shared helpers of the board-in-a-box tests. A test script sources this file
# outside the boxes; the scripts it runs inside a box source it again as
# `source "$BOX_LIB" inner` (with $T, the test's directory, set). Every wait
# is for an event (a log line, a file, a message) and has a bound; a wait that
# reaches its bound fails the test: inside a box it is noted in $T/missed and
# ends the run, and the test script fails on that note (`no_misses`).

# ---- on both sides -------------------------------------------------------------

# wait_for SECONDS CMD ARGS...: runs CMD until it succeeds; 1 when the time is up.
wait_for() {
  local end=$((SECONDS + $1)); shift
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.05
  done
}
# has FILE PATTERN: FILE holds a line matching PATTERN (a missing file holds none).
has() { grep -q -- "$2" "$1" 2>/dev/null; }
# has_text FILE TEXT: FILE holds TEXT as it stands (no pattern).
has_text() { grep -qF -- "$2" "$1" 2>/dev/null; }
# count FILE PATTERN: how many lines of FILE match PATTERN.
count() {
  local n
  n=$(grep -c -- "$2" "$1" 2>/dev/null) || true
  echo "${n:-0}"
}
# more_than N FILE PATTERN: more than N lines of FILE match PATTERN.
more_than() { (($(count "$2" "$3") > $1)); }

# The line that says the daemon's request pipeline runs (it started), and the
# one that says its bus subscriptions are in place.
HC_STARTED="device_handle_create is success!"
HC_ON_BUS="clientid \[master_control\] sub [0-9]* successfully"

if [ "${1:-}" = inner ]; then
  # ---- inside a box ------------------------------------------------------------
  # Processes started are added to `pids` and stopped by `finish`, by their pid.
  pids=()

  # finish: stops what was started (closing the radio simulator's input first
  # when fd 3 holds it) and ends the run; the checks outside say what failed.
  finish() {
    local p
    exec 3>&-
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
    exit 0
  }
  # missed WHAT: notes what was waited for in vain and ends the run.
  missed() {
    echo "$*" >>"$T/missed"
    finish
  }
  # await SECONDS FILE PATTERN: until FILE holds PATTERN, or missed.
  await() { wait_for "$1" has "$2" "$3" || missed "$3 in $(basename "$2")"; }
  # await_text SECONDS FILE TEXT: until FILE holds TEXT as it stands, or missed.
  await_text() { wait_for "$1" has_text "$2" "$3" || missed "$3 in $(basename "$2")"; }
  # await_more SECONDS N FILE PATTERN: until FILE holds PATTERN more than N times.
  await_more() { wait_for "$1" more_than "$2" "$3" "$4" || missed "more than $2 of $4 in $(basename "$3")"; }

  # reap PID: waits for a process started here and takes it off `pids`;
  # returns its exit status.
  reap() {
    local p rc=0 kept=()
    wait "$1" 2>/dev/null || rc=$?
    for p in "${pids[@]}"; do [ "$p" = "$1" ] || kept+=("$p"); done
    pids=("${kept[@]}")
    return "$rc"
  }
  # start_hc LOG: starts the daemon with its output appended to LOG (its pid
  # in $hc) and waits until its request pipeline runs.
  start_hc() {
    local n
    n=$(count "$1" "$HC_STARTED")
    "$KIVO_HC" >>"$1" 2>&1 &
    hc=$!
    pids+=("$hc")
    await_more 20 "$n" "$1" "$HC_STARTED"
  }
  # stop_hc: stops the daemon started last and waits for its end.
  stop_hc() {
    kill "$hc" 2>/dev/null
    reap "$hc" || true
  }
  # start_cloudsim: the dispatch server on port 1885 naming the box's cloud broker.
  start_cloudsim() {
    "$CLOUDSIM" --port 1885 --broker-port "$BOARDBOX_CLOUD_PORT" >"$T/dis.log" 2>&1 &
    pids+=($!)
  }
  # cloud_ready HOME KEY: waits until the host answers a cloud app's status
  # query over the cloud broker, that is until it is on the cloud.
  cloud_ready() { wait_for 60 cloud_answers "$1" "$2" || missed "an answer of the host over the cloud broker"; }
  cloud_answers() {
    "$DEVSIM" cloud --broker "127.0.0.1:$BOARDBOX_CLOUD_PORT" --home "$1" --key "$2" --name ready \
      send '{"t":"status","mac":"${home}","cols":["mid"]}' --expect dat --timeout 3 >>"$T/cloud_ready.out" 2>&1
  }
  # read_random_key: sets `rk` to the host's random key (the local bus
  # envelopes'), once the host has written it to its parameters.
  read_random_key() {
    local params=$KIVO_BOARD_ROOT/data/hestora/data/kivo_params.json
    await 20 "$params" '"randomkey"'
    rk=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["randomkey"])' "$params")
    [ -n "$rk" ] || missed "the random key in the parameters"
  }
  return 0
fi

# ---- outside the boxes -----------------------------------------------------------
set -euo pipefail

BOX=${BOARDBOX:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/tools/boardbox/boardbox}
# This file, for the scripts run inside the boxes (the box keeps the environment).
export BOX_LIB
BOX_LIB=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/lib.sh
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

# no_misses [SHOW]: fails when a wait inside the box reached its bound, after
# running SHOW (a function printing what helps; by default the end of the
# daemon's log $T/hc.log).
no_misses() {
  [ -s "$T/missed" ] || return 0
  if [ -n "${1:-}" ]; then "$1"; elif [ -f "$T/hc.log" ]; then tail -30 "$T/hc.log" >&2; fi
  fail "waited in vain for: $(tr '\n' ';' <"$T/missed")"
}
# no_sanitizer_report LOG...: fails when a daemon's output holds a sanitizer report.
no_sanitizer_report() {
  if grep -q "ERROR: AddressSanitizer\|runtime error:\|ThreadSanitizer" "$@"; then
    fail "sanitizer report in the daemon's output"
  fi
}
# no_secrets LOG SECRET...: fails when LOG holds a secret of the run.
no_secrets() {
  local log=$1 s; shift
  for s in "$@"; do
    [ -n "$s" ] || continue  # a value the run did not make
    if grep -qF -- "$s" "$log"; then
      grep -nF -- "$s" "$log" | head -5 >&2
      fail "the daemon's log holds the secret ${s:0:2}*** of the run"
    fi
  done
}
# board_param NAME: a value of the parameter file of the board root $T/root.
board_param() {
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get(sys.argv[2], ""))' \
    "$T/root/data/hestora/data/kivo_params.json" "$1" 2>/dev/null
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

# lan_connect_scn SECONDS: the scenario $T/connect.scn of a LAN peer whose
# plain "connect" the host must answer from port 5001 under the default key
# within SECONDS.
lan_connect_scn() {
  cat >"$T/connect.scn" <<SCN
role udp name=gw mac=a1b2c3d4e5f6 mid=70001 key=0123456789abcdef host=192.0.2.1 bind=192.0.2.10 auto=0
send i=plain {"t":"connect","onlineSub":[],"offlineSub":[]}
expect t=connect online=1 env.i=1 within=${1}s
SCN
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
