// The binary command retry: per-device queues, the 2 s resend timeline,
// answers, time-outs, the fixed commands and what follows them, the channel
// filter of multi-channel switches, and the handler thread on the fake clock.
//
// Timeline tests drive the two halves directly: bincmd_retry_countdown() is
// the 100 ms timer, bincmd_retry_walk() one pass of the handler thread, so a
// six-second story is a loop of steps with exact times.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pipeline_fixture.h"
#include "protocol/control/kivo_bincmd_retry.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_timer.h"
#include "support/bus_capture.h"

namespace {

constexpr const char* kUdp = "0000bbbb00000002";
constexpr const char* kUdp2 = "0000bbbb00000003";

struct Send {
  std::string mac;
  int64_t at;        // ms on the test's timeline
  std::string text;  // the device's binCmd when it was sent
};

class BincmdRetry : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    list = kivo_bincmd_retry_list();
    bincmd_retry_list_init(list);
    bincmd_retry_set_sender_for_test([this](const std::string& mac) {
      std::string text;
      {
        auto registry = product_registry_lock();
        const kivo_subdev_list_t* dev = product_get_subdev_form_host(mac.c_str());
        if (dev && dev->binCmd) text = dev->binCmd;
      }
      std::lock_guard<std::mutex> g(lock);
      sends.push_back({mac, now, text});
      return 0;
    });
  }
  void TearDown() override {
    bincmd_retry_set_sender_for_test(nullptr);
    bincmd_retry_list_init(list);
    PipelineTest::TearDown();
  }

  // The handler thread's first look, then `ms` of 100 ms steps.
  void start() { bincmd_retry_walk(list); }
  void run_for(int64_t ms) {
    for (int64_t end = now + ms; now < end;) {
      now += BINCMD_COUNTDOWN_STEP_MS;
      bincmd_retry_countdown(list);
      bincmd_retry_walk(list);
    }
  }
  std::vector<int64_t> times_of(const std::string& mac) {
    std::vector<int64_t> t;
    for (const Send& s : sends)
      if (s.mac == mac) t.push_back(s.at);
    return t;
  }
  int queue(const char* mac, const std::string& text) { return bincmd_cmd_node_insert(list, mac, text.c_str()); }

  kivo_bincmd_list_t* list = nullptr;
  int64_t now = 0;
  std::mutex lock;
  std::vector<Send> sends;
};

TEST_F(BincmdRetry, AnswerEndsTheCommandAndReportsItsResult) {
  struct Case {
    int isSuccess;
    const char* published;  // the scene result publication of a "reqId" command
  } cases[] = {{1, R"({"reqId":"r1","r":200})"}, {0, R"({"reqId":"r1","r":500})"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.isSuccess);
    bincmd_retry_list_init(list);
    sends.clear();
    test_log().clear();
    (void)take_bus_publications();
    now = 0;
    ASSERT_NE(add_dev(kUdp), nullptr);
    ASSERT_EQ(queue(kUdp, R"({"t":"scene","reqId":"r1"})"), 0);
    start();
    run_for(1000);
    EXPECT_EQ(bincmd_res_handle(list, kUdp, c.isSuccess), 0);
    EXPECT_EQ(bincmd_retry_queue_info(kUdp).flag, c.isSuccess ? FLAG_RES_SUCCESS : FLAG_RES_FAILURE);
    run_for(7000);
    EXPECT_EQ(times_of(kUdp), std::vector<int64_t>{0});
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].text, R"({"t":"scene","reqId":"r1"})");
    EXPECT_TRUE(test_log().contains("delete at response"));
    EXPECT_EQ(count_bus_publications(take_bus_publications(), "scene/resp", c.published), 1);
    EXPECT_FALSE(test_log().contains("timeout ,delete at retry done"));
    EXPECT_EQ(bincmd_retry_queue_info(kUdp).count, 0);
  }
}

TEST_F(BincmdRetry, SilentDeviceGetsThreeSendsTwoSecondsApartThenTheNextCommand) {
  (void)take_bus_publications();
  ASSERT_NE(add_dev(kUdp), nullptr);
  ASSERT_EQ(queue(kUdp, R"({"t":"cmd","reqId":"a"})"), 0);
  ASSERT_EQ(queue(kUdp, R"({"t":"cmd","n":2})"), 0);
  start();
  run_for(5900);
  EXPECT_EQ(times_of(kUdp), (std::vector<int64_t>{0, 2000, 4000}));
  EXPECT_FALSE(test_log().contains("timeout ,delete at retry done"));
  run_for(100);  // 6 s: the first command times out
  EXPECT_TRUE(test_log().contains("timeout ,delete at retry done"));
  EXPECT_EQ(count_bus_publications(take_bus_publications(), "scene/resp", R"({"reqId":"a","r":500})"), 1);
  EXPECT_EQ(bincmd_retry_queue_info(kUdp).in_hand, R"({"t":"cmd","n":2})");
  run_for(2000);
  ASSERT_EQ(times_of(kUdp), (std::vector<int64_t>{0, 2000, 4000, 8000}));
  EXPECT_EQ(sends.back().text, R"({"t":"cmd","n":2})");
}

TEST_F(BincmdRetry, AnswerBeforeAnySendOrWithoutQueueChangesNothing) {
  ASSERT_NE(add_dev(kUdp), nullptr);
  EXPECT_EQ(bincmd_res_handle(list, kUdp, 1), 0);  // no queue
  ASSERT_EQ(queue(kUdp, R"({"t":"a"})"), 0);
  EXPECT_EQ(bincmd_res_handle(list, kUdp, 1), 0);  // queued, not sent yet
  EXPECT_EQ(bincmd_retry_queue_info(kUdp).flag, FLAG_RES_IDLE);
  EXPECT_EQ(bincmd_res_handle(list, nullptr, 1), -2);
  start();
  EXPECT_EQ(times_of(kUdp), std::vector<int64_t>{0});
}

TEST_F(BincmdRetry, StatusCheckTimeoutQueuesAScan) {
  kivo_subdev_list_t* dev = add_dev(kUdp);
  ASSERT_NE(dev, nullptr);
  ASSERT_EQ(subdev_udp_statusCheck_send(dev), 0);
  kivo_bincmd_queue_info_t info = bincmd_retry_queue_info(kUdp);
  kivo_cjson_ptr cmd(cJSON_Parse(info.in_hand.c_str()));
  ASSERT_TRUE(cmd);
  EXPECT_STREQ(cJSON_GetObjectItem(cmd.get(), "t")->valuestring, "statusCheck");
  EXPECT_TRUE(cJSON_IsString(cJSON_GetObjectItem(cmd.get(), "timestamp")));  // seconds as text
  start();
  run_for(6000);
  EXPECT_EQ(bincmd_retry_queue_info(kUdp).in_hand, R"({"t":"scan","allRange":1})");
  run_for(2000);
  ASSERT_EQ(times_of(kUdp).size(), 4u);
  EXPECT_EQ(sends.back().at, 8000);
  EXPECT_EQ(sends.back().text, R"({"t":"scan","allRange":1})");
}

TEST_F(BincmdRetry, AnsweredResetRemovesTheDeviceAndItsQueue) {
  kivo_subdev_list_t* dev = add_dev(kUdp);
  ASSERT_NE(dev, nullptr);
  ASSERT_EQ(queue(kUdp, R"({"t":"waiting"})"), 0);
  ASSERT_EQ(subdev_udp_reset_command_send(dev), 0);  // drops what waits
  EXPECT_EQ(bincmd_retry_queue_info(kUdp).flag, FLAG_RES_IGNORE);
  start();
  ASSERT_EQ(sends.size(), 1u);
  kivo_cjson_ptr reset(cJSON_Parse(sends[0].text.c_str()));
  ASSERT_TRUE(reset);
  EXPECT_STREQ(cJSON_GetObjectItem(reset.get(), "t")->valuestring, "reset");
  EXPECT_STREQ(cJSON_GetObjectItem(reset.get(), "mac")->valuestring, kUdp);
  EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItem(reset.get(), "timestamp")));
  EXPECT_TRUE(test_log().contains("this node is ignore....."));
  EXPECT_TRUE(test_log().contains("/binRequest/"));  // the reset is announced on the local broker

  EXPECT_EQ(bincmd_res_handle(list, kUdp, 1), 0);
  run_for(2000);
  EXPECT_EQ(product_get_subdev_form_host(kUdp), nullptr);
  EXPECT_FALSE(bincmd_retry_queue_info(kUdp).exists);
  EXPECT_EQ(sends.size(), 1u);
}

TEST_F(BincmdRetry, EleventhCommandDropsTheOneInHandWithoutReport) {
  (void)take_bus_publications();
  ASSERT_NE(add_dev(kUdp), nullptr);
  ASSERT_EQ(queue(kUdp, R"({"t":"c","reqId":"0"})"), 0);
  start();
  for (int i = 1; i <= 10; ++i) ASSERT_EQ(queue(kUdp, R"({"t":"c","n":)" + std::to_string(i) + "}"), 0);
  run_for(2000);
  EXPECT_EQ(times_of(kUdp), (std::vector<int64_t>{0, 2000}));
  EXPECT_EQ(sends.back().text, R"({"t":"c","n":1})");
  // No time-out report for the dropped one.
  EXPECT_EQ(count_bus_publications(take_bus_publications(), "scene/resp", ""), 0);
  EXPECT_EQ(bincmd_retry_queue_info(kUdp).count, 10);
  EXPECT_EQ(bincmd_retry_queue_info(kUdp).retry_count, BINCMD_RETRY_SENDS - 1);
}

TEST_F(BincmdRetry, QueueOfAVanishedDeviceIsDeletedWhenDue) {
  ASSERT_NE(add_dev(kUdp), nullptr);
  ASSERT_NE(add_dev(kUdp2), nullptr);
  ASSERT_EQ(queue(kUdp, R"({"t":"a"})"), 0);
  ASSERT_EQ(queue(kUdp2, R"({"t":"b"})"), 0);
  start();
  ASSERT_EQ(product_delete_subdev_form_host(kUdp), 0);
  run_for(2000);
  EXPECT_FALSE(bincmd_retry_queue_info(kUdp).exists);
  EXPECT_EQ(times_of(kUdp), std::vector<int64_t>{0});
  EXPECT_EQ(times_of(kUdp2), (std::vector<int64_t>{0, 2000}));
  EXPECT_EQ(queue(nullptr, "x"), -2);
  EXPECT_EQ(queue("0123456789abcdef0", "x"), -1);  // a MAC that does not fit
}

TEST_F(BincmdRetry, BinCmdBufferGrowsForALongCommand) {
  kivo_subdev_list_t* dev = add_dev(kUdp);
  ASSERT_NE(dev, nullptr);
  auto registry = product_registry_lock();
  ASSERT_EQ(kivo_subdev_binCmd_store(dev, "short"), 0);
  EXPECT_EQ(dev->binCmd_size, 1024);
  const std::string big(1500, 'x');
  ASSERT_EQ(kivo_subdev_binCmd_store(dev, big.c_str()), 0);
  EXPECT_EQ(dev->binCmd_size, 1500 + 256);
  EXPECT_EQ(std::string(dev->binCmd), big);
}

TEST(MultiSwitchFilter, KeepsTheChannelOfTheMac) {
  struct Case {
    const char* mac;
    const char* cols;
    const char* dat;
    int rc;
    const char* out;  // {"cols":…,"dat":…} on success
  } cases[] = {
      {"aabbccddeeff01", R"(["Sw1","Sw2"])", "[1,0]", 0, R"({"cols":["Sw2"],"dat":[0]})"},
      {"aabbccddeeff00", R"(["Sw2","Sw1"])", "[5,7]", 0, R"({"cols":["Sw1"],"dat":[7]})"},
      {"aabbccddeeff03", R"(["Sw4"])", "[1]", 0, R"({"cols":["Sw4"],"dat":[1]})"},
      {"aabbccddeeff04", R"(["Sw1"])", "[1]", -1, nullptr},            // no fifth channel
      {"aabbccddeeff", R"(["Sw1"])", "[1]", -1, nullptr},              // not a channel MAC
      {"aabbccddeeff01", R"(["Sw1","Sw2"])", "[1]", -1, nullptr},      // sizes differ
      {"aabbccddeeff01", "[]", "[]", -1, nullptr},                     // empty
      {"aabbccddeeff01", R"(["Sw1","Sw2"])", R"([1,"on"])", -1, nullptr},  // not a number
      {"aabbccddeeff01", R"(["Sw1","Sw3"])", "[1,0]", -1, nullptr},    // channel absent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mac) + c.cols + c.dat);
    kivo_subdev_list_t dev{};
    snprintf(dev.mac, sizeof dev.mac, "%s", c.mac);
    dev.dev_type = DEV_TYPE_FASTCON;
    kivo_cjson_ptr cols(cJSON_Parse(c.cols)), dat(cJSON_Parse(c.dat));
    cJSON* oc = nullptr;
    cJSON* od = nullptr;
    ASSERT_EQ(multi_switch_status_filter(&dev, cols.get(), dat.get(), &oc, &od), c.rc);
    if (c.rc != 0) continue;
    kivo_cjson_ptr out(cJSON_CreateObject());
    cJSON_AddItemToObject(out.get(), "cols", oc);
    cJSON_AddItemToObject(out.get(), "dat", od);
    kivo_cjson_text text(cJSON_PrintUnformatted(out.get()));
    EXPECT_STREQ(text.get(), c.out);
  }
}

// The handler thread and the 100 ms timer on the fake clock: the test owns
// the timer table's ticks and waits for the thread to settle after each.
class BincmdRetryThread : public BincmdRetry {
 protected:
  void SetUp() override {
    BincmdRetry::SetUp();
    kivo_clock_use_fake(1700000000);
    ASSERT_EQ(bincmd_retry_thread(), 0);
  }
  void TearDown() override {
    bincmd_retry_stop_for_test();
    kivo_timer_shutdown();
    BincmdRetry::TearDown();
  }
  // As step(), for busy queues: a handler that walked after the advance waits
  // out its 10 ms walk pacing on the fake clock, so the clock is moved on in
  // pacing steps until the handler is idle.
  void busy_step() {
    kivo_clock_advance_ms(BINCMD_COUNTDOWN_STEP_MS);
    timer_handle_bc();
    for (int i = 0; i < 500 && !bincmd_retry_wait_idle_for_test(20); ++i) kivo_clock_advance_ms(BINCMD_WALK_PACE_MS);
    ASSERT_TRUE(bincmd_retry_wait_idle_for_test(5000));
  }
  void step() {
    kivo_clock_advance_ms(BINCMD_COUNTDOWN_STEP_MS);
    {
      std::lock_guard<std::mutex> g(lock);
      now += BINCMD_COUNTDOWN_STEP_MS;
    }
    timer_handle_bc();
    ASSERT_TRUE(bincmd_retry_wait_idle_for_test(5000));
  }
};

TEST_F(BincmdRetryThread, SendsEveryRetryIntervalAndMovesOnAfterAnAnswer) {
  kivo_subdev_list_t* dev = add_dev(kUdp);
  ASSERT_NE(dev, nullptr);
  ASSERT_EQ(subdev_udp_bincmd_ctrl(dev, R"({"t":"one"})"), 0);
  ASSERT_EQ(subdev_udp_bincmd_ctrl(dev, R"({"t":"two"})"), 0);
  ASSERT_TRUE(bincmd_retry_wait_idle_for_test(5000));
  for (int i = 0; i < 45; ++i) step();
  EXPECT_EQ(times_of(kUdp), (std::vector<int64_t>{0, 2000, 4000}));
  ASSERT_EQ(bincmd_res_handle(list, kUdp, 1), 0);  // answered late, before the time-out
  for (int i = 0; i < 15; ++i) step();
  std::lock_guard<std::mutex> g(lock);
  ASSERT_EQ(sends.size(), 4u);
  EXPECT_EQ(sends[3].at, 6000);  // the next command follows at the next due walk
  EXPECT_EQ(sends[3].text, R"({"t":"two"})");
}

// The 100 ms countdown runs only while a queue counts down its resend
// interval, so an idle host's timer thread is not woken for it.
TEST_F(BincmdRetryThread, CountdownRunsOnlyWhileAQueueCountsDown) {
  EXPECT_FALSE(bincmd_retry_countdown_running());
  kivo_subdev_list_t* dev = add_dev(kUdp);
  ASSERT_NE(dev, nullptr);
  ASSERT_EQ(subdev_udp_bincmd_ctrl(dev, R"({"t":"one"})"), 0);
  ASSERT_TRUE(bincmd_retry_wait_idle_for_test(5000));
  EXPECT_TRUE(bincmd_retry_countdown_running());  // sent: 2 s to the next send
  ASSERT_EQ(bincmd_res_handle(list, kUdp, 1), 0);
  for (int i = 0; i < 20; ++i) step();
  EXPECT_FALSE(bincmd_retry_countdown_running());  // answered and retired: nothing counts
  ASSERT_EQ(subdev_udp_bincmd_ctrl(dev, R"({"t":"two"})"), 0);
  // The walk that sends it waits out its 10 ms pacing on the fake clock.
  for (int i = 0; i < 500 && !bincmd_retry_wait_idle_for_test(20); ++i) kivo_clock_advance_ms(BINCMD_WALK_PACE_MS);
  ASSERT_TRUE(bincmd_retry_wait_idle_for_test(5000));
  EXPECT_TRUE(bincmd_retry_countdown_running());
  for (int i = 0; i < 20; ++i) step();
  std::lock_guard<std::mutex> g(lock);
  ASSERT_EQ(sends.size(), 3u);  // "one" once; "two" at once and again 2 s later
  EXPECT_EQ(sends[2].at - sends[1].at, 2000);
}

// Three producers queue, an answering thread answers and the thread walks
// while the test ticks: every command ends answered, dropped or timed out.
TEST_F(BincmdRetryThread, ProducersAndAnswersConcurrently) {
  const char* macs[] = {"0000bbbb00000011", "0000bbbb00000012", "0000bbbb00000013"};
  for (const char* m : macs) ASSERT_NE(add_dev(m), nullptr);
  std::atomic<bool> done{false};
  std::vector<std::thread> producers;
  for (const char* m : macs) {
    producers.emplace_back([m] {
      for (int i = 0; i < 8; ++i) {
        auto registry = product_registry_lock();  // as handlers do
        const kivo_subdev_list_t* dev = product_get_subdev_form_host(m);
        (void)subdev_udp_bincmd_ctrl(dev, (R"({"t":"c","n":)" + std::to_string(i) + "}").c_str());
      }
    });
  }
  std::thread answers([&] {
    int i = 0;
    while (!done.load()) {
      {
        auto registry = product_registry_lock();
        (void)bincmd_res_handle(kivo_bincmd_retry_list(), macs[i % 3], i % 2);
      }
      ++i;
      std::this_thread::yield();
    }
  });
  for (auto& t : producers) t.join();
  // However late the answers come, every command is over within 8 x 8 s.
  for (int i = 0; i < 1000; ++i) {
    busy_step();
    bool empty = true;
    for (const char* m : macs) empty = empty && bincmd_retry_queue_info(m).count == 0;
    if (empty) break;
  }
  done.store(true);
  answers.join();
  for (const char* m : macs) {
    SCOPED_TRACE(m);
    EXPECT_EQ(bincmd_retry_queue_info(m).count, 0);
    EXPECT_GE(times_of(m).size(), 8u);  // every command was sent at least once
  }
}

}  // namespace
