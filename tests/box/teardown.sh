#!/usr/bin/env bash
# Nothing of a box outlives it: after SIGTERM (passed to the command, whose
# status the box returns) and after SIGKILL of the box script, every process
# the box started — init, brokers, Redis, the command, a LAN-side process — is
# gone, and the machine has no LAN namespace or /run of the box left.
source "$(dirname "$0")/lib.sh"

netns_before=$(ip netns list 2>/dev/null | sort)

cat >"$T/inner.sh" <<'IN'
"$BOARDBOX_TOOLS/lan" sleep 300 &
touch "$1"
exec sleep 300
IN

comms() { local p; for p in "$@"; do cat "/proc/$p/comm" 2>/dev/null; done; }
two_sleeps() { [ "$(comms $(box_pids "$box") | grep -cx sleep)" = 2 ]; }

# run_box TAG: starts a box whose command waits; records its processes.
run_box() {
  rm -f "$T/$1.ready"
  "$BOX" -- bash "$T/inner.sh" "$T/$1.ready" &
  box=$!; started+=("$box")
  wait_for 20 test -e "$T/$1.ready" || fail "$1: box did not start"
  # the LAN-side sleep and the command's sleep must both be seen
  wait_for 10 two_sleeps ||
    fail "$1: the box's processes were not found"
  box_pids "$box" | sort -u | with_start >"$T/$1.pids"
  echo "$box:$(start_time "$box")" >>"$T/$1.pids"
  grep -q . "$T/$1.pids" || fail "$1: no pids recorded"
  local names
  names=$(comms $(cut -d: -f1 "$T/$1.pids") | sort | tr '\n' ' ')
  for n in mosquitto redis-server sleep unshare; do
    grep -qw "$n" <<<"$names" || fail "$1: no $n among the box's processes ($names)"
  done
}

run_box term
kill -TERM "$box"
rc=0; wait "$box" || rc=$?
[ "$rc" = 143 ] || fail "after SIGTERM the box exited with $rc, wanted 143 (its command killed by TERM)"
wait_for 10 all_gone $(cat "$T/term.pids") || fail "processes of the box survived SIGTERM: $(cat "$T/term.pids")"
pass "SIGTERM reaches the command; all $(wc -l <"$T/term.pids") processes of the box are gone"

run_box kill
kill -KILL "$box"
wait "$box" 2>/dev/null || true
wait_for 10 all_gone $(cat "$T/kill.pids") || fail "processes of the box survived SIGKILL: $(cat "$T/kill.pids")"
pass "SIGKILL of the box script takes all $(wc -l <"$T/kill.pids") processes of the box with it"

[ "$(ip netns list 2>/dev/null | sort)" = "$netns_before" ] || fail "network namespaces of the machine changed"
[ -e /run/boardbox ] && fail "the box's /run leaked to the machine"
pass "no LAN namespace or scratch area of the box is left on the machine"
