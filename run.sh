#!/usr/bin/env bash
# Builds the daemon (dev preset) and runs it in the board-in-a-box: its own
# network, brokers, Redis, LAN and stand-ins for the board's system commands
# (see tools/boardbox/boardbox). The box shows its brokers answering, then
# runs build/dev/kivo_hc in the foreground; the box ends when the daemon ends,
# on Ctrl-C, or after RUN_SECONDS seconds when that is set.
#   ./run.sh                 RUN_SECONDS=30 ./run.sh
#   BOARD_ROOT=DIR ./run.sh  (keep the board's files in DIR between runs)
set -euo pipefail
cd "$(dirname "$0")"

./scripts/setup-deps
cmake --preset dev >/dev/null
cmake --build --preset dev -j"$(nproc)" --target kivo_hc kivo-pack

cmd=("$PWD/build/dev/kivo_hc")
[ -n "${RUN_SECONDS:-}" ] && cmd=(timeout -k 5 "$RUN_SECONDS" "${cmd[@]}")
opts=()
[ -n "${BOARD_ROOT:-}" ] && { mkdir -p "$BOARD_ROOT"; opts+=(--root "$BOARD_ROOT"); }

rc=0
tools/boardbox/boardbox "${opts[@]}" -- tools/boardbox/selfcheck "${cmd[@]}" || rc=$?
case $rc in
  124) echo "run.sh: stopped after ${RUN_SECONDS}s" ;;
  130|143) echo "run.sh: stopped" ;;
  0) ;;
  *) echo "run.sh: kivo_hc ended with status $rc"; exit "$rc" ;;
esac
