// Fuzz target: routing of one received cloud MQTT message by its topic
// (requests into the request pipeline, time into the clock, air management
// and room maps onto the local bus). The first input byte picks the topic
// (from the documented forms, or the text up to the first newline); the rest
// is the payload. No request queue exists, so requests are refused and freed;
// local bus publications wait in the local MQTT list, which is bounded.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "fuzz_env.h"
#include "model/kivo_info.h"
#include "mqtt/kivo_mqtt_cloud.h"
#include "mqtt/local_mqtt_event.h"
#include "platform/kivo_paths.h"

namespace {

constexpr const char* kHome = "a1b2c3d4e5f60001";
constexpr const char* kHomeKey = "HomeKey123456789";

void identity_setup() {
  static bool done = [] {
    kivo_fuzz_runner_answer("ifconfig wlan0 | grep 'HWaddr'", "aa:bb:cc:dd:ee:ff\n");
    kivo_fuzz_runner_answer("ifconfig eth0 | grep 'inet addr'", "192.168.1.5\n");
    std::error_code ec;
    std::filesystem::create_directories(kivo_path(KIVO_PATH_CONF_DIR), ec);
    if (std::FILE* f = std::fopen(kivo_path(KIVO_PATH_MAC_FILE), "w")) {
      std::fputs("aabbccddeeff0042", f);
      std::fclose(f);
    }
    kivo_info_hooks_t hooks;
    hooks.host_gnetkey_set = [](const char*) { return 0; };
    hooks.linking_list_create = [](int, uint32_t) { return 0; };
    product_info_set_hooks(hooks);
    kivo_dev_info_t rec{};
    std::strcpy(rec.default_key, "Wq5NdT%7k3Lz#vRj");
    std::strcpy(rec.mid_str, "70503");
    if (product_set_info(&rec) != 0 || product_set_mac_str(kHome) != 0 || product_set_home_key(kHomeKey) != 0)
      std::abort();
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
