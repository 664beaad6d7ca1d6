# Helpers of the scripts the box tests run inside a box (sourced there, with
# $T the test's directory). Processes started are added to `pids` and stopped
# by `finish`, by their pid.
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

# await SECONDS FILE PATTERN: until grep finds PATTERN in FILE; a miss is
# noted in $T/missed and ends the run.
await() {
  local end=$((SECONDS + $1))
  until grep -q -- "$3" "$2" 2>/dev/null; do
    if ((SECONDS >= end)); then
      echo "$3 in $(basename "$2")" >>"$T/missed"
      finish
    fi
    sleep 0.05
  done
}

# host_random_key: the host's random key (the local bus envelopes'), once
# the host has written it to its parameters.
host_random_key() {
  local params=$KIVO_BOARD_ROOT/data/hestora/data/kivo_params.json
  await 10 "$params" '"randomkey"'
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["randomkey"])' "$params"
}
