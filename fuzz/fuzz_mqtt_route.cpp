// Fuzz target: routing of one received cloud MQTT message by its topic
// (requests into the request pipeline, time into the clock, air management
// and room maps onto the local bus). The first input byte picks the topic
// (from the forms the cloud uses, or the text up to the first newline); the rest
// is the payload. No request queue exists, so requests are refused and freed;
// local bus publications wait in the local MQTT list, which is bounded.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "fuzz_env.h"
#include "home_identity.h"
#include "model/identity/kivo_info.h"
#include "mqtt/kivo_mqtt_cloud.h"
#include "mqtt/local_mqtt_event.h"
#include "platform/kivo_paths.h"

namespace {


void identity_setup() {
  static bool done = [] {
    kivo_fuzz_runner_answer("ifconfig wlan0 | grep 'HWaddr'", "aa:bb:cc:dd:ee:ff\n");
    kivo_fuzz_runner_answer("ifconfig eth0 | grep 'inet addr'", "192.168.1.5\n");
    if (home_identity_setup(false) != 0) std::abort();
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kivo_fuzz_env_init();
  identity_setup();
  if (size < 1 || size > KIVO_MQTT_RX_PAYLOAD_MAX + 128) return 0;
  static const std::string kTopics[] = {
      std::string("request/") + kHome + "/0000aaaa00000001", std::string("request/") + kHome,
      std::string("request/") + kHome + "/" + kHome, std::string("time/") + kHome,
      std::string("airManageDevice/") + kHome, std::string("thirdRoomMap/") + kHome,
  };
  std::string rest = kivo_fuzz_text(data + 1, size - 1);
  std::string topic;
  const uint8_t sel = data[0] % 8;
  if (sel < 6) {
    topic = kTopics[sel];
  } else {
    size_t nl = rest.find('\n');
    topic = rest.substr(0, nl);
    rest = nl == std::string::npos ? std::string() : rest.substr(nl + 1);
  }
  rest = rest.c_str();  // the receive thread hands on a text
  mqtt_submessage_route(topic.c_str(), rest.c_str());
  return 0;
}
