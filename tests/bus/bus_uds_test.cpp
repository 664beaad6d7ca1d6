// The event broker client against the stand-in broker on a real Unix socket:
// subscription, delivery and message gathering, refusal, the publish queue's
// order, and a broker restart.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus/client/kivo_event_uds.h"
#include "bus_fixture.h"
#include "runtime/kivo_raii.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;

std::mutex g_lock;
std::vector<std::string> g_got;

void on_event(const char* text) {
  std::lock_guard<std::mutex> g(g_lock);
  g_got.emplace_back(text);
}
std::vector<std::string> got() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_got;
}

// A publish request whose delivery {"topic",...,"data":{"v":"<fill>"}} is
// exactly `total` bytes long.
std::string request_of_delivery_size(const std::string& topic, size_t total) {
  const std::string head = R"({"topic":")" + topic + R"(","source":"t","cmd":"data","data":{"v":")";
  const std::string tail = "\"}}";
  const std::string fill(total - head.size() - tail.size(), 'x');
  return R"({"type":0,"topic":")" + topic + R"(","payload":{"v":")" + fill + R"("},"source":"t","cmd":"data","retain":false})";
}

class BusUds : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_identity_setup();
    std::lock_guard<std::mutex> g(g_lock);
    g_got.clear();
  }
  void TearDown() override {
    stop_subscriber();
    event_publish_service_stop();
    kivo_uds_set_server_path_for_test(nullptr);
    if (HasFailure()) printf("broker output:\n%s\n", broker_.output().c_str());
  }
  void start_subscriber(const char* topic) {
    kivo_uds_set_server_path_for_test(broker_.path().c_str());
    stop_flag_.store(0);
    sub_ = std::thread([this, topic] { sub_rc_ = event_subscribe("status", topic, on_event, &stop_flag_); });
    ASSERT_TRUE(broker_.wait_output(std::string("sub ") + topic));
  }
  void stop_subscriber() {
    stop_flag_.store(1);
    if (sub_.joinable()) sub_.join();
  }
  StandInBroker broker_;
  std::atomic<int> stop_flag_{0};
  std::atomic<int> sub_rc_{99};
  std::thread sub_;
};

TEST_F(BusUds, EventsReachTheCallbackWholeAndLargeOnesJoined) {
  ASSERT_TRUE(broker_.start());
  // Two retained events come right behind the broker's answer, often in the
  // same read: each reaches the callback on its own.
  for (const char* t : {"Factory/r1", "Factory/r2"})
    ASSERT_TRUE(broker_publish(broker_.path(), std::string(R"({"type":0,"topic":")") + t +
                                                   R"(","payload":{"s":"{\"x\":}"},"cmd":"data","retain":true})"));
  ASSERT_TRUE(broker_.wait_output("pub Factory/r2"));
  start_subscriber("Factory/#");
  ASSERT_TRUE(wait_until([] { return got().size() == 2; }));
  EXPECT_EQ(got()[0], R"({"topic":"Factory/r1","source":"","cmd":"data","data":{"s":"{\"x\":}"}})");
  EXPECT_EQ(got()[1], R"({"topic":"Factory/r2","source":"","cmd":"data","data":{"s":"{\"x\":}"}})");
  // One event, then one of exactly one buffer, then one of three buffers.
  ASSERT_TRUE(broker_publish(broker_.path(), R"({"type":0,"topic":"Factory/event","payload":{"a":1},"source":"t","cmd":"data","retain":false})"));
  ASSERT_TRUE(wait_until([] { return got().size() == 3; }));
  EXPECT_EQ(got()[2], R"({"topic":"Factory/event","source":"t","cmd":"data","data":{"a":1}})");
  ASSERT_TRUE(broker_publish(broker_.path(), request_of_delivery_size("Factory/x", KIVO_UDS_READ_SIZE)));
  ASSERT_TRUE(wait_until([] { return got().size() == 4; }));
  EXPECT_EQ(got()[3].size(), static_cast<size_t>(KIVO_UDS_READ_SIZE));
  ASSERT_TRUE(broker_publish(broker_.path(), request_of_delivery_size("Factory/y", 3 * KIVO_UDS_READ_SIZE + 7)));
  ASSERT_TRUE(wait_until([] { return got().size() == 5; }));
  EXPECT_EQ(got()[4].size(), static_cast<size_t>(3 * KIVO_UDS_READ_SIZE + 7));
  kivo_cjson_ptr j(cJSON_Parse(got()[4].c_str()));
  EXPECT_TRUE(cJSON_IsObject(cJSON_GetObjectItemCaseSensitive(j.get(), "data")));
  // Other topics are not delivered; a stop ends the loop with 0.
  ASSERT_TRUE(broker_publish(broker_.path(), R"({"type":0,"topic":"Other","payload":{},"cmd":"data"})"));
  ASSERT_TRUE(broker_.wait_output("pub Other"));
  stop_subscriber();
  EXPECT_EQ(sub_rc_.load(), 0);
  EXPECT_EQ(got().size(), 5u);
}

TEST_F(BusUds, RefusedSubscriptionEndsWithMinusOne) {
  StandInBroker refusing({"--refuse", "Factory/#"});
  ASSERT_TRUE(refusing.start());
  kivo_uds_set_server_path_for_test(refusing.path().c_str());
  std::atomic<int> flag{0};
  test_log().clear();
  EXPECT_EQ(event_subscribe("status", "Factory/#", on_event, &flag), -1);
  EXPECT_TRUE(test_log().contains("the topic [Factory/#] subscribe faild"));
}

TEST_F(BusUds, SubscriberComesBackAfterABrokerRestart) {
  ASSERT_TRUE(broker_.start());
  start_subscriber("scene/#");
  broker_.stop();
  ASSERT_TRUE(broker_.start());
  // The loop notices the closed peer, reconnects and subscribes again.
  ASSERT_TRUE(broker_.wait_output("sub scene/#", 15000, 2));
  ASSERT_TRUE(broker_publish(broker_.path(), R"({"type":0,"topic":"scene/a","payload":{},"cmd":"data"})"));
  EXPECT_TRUE(wait_until([] { return got().size() == 1; }, 5s));
}

TEST_F(BusUds, PublishQueueSendsCommandsInOrderAheadOfStatuses) {
  EXPECT_EQ(event_publish("{}", 2), -1);  // no sender yet: refused
  kivo_uds_set_server_path_for_test(broker_.path().c_str());
  ASSERT_EQ(event_publish_service_start(), 0);
  // With the broker absent the sender holds the first request; the rest
  // queue behind it: commands in the order they came ("on" before "off"),
  // ahead of the statuses, which keep their own order at the tail.
  auto req = [](const std::string& topic) {
    return R"({"type":0,"topic":")" + topic + R"(","payload":{},"source":"host","cmd":"data","retain":false})";
  };
  test_log().clear();
  ASSERT_EQ(event_publish(req("first").c_str(), req("first").size()), 0);
  ASSERT_TRUE(wait_until([] { return test_log().contains("unix domain socket connect to"); }));
  for (const char* t : {"a/status", "dev/on", "b/status", "dev/off"})
    ASSERT_EQ(event_publish(req(t).c_str(), req(t).size()), 0);
  ASSERT_TRUE(broker_.start());
  ASSERT_TRUE(broker_.wait_output("pub b/status", 15000));
  const std::string out = broker_.output();
  const size_t first = out.find("pub first"), on = out.find("pub dev/on"), off = out.find("pub dev/off"),
               st_a = out.find("pub a/status"), st_b = out.find("pub b/status");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(on, std::string::npos);
  ASSERT_NE(off, std::string::npos);
  ASSERT_NE(st_a, std::string::npos);
  EXPECT_LT(first, on);
  EXPECT_LT(on, off);
  EXPECT_LT(off, st_a);
  EXPECT_LT(st_a, st_b);
  EXPECT_TRUE(wait_until([] { return event_publish_pending() == 0; }));
}

}  // namespace
