// "AddTiming", "UpdateTiming" and "DeleteTiming": the result codes, the answer
// as a bus message with its reply topic, and the announcements of a change.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "handle_fixture.h"
#include "mqtt/local_mqtt_event.h"
#include "protocol/handlers/kivo_handle_timing.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_events.h"
#include "runtime/kivo_mid_config.h"
#include "schedule/kivo_timer_app.h"

namespace {

// kPlain is registered as a DEV_TYPE_CAN device and kCentral as a DEV_TYPE_CENTCTRL device. The
// cases show that only kCentral's actions must name a switch, and that its timer cap is counted
// per switch.
constexpr const char* kPlain = "0000aaaa00000011";
constexpr const char* kCentral = "0000aaaa00000012";

// The notifier set in SetUp appends (event, text) pairs to g_notices, and notices() takes them
// out. The mutex keeps the append and the take-out apart, whatever thread the notifier runs on.
std::mutex g_lock;
std::vector<std::pair<int, std::string>> g_notices;

// Empties the list and zeroes last_check under the list's own lock. Each test therefore starts
// with no timers and no remembered check time.
void clear_timers() {
  auto lock = timer_app_list_lock(&timer_app_list);
  timer_app_list.dev_timer_list.clear();
  timer_app_list.last_check = 0;
}

class Timing : public HandleTest {
 protected:
  void SetUp() override {
    HandleTest::SetUp();
    // Model "70001" gets "timers_max" 2. The answers for kPlain carry "mid":"70001", so this cap
    // is what turns kPlain's third timer into a 503.
    write_file(kivo_path(KIVO_PATH_MID_CONFIG), R"({"70001":{"type_value":3,"timers_max":2}})");
    ASSERT_EQ(kivo_mid_config_init(), 0);
    ASSERT_NE(add(kPlain, DEV_TYPE_CAN), nullptr);
    ASSERT_NE(add(kCentral, DEV_TYPE_CENTCTRL), nullptr);
    // Clears the timers, then discards any notices left over, so the counts below see only this
    // test's changes.
    clear_timers();
    (void)notices();
    timer_app_set_notifier([](int event, const std::string& text) {
      std::lock_guard<std::mutex> g(g_lock);
      g_notices.emplace_back(event, text);
    });
    kivo_clock_use_fake(1797200000);  // Monday 2026-12-14 06:13 in UTC+8
  }
  void TearDown() override {
    // The notifier is unhooked before the timers are cleared, so teardown activity is not
    // recorded.
    timer_app_set_notifier(nullptr);
    clear_timers();
    kivo_mid_config_clear();
    HandleTest::TearDown();
  }
  static std::vector<std::pair<int, std::string>> notices() {
    std::lock_guard<std::mutex> g(g_lock);
    return std::exchange(g_notices, {});
  }
  // The "r" of the answer inside its bus message (-1: no answer).
  int result_of(const std::string& packet) {
    // kPlain's record is passed for every packet. The kCentral and unknown-mac cases still get
    // their own results, so the target device comes from the packet's "mac". Return -2 means the
    // envelope has no string "pack"; -3 means the decrypted "plaintext" has no numeric "r".
    const HandlerResult r = call(request_handle_time, packet, product_get_subdev_form_host(kPlain));
    if (r.reply.empty()) return -1;
    kivo_cjson_ptr env(cJSON_Parse(r.reply.c_str()));
    const cJSON* pack = cJSON_GetObjectItemCaseSensitive(env.get(), "pack");
    if (!cJSON_IsString(pack)) return -2;
    kivo_cjson_ptr payload(cJSON_Parse(decrypt(product_get_random_key(), pack->valuestring).c_str()));
    const cJSON* res = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(payload.get(), "plaintext"),
                                                        "r");
    return cJSON_IsNumber(res) ? res->valueint : -3;
  }
};

// `rest` is pasted in before the closing brace, so it must start with a comma. For example,
// packet("DeleteTiming", kPlain, 2) gives {"t":"DeleteTiming","mac":"<kPlain>","timeid":2}.
std::string packet(const char* t, const char* mac, int tid, const std::string& rest = "") {
  return std::string(R"({"t":")") + t + R"(","mac":")" + mac + R"(","timeid":)" + std::to_string(tid) + rest + "}";
}
// timing(2, 8, 30) gives ,"mday":2,"hour":8,"min":30,"action":{"opt":["Pow"],"p":[1]},"enable":1.
// "mday" 127 and 0 are accepted and 128 is refused, so the day set fits in seven bits.
std::string timing(int mday, int hour, int min, const char* action = R"({"opt":["Pow"],"p":[1]})", int enable = 1) {
  return R"(,"mday":)" + std::to_string(mday) + R"(,"hour":)" + std::to_string(hour) + R"(,"min":)" +
         std::to_string(min) + R"(,"action":)" + action + R"(,"enable":)" + std::to_string(enable);
}

// The cases run in order against one timer list. The 501, the 503 and the update and delete of id
// 2 all depend on the adds above them.
TEST_F(Timing, ResultCodes) {
  const char* sw1 = R"({"opt":["Sw1"],"p":[1]})";
  // The switch name is "Sw" followed by 64 ones, 66 characters, and is refused with 500, while
  // "Sw1" is accepted.
  const std::string long_sw = R"({"opt":["Sw)" + std::string(64, '1') + R"("],"p":[1]})";
  struct Case {
    std::string packet;
    int r;
  } cases[] = {
      {packet("AddTiming", kPlain, 1, timing(127, 7, 30)), 200},
      {packet("AddTiming", kPlain, 1, timing(127, 8, 30)), 501},  // the id exists
      {packet("AddTiming", kPlain, 2, timing(2, 8, 30)), 200},
      {packet("AddTiming", kPlain, 3, timing(2, 9, 30)), 503},  // the model's "timers_max" is 2
      {packet("AddTiming", kPlain, 4, timing(128, 9, 30)), 500},  // day set out of range
      {packet("AddTiming", kPlain, 4, timing(1, 24, 0)), 500},
      {packet("AddTiming", kPlain, 4, R"(,"mday":1,"hour":7,"min":0,"enable":1)"), 500},  // no action
      {packet("AddTiming", kPlain, 4, timing(1, 7, 0, R"("Pow")")), 500},
      {packet("AddTiming", "ffffffffffff", 1, timing(1, 7, 0)), 500},  // not registered
      {R"({"t":"AddTiming","mac":")" + std::string(kPlain) + R"("})", 500},  // no timeid
      {packet("AddTiming", kCentral, 1, timing(1, 7, 0)), 500},  // no switch name
      {packet("AddTiming", kCentral, 1, timing(1, 7, 0, long_sw.c_str())), 500},
      {packet("AddTiming", kCentral, 1, timing(1, 7, 0, sw1)), 200},
      {packet("AddTiming", kCentral, 2, timing(1, 7, 0, sw1)), 200},
      {packet("AddTiming", kCentral, 3, timing(1, 7, 0, sw1)), 503},  // the channel is full
      {packet("AddTiming", kCentral, 3, timing(1, 7, 0, R"({"opt":["Sw2"],"p":[1]})")), 200},
      {packet("UpdateTiming", kPlain, 2, timing(4, 10, 0)), 200},
      {packet("UpdateTiming", kPlain, 9, timing(4, 10, 0)), 500},  // no such timer
      {packet("UpdateTiming", kPlain, 2, R"(,"mday":4)"), 500},
      {packet("DeleteTiming", kPlain, 2), 200},
      {packet("DeleteTiming", kPlain, 2), 500},
      {packet("DeleteTiming", kCentral, 3), 200},
      {packet("OtherTiming", kPlain, 1), -1},  // no answer
  };
  for (const Case& c : cases) EXPECT_EQ(result_of(c.packet), c.r) << c.packet;
  // Trace of what remains: kPlain keeps id 1 (id 2 was deleted). kCentral keeps ids 1 and 2 (id 3
  // was deleted). That makes 3 timers.
  EXPECT_EQ(timer_app_count(&timer_app_list), 3);
}

TEST_F(Timing, AnswerIsABusMessageAndChangesAreAnnounced) {
  const std::string add = packet("AddTiming", kPlain, 5, timing(0, 7, 30));
  const HandlerResult r = call(request_handle_time, add, product_get_subdev_form_host(kPlain));
  ASSERT_EQ(r.rc, 0);
  // The envelope goes out without a transport key; only its "pack" member is ciphertext, made with
  // the random key.
  EXPECT_EQ(r.key, AES_KEY_TYPE_NONE);
  kivo_cjson_ptr env(cJSON_Parse(r.reply.c_str()));
  // "cid" is the host's MAC and "tcid" is the target device.
  EXPECT_EQ(member(env.get(), "cid"), "\"" + product_get_host_mac_str() + "\"");
  EXPECT_EQ(member(env.get(), "tcid"), std::string("\"") + kPlain + "\"");
  const cJSON* pack = cJSON_GetObjectItemCaseSensitive(env.get(), "pack");
  ASSERT_TRUE(cJSON_IsString(pack));
  EXPECT_EQ(decrypt(product_get_random_key(), pack->valuestring),
            R"({"mac":")" + product_get_mac_str() + R"(","sub":")" + kPlain +
                R"(","mid":"70001","plaintext":{"t":"tres","r":200,"timeid":5,"mac":")" + kPlain + R"("}})");
  EXPECT_EQ(uds_send_topic(), "TimerRsp/" + product_get_mac_str() + "/" + kPlain);
  // The request as a timer broadcast, then the whole list as timer information.
  const auto n = notices();
  ASSERT_EQ(n.size(), 2u);
  // First notice: the request text, unchanged, as a timer broadcast. Second notice: the whole list
  // as serialized by timer_app_list_get_Timedat.
  EXPECT_EQ(n[0], std::make_pair(static_cast<int>(KIVO_EVENT_TIMER_BROADCAST), add));
  EXPECT_EQ(n[1].first, KIVO_EVENT_TIMER_INFO);
  EXPECT_EQ(n[1].second, timer_app_list_get_Timedat(&timer_app_list));
  // A refusal is answered but announces nothing; the last delete announces an empty list.
  EXPECT_EQ(result_of(add), 501);
  EXPECT_TRUE(notices().empty());
  EXPECT_EQ(result_of(packet("DeleteTiming", kPlain, 5)), 200);
  const auto d = notices();
  ASSERT_EQ(d.size(), 2u);
  // Deleting id 5 removes the only timer, so the information notice carries an empty list.
  EXPECT_EQ(d[1].second, R"({"t":"Timedat","list":[]})");
}

}  // namespace
