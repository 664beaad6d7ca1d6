#!/usr/bin/env bash
# Two boxes at once: each has its own broker on 1883, both answer while the
# other runs, and a message published in one is not seen in the other.
source "$(dirname "$0")/lib.sh"

# Box A subscribes, lets B publish on the same topic in B's broker, then
# publishes itself: the first message A's subscriber gets must be A's.
cat >"$T/a.sh" <<'IN'
set -u
T=$1
source "$BOX_LIB" inner
stdbuf -oL mosquitto_sub -t box/iso -C 1 -W 20 -d >"$T/a.sub" 2>&1 &
sub=$!
pids+=("$sub")
await 20 "$T/a.sub" SUBACK
touch "$T/a.ready"
wait_for 20 test -e "$T/b.done" || missed "box B's publication"
mosquitto_pub -t box/iso -m from-a
reap "$sub"
grep -q from-b "$T/a.sub" && echo "a-saw-b" >>"$T/result"
grep -q from-a "$T/a.sub" && echo "a-got-own" >>"$T/result"
IN
cat >"$T/b.sh" <<'IN'
set -u
T=$1
source "$BOX_LIB" inner
wait_for 20 test -e "$T/a.ready" && echo "both-up" >>"$T/result"
[ "$(redis-cli ping)" = PONG ] && echo "b-redis" >>"$T/result"
mosquitto_pub -t box/iso -m from-b && echo "b-published" >>"$T/result"
touch "$T/b.done"
IN

"$BOX" -- bash "$T/a.sh" "$T" & a=$!; started+=("$a")
"$BOX" -- bash "$T/b.sh" "$T" & b=$!; started+=("$b")
wait "$a" || fail "box A exited with $?"
wait "$b" || fail "box B exited with $?"
no_misses

grep -qx both-up "$T/result" || fail "the boxes did not run at the same time"
grep -qx b-published "$T/result" || fail "box B could not publish while box A ran"
grep -qx b-redis "$T/result" || fail "box B's redis did not answer while box A ran"
grep -qx a-got-own "$T/result" || { cat "$T/a.sub" >&2; fail "box A did not get its own message"; }
grep -qx a-saw-b "$T/result" && fail "box A saw the message published in box B"
pass "two boxes each have their own broker on 1883; messages stay in their box"
