# Shared by the cloud benchmarks run in tools/boardbox/boardbox --cloud
# (sourced): the home the host is bound into and its start on a broker.
home_mac=a1b2c3d4e5f60001
home_key=HomeKey000000000

# Binds the box's board root into the home (with a radio network key) and
# names cloudsim (port 1885) as the dispatch server, as tools/boardbox/home does; model 70001 is a UDP
# device (the model of devsim's fleet), 70314 a radio light.
bench_bind_home() {
  local params=$KIVO_BOARD_ROOT/data/hestora/data/kivo_params.json
  mkdir -p "$(dirname "$params")"
  local midcfg=$KIVO_BOARD_ROOT/data/hestora/data/mid_config.json
  [ -s "$midcfg" ] || echo '{"70001":{"type_value":3,"class_value":10},"70314":{"type_value":4,"class_value":8}}' >"$midcfg"
  [ -s "$params" ] || echo '{}' >"$params"
  python3 - "$params" "$home_mac" "$home_key" <<'PY'
import json, sys
p = json.load(open(sys.argv[1]))
p.update(homeMac=sys.argv[2], homeKey=sys.argv[3], dishost="127.0.0.1", disport=1885)
# A radio network key: the host counts as paired and does not start pairing
# by itself at start (that pairing would take the first light).
p.setdefault("Gnetkey", "GnetKey000000001")
json.dump(p, open(sys.argv[1], "w"))
PY
}

# bench_start_host BUILD_DIR LOG: starts kivo_hc with its output in LOG and
# waits (60 s at most) until it is on the cloud broker; its pid in $hc.
bench_start_host() {
  "$1/kivo_hc" >"$2" 2>&1 &
  hc=$!
  pids+=($hc)
  for _ in $(seq 60); do grep -q "MQTT firstly connect successfully" "$2" && break; sleep 1; done
  grep -q "MQTT firstly connect successfully" "$2" || { echo "the host did not connect to the cloud broker" >&2; exit 1; }
}
