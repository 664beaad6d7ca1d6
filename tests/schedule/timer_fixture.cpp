// Fixture of the user-timer tests. See timer_fixture.h.
#include "timer_fixture.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <filesystem>

#include "model/identity/kivo_info.h"
#include "model/registry/kivo_devlist.h"
#include "mqtt/kivo_mqtt_crypt.h"
#include "mqtt/local_mqtt_event.h"
#include "platform/kivo_paths.h"
#include "runtime/kivo_mid_config.h"
#include "runtime/kivo_raii.h"
#include "schedule/kivo_timer_internal.h"
#include "support/test_devices.h"
#include "support/test_env.h"
#include "support/test_identity.h"

namespace {

// UTC+8, written out here so the tests do not share the service's constant.
constexpr time_t kUtc8 = 8 * 3600;

// Guards both g_notices and g_published; the notifier lambda and every reader take it.
std::mutex g_lock;
std::vector<std::pair<int, std::string>> g_notices;
// Publications for other devices stay here, so a later commands_to call for that device still
// finds them.
std::vector<kivo_mqtt_pub_msg_t> g_published;  // bus publications not read yet

// Each device gets kTimerDevKey so commands_to can open what the router sends it. The mid picks
// the model, and with it the timer limit, from the configuration SetUp writes.
void add_device(const char* mac, dev_type_t type, const char* mid) {
  kivo_subdev_list_t r = test_subdev_record(mac, type);
  test_set_text(r.mid, mid);
  test_set_text(r.key, kTimerDevKey);
  ASSERT_NE(test_subdev_add(r), nullptr) << mac;
}

}  // namespace

// timegm reads the fields as UTC, and subtracting 8 h turns them into UTC+8 wall time. For
// example, "2026-12-14 07:30:00" becomes 23:30:00 UTC on 12-13.
time_t wall8(const char* text) {
  struct tm f {};
  EXPECT_EQ(sscanf(text, "%d-%d-%d %d:%d:%d", &f.tm_year, &f.tm_mon, &f.tm_mday, &f.tm_hour, &f.tm_min, &f.tm_sec),
            6)
      << text;
  f.tm_year -= 1900;
  f.tm_mon -= 1;
  return timegm(&f) - kUtc8;
}

// Inverse of wall8: adding 8 h before gmtime_r gives text8(wall8(s)) == s for any valid s.
std::string text8(time_t t) {
  const time_t wall = t + kUtc8;
  struct tm f {};
  gmtime_r(&wall, &f);
  char buf[80];
  snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", f.tm_year + 1900, f.tm_mon + 1, f.tm_mday, f.tm_hour,
           f.tm_min, f.tm_sec);
  return buf;
}

void TimerTest::SetUp() {
  test_home_identity_setup("127.0.0.1");
  product_host_list_reset();
  // The file must exist before kivo_mid_config_init reads it. 80001 has no "timers_max" and 99999
  // is absent, giving the default and the refused cases.
  write_file(kivo_path(KIVO_PATH_MID_CONFIG), R"({"70001":{"type_value":1,"timers_max":2},)"
                                              R"("70503":{"type_value":6,"timers_max":2},)"
                                              R"("80001":{"type_value":4}})");
  ASSERT_EQ(kivo_mid_config_init(), 0);
  add_device(kCan, DEV_TYPE_CAN, "70001");
  add_device(kCentral, DEV_TYPE_CENTCTRL, "70503");
  add_device(kFastcon, DEV_TYPE_FASTCON, "80001");
  add_device(kNoModel, DEV_TYPE_CAN, "99999");
  // The list, the announcements and the bus queue start empty, so nothing carries over from an
  // earlier test.
  clear(&timer_app_list);
  (void)notices();
  (void)local_mqtt_pub_take_all_for_test();
  g_published.clear();
  timer_app_set_notifier([](int event, const std::string& text) {
    std::lock_guard<std::mutex> g(g_lock);
    g_notices.emplace_back(event, text);
  });
  test_log().clear();
}

void TimerTest::TearDown() {
  timer_app_set_notifier(nullptr);
  clear(&timer_app_list);
  product_host_list_reset();
  kivo_mid_config_clear();
  std::error_code ec;
  // The error_code overload keeps a missing file from throwing.
  std::filesystem::remove(kivo_path(KIVO_PATH_MID_CONFIG), ec);
  (void)local_mqtt_pub_take_all_for_test();
}

std::vector<std::pair<int, std::string>> TimerTest::notices() {
  std::lock_guard<std::mutex> g(g_lock);
  // std::exchange leaves the vector empty, so each call returns only what came since the previous
  // one.
  return std::exchange(g_notices, {});
}

std::vector<std::string> TimerTest::commands_to(const char* mac) {
  std::lock_guard<std::mutex> g(g_lock);
  // The take drains every topic at once, so all messages are kept here and only this device's are
  // picked below.
  for (auto& m : local_mqtt_pub_take_all_for_test()) g_published.push_back(std::move(m));
  std::vector<std::string> out;
  const std::string topic = "/jsonRequest/" + product_get_mac_str() + "/" + mac;
  // Matched messages are erased, so each command is returned once. The body stays "<not opened>"
  // when "pack" is not a string.
  std::erase_if(g_published, [&](const kivo_mqtt_pub_msg_t& m) {
    if (m.topic != topic) return false;
    kivo_cjson_ptr env(cJSON_Parse(m.payload.c_str()));
    const cJSON* pack = cJSON_GetObjectItemCaseSensitive(env.get(), "pack");
    std::string body = "<not opened>";
    if (cJSON_IsString(pack)) (void)kivo_mqtt_decrypt(kTimerDevKey, pack->valuestring, &body);
    out.push_back(body);
    return true;
  });
  return out;
}

// timer_id -1 marks "not found"; the copy is made while the list lock is held.
timer_node_s TimerTest::node_of(timer_app_list_t* list, const char* mac, int32_t tid) {
  timer_node_s found;
  found.timer_id = -1;
  auto lock = timer_app_list_lock(list);
  timer_for_each_locked(list, [&](dev_timer_s& d, timer_multi_node_s*, timer_node_s& n) {
    if (std::string(d.mac) == mac && n.timer_id == tid) found = n;
  });
  return found;
}

// Returns -100 for an unregistered device and -101 when timer_node_create refuses. Otherwise it
// returns timer_node_Add's result, with flag 1 for central controllers and the model's limit.
int TimerTest::add(timer_app_list_t* list, const char* mac, int32_t tid, int32_t pday, int32_t hour, int32_t min,
                   const char* action, int32_t enable) {
  const auto dev = product_subdev_snapshot(mac);
  if (!dev) return -100;
  auto node = timer_node_create(tid, pday, hour, min, enable, action);
  if (!node) return -101;
  return timer_node_Add(list, std::move(node), mac, dev->rec.dev_type == DEV_TYPE_CENTCTRL ? 1 : 0,
                        kivo_timer_max_quantity_get(dev->rec.mid));
}

void TimerTest::clear(timer_app_list_t* list) {
  auto lock = timer_app_list_lock(list);
  list->dev_timer_list.clear();
  // last_check is reset with the list, so the next check starts fresh.
  list->last_check = 0;
}
