// The status LED's scheduler and engine on the fake clock: priorities,
// replacement rules, patterns as the brightness file sees them, the counted
// blink's callback and the unpaired host's one automatic pairing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "mqtt/local_mqtt_event.h"
#include "panel/kivo_key.h"
#include "panel/kivo_leds.h"
#include "platform/kivo_paths.h"
#include "runtime/kivo_clock.h"
#include "support/bus_capture.h"
#include "support/fake_clock.h"
#include "support/test_env.h"
#include "support/test_identity.h"

namespace {

struct write_t {
  int64_t at;
  int value;
};

std::mutex g_lock;
std::vector<write_t> g_writes;

std::vector<write_t> writes() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_writes;
}

// Phase lengths (ms) of the writes from `from` on: the time each value held
// until the next write.
std::vector<int64_t> phases(const std::vector<write_t>& w, int value, size_t from = 0) {
  std::vector<int64_t> out;
  for (size_t i = from; i + 1 < w.size(); ++i)
    if (w[i].value == value) out.push_back(w[i + 1].at - w[i].at);
  return out;
}

class LedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_home_identity_setup("127.0.0.1");
    kivo_clock_use_fake(1800000000);
    write_file(kivo_path(KIVO_PATH_LED_BRIGHTNESS), "0");
    {
      std::lock_guard<std::mutex> g(g_lock);
      g_writes.clear();
    }
    leds_set_write_observer_for_test([](int v) {
      std::lock_guard<std::mutex> g(g_lock);
      g_writes.push_back({kivo_clock_mono_ms(), v});
    });
    (void)local_mqtt_pub_take_all_for_test();
    ASSERT_EQ(leds_init(), 0);
    settle();
  }
  void TearDown() override {
    leds_stop_for_test();
    leds_set_write_observer_for_test(nullptr);
    (void)local_mqtt_pub_take_all_for_test();
    kivo_clock_use_real();
  }
  // Until the engine waits on the clock again, its work done.
  static void settle() {
    ASSERT_TRUE(wait_until(leds_idle_for_test));
    ASSERT_TRUE(clock_waiters(1));
  }
  // Plays `ms` of clock time in steps of one tick.
  static void run_ms(int64_t ms) {
    for (int64_t t = 0; t < ms; t += KIVO_LED_TICK_MS) {
      settle();
      kivo_clock_advance_ms(KIVO_LED_TICK_MS);
    }
    settle();
  }
  static size_t mark() { return writes().size(); }
  static std::vector<status_event_item_t> queue_of(led_host_state_t t) { return led_queue_snapshot(led_state_priority(t)); }
  static handle_t status_of(led_host_state_t t) {
    for (const auto& item : queue_of(t))
      if (item.type == t) return item.status;
    return HABDLE_IDLE;
  }
};

TEST_F(LedTest, StartingBlinksFastUntilStartedThenSteadyOnAndTheFileFollows) {
  run_ms(1000);
  const auto w = writes();
  ASSERT_GE(w.size(), 9u);
  for (int64_t d : phases(w, 1)) EXPECT_EQ(d, 100);
  for (int64_t d : phases(w, 0)) EXPECT_EQ(d, 100);
  host_led_started_api();
  settle();
  EXPECT_EQ(led_control_get(), LED_OPEN);
  EXPECT_EQ(writes().back().value, 1);
  EXPECT_EQ(read_file_text(kivo_path(KIVO_PATH_LED_BRIGHTNESS)), "1");
  // A steady LED writes nothing more however long it stays.
  const size_t n = mark();
  run_ms(3000);
  EXPECT_EQ(mark(), n);
}

TEST_F(LedTest, HigherPriorityOwnsTheLedAndTheLowerReturnsWhenItEnds) {
  // Pairing (priority 1) waits behind starting (priority 0).
  ASSERT_EQ(led_events_queue_add(LED_SYS, HOST_PAIRING), 0);
  settle();
  EXPECT_EQ(status_of(HOST_PAIRING), HANDLE_WAIT);
  EXPECT_EQ(status_of(HOST_STARTING), HANDLE_NOW);
  // Started: starting is removed, pairing shows its 1 s blink, normal waits.
  host_led_started_api();
  settle();
  EXPECT_TRUE(queue_of(HOST_STARTING).empty());
  EXPECT_EQ(status_of(HOST_PAIRING), HANDLE_NOW);
  EXPECT_EQ(status_of(HOST_NORMAL), HANDLE_WAIT);
  size_t from = mark();
  run_ms(4100);
  auto w = writes();
  ASSERT_GE(w.size() - from, 4u);
  for (int64_t d : phases(w, 1, from)) EXPECT_EQ(d, 1000);
  for (int64_t d : phases(w, 0, from)) EXPECT_EQ(d, 1000);
  // Pairing ends: normal shows steady on.
  ASSERT_EQ(led_events_queue_resolve(LED_SYS, HOST_PAIRING), 0);
  settle();
  EXPECT_EQ(led_control_get(), LED_OPEN);
  EXPECT_EQ(status_of(HOST_NORMAL), HANDLE_NOW);
  // A fault takes over at once; normal is pre-empted and comes back after it.
  ASSERT_EQ(led_events_queue_add(LED_SYS, HOST_ABNORMAL_SYSTEM), 0);
  settle();
  EXPECT_EQ(status_of(HOST_ABNORMAL_SYSTEM), HANDLE_NOW);
  EXPECT_EQ(status_of(HOST_NORMAL), HANDLE_BLOCK);
  ASSERT_EQ(led_events_queue_resolve(LED_SYS, HOST_ABNORMAL_SYSTEM), 0);
  settle();
  EXPECT_TRUE(queue_of(HOST_ABNORMAL_SYSTEM).empty());
  EXPECT_EQ(status_of(HOST_NORMAL), HANDLE_NOW);
  EXPECT_EQ(led_control_get(), LED_OPEN);
}

TEST_F(LedTest, QueueRules) {
  struct {
    const char* name;
    std::vector<led_host_state_t> before;
    led_host_state_t posted;
    std::vector<led_host_state_t> kept;
    std::vector<led_host_state_t> gone;
  } cases[] = {
      {"pairing drops unpaired", {HOST_UNPAIR}, HOST_PAIRING, {HOST_PAIRING}, {HOST_UNPAIR}},
      {"unpaired drops pairing", {HOST_PAIRING}, HOST_UNPAIR, {HOST_UNPAIR}, {HOST_PAIRING}},
      {"restoring drops the restore steps",
       {HOST_RESTORE_COMFIRM, HOST_RESTORE_EXIT, HOST_RESTORE_SUCCESS, HOST_RESTORE_FAIL, HOST_BACKUP_FAIL},
       HOST_RESTORING,
       {HOST_RESTORING, HOST_BACKUP_FAIL},
       {HOST_RESTORE_COMFIRM, HOST_RESTORE_EXIT, HOST_RESTORE_SUCCESS, HOST_RESTORE_FAIL}},
      {"restore failure drops the others", {HOST_RESTORING, HOST_RESTORE_SUCCESS}, HOST_RESTORE_FAIL,
       {HOST_RESTORE_FAIL}, {HOST_RESTORING, HOST_RESTORE_SUCCESS}},
      {"backing up drops the backup steps",
       {HOST_BACKUP_COMFIRM, HOST_BACKUP_EXIT, HOST_BACKUP_SUCCESS, HOST_BACKUP_FAIL, HOST_RESTORE_FAIL},
       HOST_BACKUPING,
       {HOST_BACKUPING, HOST_RESTORE_FAIL},
       {HOST_BACKUP_COMFIRM, HOST_BACKUP_EXIT, HOST_BACKUP_SUCCESS, HOST_BACKUP_FAIL}},
      {"backup success drops the others", {HOST_BACKUPING, HOST_BACKUP_FAIL}, HOST_BACKUP_SUCCESS,
       {HOST_BACKUP_SUCCESS}, {HOST_BACKUPING, HOST_BACKUP_FAIL}},
      {"other states stay", {HOST_ABNORMAL_NET, HOST_CAN_UNPAIR}, HOST_ABNORMAL_CAN,
       {HOST_ABNORMAL_NET, HOST_CAN_UNPAIR, HOST_ABNORMAL_CAN}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (led_host_state_t t : c.before) ASSERT_EQ(led_events_queue_add(LED_SYS, t), 0);
    ASSERT_EQ(led_events_queue_add(LED_SYS, c.posted), 0);
    for (led_host_state_t t : c.kept) EXPECT_TRUE(led_events_queue_has(LED_SYS, t)) << t;
    for (led_host_state_t t : c.gone) EXPECT_FALSE(led_events_queue_has(LED_SYS, t)) << t;
    for (int p = 1; p < KIVO_LED_PRIORITIES; ++p)
      for (const auto& item : led_queue_snapshot(p)) (void)led_events_queue_rm(LED_SYS, item.type);
  }
  // A repeated type is kept once, moved to the front; the posted order
  // behind it stays.
  ASSERT_EQ(led_events_queue_add(LED_SYS, HOST_CAN_UNPAIR), 0);
  ASSERT_EQ(led_events_queue_add(LED_SYS, HOST_485_UNPAIR), 0);
  ASSERT_EQ(led_events_queue_add(LED_SYS, HOST_CAN_UNPAIR), 0);
  const auto q = queue_of(HOST_CAN_UNPAIR);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].type, HOST_CAN_UNPAIR);
  EXPECT_EQ(q[0].status, HANDLE_WAIT);
  EXPECT_EQ(q[1].type, HOST_485_UNPAIR);
  // Power states replace their whole queue; a type above 30 and another LED are refused.
  ASSERT_EQ(led_events_queue_add(LED_SYS, HOST_RESETING), 0);
  ASSERT_EQ(led_events_queue_add(LED_SYS, HOST_POWEROFF), 0);
  const auto q0 = led_queue_snapshot(0);
  ASSERT_EQ(q0.size(), 1u);
  EXPECT_EQ(q0[0].type, HOST_POWEROFF);
  EXPECT_EQ(led_events_queue_add(LED_SYS, HOST_MAX), -1);
  EXPECT_EQ(led_events_queue_add(1, HOST_NORMAL), -2);
  EXPECT_EQ(led_events_queue_rm(LED_SYS, HOST_CAN_IDLE), -1);
  EXPECT_EQ(led_events_queue_resolve(LED_SYS, HOST_CAN_IDLE), -1);
}

std::atomic<int> g_done_calls{0};

TEST_F(LedTest, CountedBlinkOfFiveGivesFiveOnPhasesAndOneCallback) {
  g_done_calls = 0;
  const size_t from = mark();
  ASSERT_EQ(led_set_blink(LED_SYS, 50, 50, 5, [] { ++g_done_calls; }), 0);
  run_ms(8000);
  const auto w = writes();
  std::vector<write_t> mine(w.begin() + static_cast<std::ptrdiff_t>(from), w.end());
  EXPECT_EQ(std::count_if(mine.begin(), mine.end(), [](const write_t& x) { return x.value == 1; }), 5);
  for (int64_t d : phases(mine, 1)) EXPECT_EQ(d, 500);
  EXPECT_EQ(mine.back().value, 0);
  EXPECT_EQ(g_done_calls.load(), 1);
  EXPECT_EQ(led_control_get(), LED_CLOSE);
  EXPECT_EQ(led_set_blink(LED_SYS, 50, 50, 0, nullptr), -1);
  EXPECT_EQ(led_set_blink(LED_SYS, 50, 50, -2, nullptr), -1);
  EXPECT_EQ(led_set_blink(1, 50, 50, 1, nullptr), -1);
}

TEST_F(LedTest, FactoryEntryFlashesFiveTimesThenHandsOverToFactoryMode) {
  host_led_started_api();
  settle();
  led_ctrl_lock();
  host_led_factory_enter_api();
  settle();
  // Locked: the flashes wait for the lock to go.
  EXPECT_EQ(led_control_get(), LED_OPEN);
  led_ctrl_unlock();
  ASSERT_EQ(led_events_queue_add(LED_SYS, HOST_FACTORY_ENTER), 0);  // shown again, now unlocked
  settle();
  const size_t from = mark();
  run_ms(6000);
  const auto w = writes();
  EXPECT_EQ(std::count_if(w.begin() + static_cast<std::ptrdiff_t>(from), w.end(),
                          [](const write_t& x) { return x.value == 1; }),
            4);  // the first flash was written when the pattern began
  EXPECT_FALSE(led_events_queue_has(LED_SYS, HOST_FACTORY_ENTER));
  EXPECT_EQ(status_of(HOST_FACTORY_MODE), HANDLE_NOW);
  host_led_factory_exit_api();
  settle();
  EXPECT_TRUE(queue_of(HOST_FACTORY_MODE).empty());
  EXPECT_EQ(status_of(HOST_NORMAL), HANDLE_NOW);
  EXPECT_EQ(led_control_get(), LED_OPEN);
}

// Feeds what the host queued for the bus back to the LED's listener, as the
// broker would.
int replay_bus() {
  int n = 0;
  for (const auto& m : local_mqtt_pub_take_all_for_test()) {
    event_mqtt_callback(m.topic.c_str(), m.payload.c_str());
    ++n;
  }
  return n;
}

TEST_F(LedTest, UnpairedHostEntersPairingByItselfOnceThenBlinksSlowly) {
  host_led_started_api();
  settle();
  ASSERT_EQ(event_type1_publish("/host", "matching", "unmatch", 0), 0);
  ASSERT_EQ(replay_bus(), 1);
  settle();
  // The first unpaired state announces the pairing key event ...
  auto pubs = take_bus_publications();
  ASSERT_EQ(count_bus_publications(pubs, "/key", "\"matching\""), 1);
  // ... which, back from the bus, shows the pairing blink.
  ASSERT_EQ(event_type1_publish("/key", "key", "matching", 0), 0);
  ASSERT_EQ(replay_bus(), 1);
  settle();
  EXPECT_EQ(status_of(HOST_PAIRING), HANDLE_NOW);
  EXPECT_FALSE(led_events_queue_has(LED_SYS, HOST_UNPAIR));
  // The pairing times out unpaired: now the slow blink, no second pairing.
  ASSERT_EQ(event_type1_publish("/host", "matching", "unmatch", 0), 0);
  ASSERT_EQ(replay_bus(), 1);
  settle();
  EXPECT_FALSE(led_events_queue_has(LED_SYS, HOST_PAIRING));
  const size_t from = mark();
  run_ms(13000);
  EXPECT_TRUE(take_bus_publications().empty());
  const auto w = writes();
  ASSERT_GE(w.size() - from, 4u);
  for (int64_t d : phases(w, 1, from)) EXPECT_EQ(d, 1000);
  for (int64_t d : phases(w, 0, from)) EXPECT_EQ(d, 5000);
  // Paired at last: the pairing state goes, normal shows.
  ASSERT_EQ(event_type1_publish("/key", "key", "matching", 0), 0);
  ASSERT_EQ(event_type1_publish("/host", "matching", "success", 0), 0);
  ASSERT_EQ(replay_bus(), 2);
  settle();
  EXPECT_FALSE(led_events_queue_has(LED_SYS, HOST_PAIRING));
  EXPECT_EQ(led_control_get(), LED_OPEN);
}

TEST_F(LedTest, BusEventsSelectStatesAndJunkIsDropped) {
  host_led_started_api();
  settle();
  struct {
    const char* topic;
    const char* column;
    const char* value;
    led_host_state_t state;
    bool queued;
  } cases[] = {
      {"/key", "key", "readyBackup", HOST_BACKUP_COMFIRM, true},
      {"/key", "key", "backup", HOST_BACKUPING, true},
      {"/host", "backup", "fail", HOST_BACKUP_FAIL, true},
      {"/host", "backup", "interrupt", HOST_BACKUP_FAIL, false},
      {"/key", "key", "readyRestore", HOST_RESTORE_COMFIRM, true},
      {"/key", "key", "webRestore", HOST_RESTORING, true},
      {"/host", "restore", "success", HOST_RESTORE_SUCCESS, true},
      {"/host", "host", "fault", HOST_ABNORMAL_SYSTEM, true},
      {"/host", "host", "ok", HOST_ABNORMAL_SYSTEM, false},
      {"/key", "key", "reset", HOST_RESETING, true},
      {"/host", "reset", "done", HOST_POWEROFF, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.topic) + " " + c.column + " " + c.value);
    ASSERT_EQ(event_type1_publish(c.topic, c.column, c.value, 0), 0);
    ASSERT_EQ(replay_bus(), 1);
    settle();
    EXPECT_EQ(led_events_queue_has(LED_SYS, c.state), c.queued);
  }
  EXPECT_EQ(led_control_get(), LED_CLOSE);  // power off shows
  // Envelopes that do not open, plaintexts without columns and other topics change nothing.
  const auto before = led_queue_snapshot(2);
  event_mqtt_callback("/host", "not json");
  event_mqtt_callback("/host", R"({"cid":"x","tcid":"x","uid":0,"t":"pack","i":0,"pack":"AAAA"})");
  event_mqtt_callback("/other", "{}");
  ASSERT_EQ(event_type1_publish("/host", "backup", nullptr, 3), 0);  // a number, not a state
  ASSERT_EQ(replay_bus(), 1);
  settle();
  const auto after = led_queue_snapshot(2);
  ASSERT_EQ(before.size(), after.size());
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(before[i].type, after[i].type);
}

}  // namespace
