#!/usr/bin/env bash
# Two boxes at once: each has its own broker on 1883, both answer while the
# other runs, and a message published in one is not seen in the other.
source "$(dirname "$0")/lib.sh"

# Box A subscribes, lets B publish on the same topic in B's broker, then
# publishes itself: the first message A's subscriber gets must be A's.
cat >"$T/a.sh" <<'IN'
set -u
T=$1
stdbuf -oL mosquitto_sub -t box/iso -C 1 -W 20 -d >"$T/a.sub" 2>&1 &
sub=$!
end=$((SECONDS + 20))
until grep -q SUBACK "$T/a.sub" 2>/dev/null || ((SECONDS > end)); do sleep 0.05; done
touch "$T/a.ready"
until [ -e "$T/b.done" ] || ((SECONDS > end)); do sleep 0.05; done
mosquitto_pub -t box/iso -m from-a
wait $sub
grep -q from-b "$T/a.sub" && echo "a-saw-b" >>"$T/result"
grep -q from-a "$T/a.sub" && echo "a-got-own" >>"$T/result"
IN
cat >"$T/b.sh" <<'IN'
set -u
T=$1
end=$((SECONDS + 20))
until [ -e "$T/a.ready" ] || ((SECONDS > end)); do sleep 0.05; done
[ -e "$T/a.ready" ] && echo "both-up" >>"$T/result"
[ "$(redis-cli ping)" = PONG ] && echo "b-redis" >>"$T/result"
mosquitto_pub -t box/iso -m from-b && echo "b-published" >>"$T/result"
touch "$T/b.done"
IN

"$BOX" -- bash "$T/a.sh" "$T" & a=$!; started+=("$a")
"$BOX" -- bash "$T/b.sh" "$T" & b=$!; started+=("$b")
wait "$a" || fail "box A exited with $?"
wait "$b" || fail "box B exited with $?"

grep -qx both-up "$T/result" || fail "the boxes did not run at the same time"
grep -qx b-published "$T/result" || fail "box B could not publish while box A ran"
grep -qx b-redis "$T/result" || fail "box B's redis did not answer while box A ran"
grep -qx a-got-own "$T/result" || { cat "$T/a.sub" >&2; fail "box A did not get its own message"; }
grep -qx a-saw-b "$T/result" && fail "box A saw the message published in box B"
pass "two boxes each have their own broker on 1883; messages stay in their box"
