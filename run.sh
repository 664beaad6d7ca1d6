#!/usr/bin/env bash
# Builds the daemon and its simulators (dev preset) and runs them in the
# board-in-a-box: its own network, brokers (local and cloud), Redis, LAN and
# stand-ins for the board's system commands (see tools/boardbox/boardbox).
# The box shows its brokers answering, then tools/boardbox/home plays a small
# home around build/dev/kivo_hc: a dispatch server (cloudsim) naming the cloud
# broker, LAN devices and a cloud app (devsim) talking to the host, and a
# phone (blephone) provisioning it over BLE through an emulated controller,
# the front panel, and at the end the daemon's health snapshot. The box
# ends when the daemon ends, on Ctrl-C, or after RUN_SECONDS seconds.
#   ./run.sh                 RUN_SECONDS=30 ./run.sh
#   BOARD_ROOT=DIR ./run.sh  (keep the board's files in DIR between runs)
set -euo pipefail
cd "$(dirname "$0")"

./scripts/setup-deps
cmake --preset dev >/dev/null
cmake --build --preset dev -j"$(nproc)" --target kivo_hc kivo-pack devsim cloudsim fastconsim eventbroker kivo_test_model_plugin \
  blephone kivo_bt_alg_stub kivo-ctl

cmd=("$PWD/build/dev/kivo_hc")
[ -n "${RUN_SECONDS:-}" ] && cmd=(timeout -k 5 "$RUN_SECONDS" "${cmd[@]}")
opts=()
[ -n "${BOARD_ROOT:-}" ] && { mkdir -p "$BOARD_ROOT"; opts+=(--root "$BOARD_ROOT"); }

rc=0
sims=("$PWD/build/dev/tools/cloudsim/cloudsim" "$PWD/build/dev/tools/devsim/devsim")
tools/boardbox/boardbox --cloud "${opts[@]}" -- tools/boardbox/selfcheck tools/boardbox/home "${sims[@]}" "${cmd[@]}" || rc=$?
case $rc in
  124) echo "run.sh: stopped after ${RUN_SECONDS}s" ;;
  130|143) echo "run.sh: stopped" ;;
  0) ;;
  *) echo "run.sh: kivo_hc ended with status $rc"; exit "$rc" ;;
esac
