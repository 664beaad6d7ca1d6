// Fixture of the bus handler tests. See bus_handlers_fixture.h.
#include "bus_handlers_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "bus/handlers/kivo_uds_handle.h"
#include "bus/kivo_bus_state.h"
#include "model/identity/kivo_info.h"
#include "model/registry/kivo_devlist.h"
#include "model/registry/kivo_linkinglist.h"
#include "platform/kivo_paths.h"
#include "protocol/pipeline/kivo_pipeline.h"
#include "runtime/kivo_mid_config.h"
#include "runtime/kivo_queue.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_seam_calls.h"
#include "runtime/kivo_timer.h"
#include "support/test_devices.h"
#include "support/test_env.h"

void BusHandlers::SetUp() {
  // The model configuration file is written before kivo_mid_config_init reads it, and the queues
  // are reset before the request queue is recreated.
  bus_identity_setup();
  product_host_list_reset();
  ASSERT_EQ(product_linkinglists_init(), 0);
  write_file(kivo_path(KIVO_PATH_MID_CONFIG),
             R"({"60":{"type_value":1},"61":{"type_value":2},"70001":{"type_value":3},"80001":{"type_value":4}})");
  ASSERT_EQ(kivo_mid_config_init(), 0);
  kivo_queue_reset_all();
  ASSERT_EQ(kivo_request_queue_create_for_test(), 0);
  (void)take_bus_publications();
  kivo_set_standby_flag(0);
  kivo_seam_recording_set(true);
  test_log().clear();
}

void BusHandlers::TearDown() {
  // Recording stops first, and the matching timer is deleted before the timer service shuts down.
  kivo_seam_recording_set(false);
  matching_timeout_timer_delete();
  kivo_timer_shutdown();
  product_host_list_reset();
  kivo_queue_reset_all();
  kivo_mid_config_clear();
  std::error_code ec;
  std::filesystem::remove(kivo_path(KIVO_PATH_MID_CONFIG), ec);
  (void)take_bus_publications();
}

int BusHandlers::dispatch(const std::string& topic, const std::string& payload) {
  kivo_cjson_ptr j(cJSON_Parse(payload.c_str()));
  // A parse failure is reported but still dispatched, with a null JSON.
  EXPECT_TRUE(j) << payload;
  return event_dispatch_handle(topic.c_str(), j.get());
}

std::string BusHandlers::bus(const std::string& plaintext, const std::string& sub, const std::string& mac) {
  // Nothing is escaped and plaintext goes in as raw JSON: bus("[]") gives
  // {"mac":"m","sub":"","mid":"1","plaintext":[]}.
  return R"({"mac":")" + mac + R"(","sub":")" + sub + R"(","mid":"1","plaintext":)" + plaintext + "}";
}

std::vector<queued_request_t> BusHandlers::requests() {
  std::vector<queued_request_t> out;
  // One static buffer serves every receive; each request's bytes are copied out by r.size before
  // the next.
  static char buf[KIVO_REQUEST_BUF_SIZE];
  while (kivo_queue_count(kivo_request_queue_handle()) > 0) {
    dev_socket_t sock{};
    request_type_t r{};
    r.data = buf;
    r.sockinfo = &sock;
    if (kivo_request_queue_recv(&r) != 0) break;
    queued_request_t q{std::string(buf, r.size), sock.type, ""};
    // Only a device MAC context is kept; the context is freed in every case after copying.
    if (r.ctx_kind == REQUEST_CTX_DEVICE_MAC && r.ctx) q.mac = static_cast<const char*>(r.ctx);
    free(r.ctx);
    out.push_back(q);
  }
  return out;
}

kivo_subdev_list_t* BusHandlers::add(const std::string& mac, dev_type_t type, const char* mid) {
  kivo_subdev_list_t r = test_subdev_record(mac, type);
  // The mid overrides the record's default and is truncated to the field's size.
  snprintf(r.mid, sizeof r.mid, "%s", mid);
  return test_subdev_add(r);
}

std::string BusHandlers::home() { return product_get_mac_str(); }
