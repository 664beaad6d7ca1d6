// The configuration key on the fake clock: debounce and bounces, bursts and
// what their counts do with and without the test file, the 10 s hold whose
// reboot waits for the release, a test unit's presses, confirmations, the
// capture of input events and the "/host" listener.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bus/handlers/kivo_uds_handlers_internal.h"
#include "mqtt/local_mqtt_event.h"
#include "panel/kivo_key.h"
#include "panel/kivo_leds.h"
#include "panel/kivo_panel_hooks.h"
#include "platform/kivo_paths.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_fd.h"
#include "runtime/kivo_raii.h"
#include "support/bus_capture.h"
#include "support/fake_clock.h"
#include "support/recording_runner.h"
#include "support/test_env.h"
#include "support/test_identity.h"

namespace {

std::atomic<int> g_test_node{0};
std::atomic<int> g_factory_mode{0};
std::atomic<int> g_factory_entered{0};

class KeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_home_identity_setup("127.0.0.1");
    kivo_clock_use_fake(1800000000);
    g_test_node = 0;
    g_factory_mode = 0;
    g_factory_entered = 0;
    kivo_panel_set_hooks({[] { return g_factory_mode.load(); }, [] { return g_test_node.load(); },
                          [] { ++g_factory_entered; }});
    write_file(kivo_path(KIVO_PATH_LED_BRIGHTNESS), "0");
    ASSERT_EQ(leds_init(), 0);
    host_led_started_api();
    (void)local_mqtt_pub_take_all_for_test();
    test_runner().clear();
    ASSERT_EQ(key_monitor_start_for_test(), 0);
    settle();
    (void)take_bus_publications();
  }
  void TearDown() override {
    key_stop_for_test();
    leds_stop_for_test();
    kivo_panel_set_hooks({});
    std::remove(kivo_path(KIVO_PATH_TEST_CONFIG));
    (void)local_mqtt_pub_take_all_for_test();
    kivo_clock_use_real();
  }
  // Until the key's monitor and the LED engine have handled everything and
  // wait on the clock.
  static void settle() {
    ASSERT_TRUE(wait_until([] { return key_inputs_handled() == key_inputs_taken(); }));
    ASSERT_TRUE(wait_until(leds_idle_for_test));
    ASSERT_TRUE(clock_waiters(2));
  }
  static void run_ms(int64_t ms) {
    for (int64_t t = 0; t < ms; t += 10) {
      settle();
      kivo_clock_advance_ms(10);
    }
    settle();
  }
  // Plays clock time until `done` holds, at most `max_ms`; returns `done()`.
  static bool run_until(const std::function<bool()>& done, int64_t max_ms) {
    for (int64_t t = 0; t < max_ms && !done(); t += 100) run_ms(100);
    return done();
  }
  static void level(int v) {
    key_input_level(v);
    settle();
  }
  // Presses held `hold` ms, `gap` ms apart.
  static void taps(int n, int64_t hold = 100, int64_t gap = 150) {
    for (int i = 0; i < n; ++i) {
      level(1);
      run_ms(hold);
      level(0);
      run_ms(gap);
    }
  }
  static int published(const std::vector<bus_publication_t>& p, const char* topic, const char* text) {
    return count_bus_publications(p, topic, text);
  }
};

TEST_F(KeyTest, BouncesShorterThanTheDebounceCountNothing) {
  for (int i = 0; i < 6; ++i) {
    level(1);
    run_ms(30);
    level(0);
    run_ms(30);
  }
  EXPECT_EQ(key_get()->state, KEY_IDLE);
  EXPECT_EQ(key_get()->touch_continue_count, 0);
  run_ms(3000);
  EXPECT_TRUE(take_bus_publications().empty());
  // A value other than 0 or 1 is ignored.
  key_input_level(2);
  EXPECT_EQ(key_get()->eleLevel.load(), KEY_LEVEL_LOW);
}

TEST_F(KeyTest, BurstCountsDecideTwoSecondsAfterTheLastRelease) {
  struct {
    int presses;
    bool test_file;
    int matching;
    int broadcasts;
  } cases[] = {
      {3, false, 0, 0}, {6, false, 1, 0}, {17, false, 1, 0}, {18, false, 0, 0},
      {20, false, 0, 0}, {6, true, 1, 0}, {20, true, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.presses) + (c.test_file ? " with" : " without") + " the test file");
    if (c.test_file)
      write_file(kivo_path(KIVO_PATH_TEST_CONFIG), "1");
    else
      std::remove(kivo_path(KIVO_PATH_TEST_CONFIG));
    test_runner().clear();
    taps(c.presses);
    EXPECT_EQ(key_get()->touch_continue_count, c.presses);
    // 150 ms passed since the last release: nothing yet until 2 s.
    run_ms(1800);
    auto early = take_bus_publications();
    EXPECT_EQ(published(early, "/key", "matching"), 0);
    run_ms(100);
    auto pubs = take_bus_publications();
    EXPECT_EQ(published(pubs, "/key", "\"matching\""), c.matching);
    if (c.broadcasts) {
      // The radio network forgets itself, the host resets and reboots.
      EXPECT_EQ(published(pubs, "/linkpad2/scenebroadcast", "253"), 1);
      // 3 s, the reset's 5 s and what the wipe waits, 1 s, then the reboot's 8 s.
      EXPECT_TRUE(run_until([] { return test_runner().find("^reboot$") >= 0; }, 60000));
      EXPECT_NE(read_file_text(kivo_path(KIVO_PATH_SYSTEM_OPER_LOG)).find("reset Broadcast"), std::string::npos);
      EXPECT_EQ(published(take_bus_publications(), "/key", ""), 1);  // under the random key the wipe replaced
    } else {
      EXPECT_EQ(published(pubs, "/linkpad2/scenebroadcast", ""), 0);
      EXPECT_LT(test_runner().find("reboot"), 0);
    }
    run_ms(200);
    EXPECT_EQ(key_get()->touch_continue_count, 0);
    EXPECT_TRUE(take_bus_publications().empty());
  }
}

TEST_F(KeyTest, TenSecondHoldResetsAtOnceAndRebootsOnlyAfterTheRelease) {
  const std::string data = kivo_path(KIVO_PATH_DATA_DIR);
  write_file(data + "/host.db", "x");
  write_file(data + "/sqlite_1.tmp", "x");
  write_file(data + "/deviceStatus/a/b", "x");
  write_file(kivo_path_join(KIVO_PATH_CONF_DIR, "/database/fastcon_1.db"), "x");
  write_file(data + "/keep.txt", "x");
  // A link to something outside is removed as a link, its target stays.
  write_file(test_board_root() + "/../outside.db.target", "x");
  std::remove((data + "/link.db").c_str());
  ASSERT_EQ(symlink((test_board_root() + "/../outside.db.target").c_str(), (data + "/link.db").c_str()), 0);

  level(1);
  run_ms(10100);
  auto pubs = take_bus_publications();
  EXPECT_EQ(published(pubs, "/key", "\"reset\""), 1);
  EXPECT_TRUE(led_events_queue_has(LED_SYS, HOST_RESETING));
  // The bus's own reaction to the announcement leaves the wipe and the
  // reboot to the key.
  EXPECT_TRUE(key_factory_reset_running());
  kivo_cjson_ptr reset(cJSON_Parse(R"({"cols":["key"],"dat":["reset"]})"));
  test_log().clear();
  ASSERT_EQ(env_type_1_handle(reset.get(), "", "/key"), 0);
  EXPECT_TRUE(test_log().contains("the key's own reset runs"));
  run_ms(5100);
  EXPECT_FALSE(file_exists(data + "/host.db"));
  EXPECT_FALSE(file_exists(data + "/sqlite_1.tmp"));
  EXPECT_FALSE(file_exists(data + "/deviceStatus"));
  EXPECT_FALSE(file_exists(kivo_path_join(KIVO_PATH_CONF_DIR, "/database/fastcon_1.db")));
  EXPECT_FALSE(file_exists(data + "/link.db"));
  EXPECT_TRUE(file_exists(test_board_root() + "/../outside.db.target"));
  EXPECT_TRUE(file_exists(data + "/keep.txt"));
  EXPECT_NE(read_file_text(kivo_path(KIVO_PATH_SYSTEM_OPER_LOG)).find("reset"), std::string::npos);
  // Held on: no reboot, however long.
  run_ms(30000);
  EXPECT_LT(test_runner().find("reboot"), 0);
  EXPECT_EQ(published(take_bus_publications(), "/host", "done"), 0);
  level(0);
  run_ms(7100);
  EXPECT_EQ(published(take_bus_publications(), "/host", "\"done\""), 1);
  run_ms(8100);
  const int sync = test_runner().find("^sync$");
  const int reboot = test_runner().find("^reboot$");
  EXPECT_GE(sync, 0);
  EXPECT_GT(reboot, sync);
  int wipes = 0;
  for (const std::string& c : test_runner().commands()) wipes += c == "systemctl stop mosquitto";
  EXPECT_EQ(wipes, 1);
  EXPECT_FALSE(key_factory_reset_running());
  std::remove((test_board_root() + "/../outside.db.target").c_str());
}

TEST_F(KeyTest, InFactoryModeTheHoldResetsNothing) {
  g_factory_mode = 1;
  level(1);
  run_ms(12000);
  level(0);
  run_ms(2500);
  EXPECT_EQ(published(take_bus_publications(), "/key", "reset"), 0);
}

TEST_F(KeyTest, TestUnitPressesOnlyLightTheLed) {
  g_test_node = 2;
  level(1);
  run_ms(100);
  EXPECT_EQ(led_control_get(), LED_OPEN);
  led_close(LED_SYS);  // so the next press shows that it opens again
  settle();
  level(0);
  run_ms(20);
  EXPECT_EQ(led_control_get(), LED_CLOSE);
  taps(6);
  level(1);
  run_ms(12000);
  level(0);
  run_ms(3000);
  EXPECT_TRUE(take_bus_publications().empty());
  EXPECT_LT(test_runner().find("reboot"), 0);
}

TEST_F(KeyTest, ConfirmationsAndFailureDisplays) {
  // A waiting backup: any burst starts it.
  enter_ready_backup_state();
  taps(1);
  run_ms(2000);
  EXPECT_EQ(published(take_bus_publications(), "/key", "\"backup\""), 1);
  // A waiting restore: a few presses cancel it (nothing announced), so six
  // presses afterwards pair.
  enter_ready_restore_state();
  taps(3);
  run_ms(2000);
  EXPECT_TRUE(take_bus_publications().empty());
  taps(6);
  run_ms(2000);
  EXPECT_EQ(published(take_bus_publications(), "/key", "\"matching\""), 1);
  // A backup failure on show: a press ends it and counts for nothing.
  ASSERT_EQ(led_events_queue_add(LED_SYS, HOST_BACKUP_FAIL), 0);
  settle();
  taps(1);
  EXPECT_FALSE(led_events_queue_has(LED_SYS, HOST_BACKUP_FAIL));
  EXPECT_EQ(key_get()->touch_continue_count, 0);
  // While locked, presses do nothing.
  key_ctrl_lock_set(true);
  taps(6);
  run_ms(2500);
  EXPECT_TRUE(take_bus_publications().empty());
}

// Writes one input event record.
void put_event(int fd, uint16_t type, uint16_t code, int32_t value) {
  unsigned char ev[KEY_EVENT_SIZE] = {};
  memcpy(ev + 16, &type, sizeof type);
  memcpy(ev + 18, &code, sizeof code);
  memcpy(ev + 20, &value, sizeof value);
  ASSERT_EQ(write(fd, ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
}

TEST(KeyCapture, ReadsKeyEventsAndEndsOnAShortOrEndedInput) {
  const std::string fifo = test_board_root() + "/key_fifo";
  for (int short_tail : {0, 10}) {
    SCOPED_TRACE(short_tail ? "short event" : "device gone");
    std::remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    key_class k;
    snprintf(k.keyvalue_path, sizeof k.keyvalue_path, "%s", fifo.c_str());
    kivo_fd_t w(open(fifo.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(w.valid());
    const uint64_t before = key_inputs_taken();
    std::thread capture([&] { key_event_capture_task(&k); });
    put_event(w.get(), 1, KEY_CODE_CONFIG, 1);
    put_event(w.get(), 4, 4, 7);               // another type
    put_event(w.get(), 1, 30, 1);              // another key
    put_event(w.get(), 1, KEY_CODE_CONFIG, 2);  // auto-repeat value: ignored
    ASSERT_TRUE(wait_until([&] { return key_inputs_taken() == before + 1; }));
    EXPECT_EQ(key_get()->eleLevel.load(), KEY_LEVEL_HIGH);
    put_event(w.get(), 1, KEY_CODE_CONFIG, 0);
    ASSERT_TRUE(wait_until([&] { return key_inputs_taken() == before + 2; }));
    EXPECT_EQ(key_get()->eleLevel.load(), KEY_LEVEL_LOW);
    test_log().clear();
    if (short_tail) {
      const char part[10] = {};
      ASSERT_EQ(write(w.get(), part, short_tail), short_tail);
    }
    w.reset();  // the last writer goes: the capture reads the end
    capture.join();
    EXPECT_TRUE(test_log().contains(short_tail ? "whole key event" : "key capture ends"));
    key_stop_for_test();
  }
  key_class missing;
  snprintf(missing.keyvalue_path, sizeof missing.keyvalue_path, "%s/none", test_board_root().c_str());
  EXPECT_EQ(key_event_capture_task(&missing), nullptr);
  EXPECT_TRUE(test_log().contains("Failed to open key event file"));
}

TEST_F(KeyTest, HostListenerFollowsOutcomesAndEntersFactoryMode) {
  struct {
    const char* column;
    const char* value;
  } events[] = {{"backup", "fail"}, {"restore", "fail"}, {"factory", "enter"}, {"factory", "exit"}};
  key_ctrl_lock_set(true);
  for (const auto& e : events) ASSERT_EQ(event_type1_publish("/host", e.column, e.value, 0), 0);
  for (const auto& m : local_mqtt_pub_take_all_for_test()) mqttevent_cb_handler(m.topic.c_str(), m.payload.c_str());
  EXPECT_EQ(key_backup_state_get(), bk_state_t::FAIL);
  EXPECT_EQ(key_restore_state_get(), bk_state_t::FAIL);
  EXPECT_EQ(g_factory_entered.load(), 1);
  EXPECT_EQ(key_topic_of_exit_factory(), 1);
  EXPECT_GE(test_runner().find("^killall udhcpc$"), 0);
  EXPECT_GE(test_runner().find("^ifconfig eth0 [0-9.]+ netmask 255.255.255.0 up$"), 0);
  EXPECT_GE(test_runner().find("^ifconfig eth1 [0-9.]+ netmask 255.255.255.0 up$"), 0);
  // The restore failure unlocked the key: six presses pair again.
  taps(6);
  run_ms(2000);
  EXPECT_EQ(published(take_bus_publications(), "/key", "\"matching\""), 1);
  // Junk changes nothing.
  mqttevent_cb_handler("/host", "junk");
  ASSERT_EQ(event_type1_publish("/host", "backup", "success", 0), 0);
  for (const auto& m : local_mqtt_pub_take_all_for_test()) mqttevent_cb_handler(m.topic.c_str(), m.payload.c_str());
  EXPECT_EQ(key_backup_state_get(), bk_state_t::IDLE);
}

}  // namespace
