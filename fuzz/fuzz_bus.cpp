// Fuzz target: one message of the local bus reaching the host's main
// subscription. The first input byte picks the topic (the prefix of a row
// of the topic table followed by a home and a device, or the text up to the
// first newline) and whether the rest is a package envelope to open or an
// opened bus payload to dispatch at once. No request queue, event loop, Redis
// script or hooks exist: re-queued requests and posts are refused and freed;
// publications wait in the bounded local MQTT list.
#include <cstdlib>
#include <string>

#include "bus/handlers/kivo_uds_handle.h"
#include "fuzz_env.h"
#include "home_identity.h"
#include "mqtt/local_mqtt_event.h"
#include "runtime/kivo_raii.h"

namespace {

void identity_setup() {
  static bool done = [] {
    kivo_fuzz_runner_answer("ifconfig wlan0 | grep 'HWaddr'", "aa:bb:cc:dd:ee:ff\n");
    kivo_fuzz_runner_answer("ifconfig eth0 | grep 'inet addr'", "192.168.1.5\n");
    if (home_identity_setup(true) != 0) std::abort();
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kivo_fuzz_env_init();
  identity_setup();
  if (size < 1 || size > KIVO_BUS_RX_MESSAGE_MAX) return 0;
  size_t rows = 0;
  const event_handle_map_s* map = event_handle_map_rows(&rows);
  std::string rest = kivo_fuzz_text(data + 1, size - 1);
  const uint8_t sel = data[0] & 0x7F;
  std::string topic;
  if (sel < rows) {
    topic = std::string(map[sel].filter, event_handle_prefix_len(map[sel])) + "/" + kHome + "/0000aaaa00000001";
  } else {
    const size_t nl = rest.find('\n');
    topic = rest.substr(0, nl);
    rest = nl == std::string::npos ? "" : rest.substr(nl + 1);
  }
  if (data[0] & 0x80) {
    (void)envt_subscribe_data_handle(topic.c_str(), rest.c_str());
  } else {
    kivo_cjson_ptr payload(cJSON_Parse(rest.c_str()));
    if (payload) (void)event_dispatch_handle(topic.c_str(), payload.get());
  }
  (void)local_mqtt_pub_take_all_for_test();
  return 0;
}
