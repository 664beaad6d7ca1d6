// The send helpers of the MQTT clients: completion waiters, the interrupt of
// a waiting publish list, and TCP_NODELAY on the broker sockets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "mqtt/kivo_mqtt_completion.h"
#include "mqtt/kivo_mqtt_lists.h"
#include "mqtt/kivo_mqtt_nodelay.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_fd.h"
#include "support/fake_clock.h"

namespace {

using namespace std::chrono_literals;

TEST(MqttCompletion, OutcomeReachesItsWaiterAndLateCallbacksAreIgnored) {
  // Success reported from another thread while the sender waits. The wait
  // is on the real clock (the broker answers in real time), so nothing shows
  // when it began: the report comes a little later, and a report that came
  // first would end the wait at once just the same.
  const uint64_t a = kivo_mqtt_completion_begin();
  std::thread t([a] {
    std::this_thread::sleep_for(20ms);
    kivo_mqtt_completion_on_success(kivo_mqtt_completion_context(a), nullptr);
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(kivo_mqtt_completion_wait(a, 3000), MQTTASYNC_SUCCESS);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);  // woken, not timed out
  t.join();

  // Failure reported before the wait starts.
  const uint64_t b = kivo_mqtt_completion_begin();
  kivo_mqtt_completion_on_failure(kivo_mqtt_completion_context(b), nullptr);
  EXPECT_EQ(kivo_mqtt_completion_wait(b, 3000), MQTTASYNC_FAILURE);

  // No outcome in time; the late callback finds no waiter and changes nothing.
  const uint64_t c = kivo_mqtt_completion_begin();
  EXPECT_EQ(kivo_mqtt_completion_wait(c, 30), MQTTASYNC_OPERATION_INCOMPLETE);
  kivo_mqtt_completion_on_success(kivo_mqtt_completion_context(c), nullptr);
  EXPECT_EQ(kivo_mqtt_completion_wait(c, 0), MQTTASYNC_FAILURE);  // forgotten

  // A cancelled waiter (send refused) is forgotten as well; a null context
  // (a send made without a waiter) is ignored.
  const uint64_t d = kivo_mqtt_completion_begin();
  kivo_mqtt_completion_cancel(d);
  kivo_mqtt_completion_done(nullptr, true);
  EXPECT_EQ(kivo_mqtt_completion_wait(d, 0), MQTTASYNC_FAILURE);
}

TEST(MqttPubQueue, InterruptEndsAWaitWithoutAMessageAndLaterWaitsStillWait) {
  kivo_mqtt_pub_queue q;
  kivo_mqtt_pub_msg_t m;
  bool ctrl = false;
  // On the fake clock the wait's time-out never comes; the interrupt comes
  // once the taker waits.
  kivo_clock_use_fake(1700000000);
  std::thread t([&q] {
    EXPECT_TRUE(clock_waiters(1));
    q.interrupt();
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(q.pop(&m, &ctrl, 10000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  t.join();
  // An interrupt is no message and is not kept for the next wait: that wait
  // lasts until the clock passes its time-out.
  std::thread advance([] {
    EXPECT_TRUE(clock_waiters(1));
    kivo_clock_advance_ms(50);
  });
  EXPECT_FALSE(q.pop(&m, &ctrl, 50));
  advance.join();
  q.push_ctrl(kivo_mqtt_pub_msg_t{"t", "p", 0, 0});
  EXPECT_TRUE(q.pop(&m, &ctrl, 0));
  EXPECT_EQ(m.topic, "t");
}

TEST(MqttPubQueue, AWorkerPacingItselfLeavesTheMessageAndItsTopicToTheOthers) {
  // A worker waits 50 ms before a payload as long as its previous one. Were
  // it to take the message first, it would hold the topic through the wait
  // and a burst on one topic would go out at 20 a second.
  kivo_mqtt_pub_queue q;
  q.set_one_publisher_per_topic(true);
  q.push_ctrl(kivo_mqtt_pub_msg_t{"can/check", "abc", 0, 0});
  q.push_ctrl(kivo_mqtt_pub_msg_t{"can/check", "abcd", 0, 0});
  kivo_mqtt_pub_msg_t m;
  bool ctrl = false, left = false;
  EXPECT_FALSE(q.pop(&m, &ctrl, 0, 3, &left));
  EXPECT_TRUE(left);
  EXPECT_EQ(q.ctrl_count(), 2u);
  // Another worker takes it, in its place.
  ASSERT_TRUE(q.pop(&m, &ctrl, 0, 7, &left));
  EXPECT_FALSE(left);
  EXPECT_EQ(m.payload, "abc");
  // The topic is held until done: nothing to take, and nothing left for pacing.
  EXPECT_FALSE(q.pop(&m, &ctrl, 0, 4, &left));
  EXPECT_FALSE(left);
  q.done("can/check");
  EXPECT_FALSE(q.pop(&m, &ctrl, 0, 4, &left));
  EXPECT_TRUE(left);
  ASSERT_TRUE(q.pop(&m, &ctrl, 0));
  EXPECT_EQ(m.payload, "abcd");
}

int nodelay_of(int fd) {
  int on = -1;
  socklen_t len = sizeof on;
  return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 ? on : -1;
}

TEST(MqttNodelay, SetOnConnectionsToTheBrokerPortOnly) {
  kivo_fd_t listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener.get(), 4), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = ntohs(a.sin_port);
  kivo_fd_t client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  kivo_fd_t served(accept(listener.get(), nullptr, nullptr));
  ASSERT_TRUE(served.valid());
  ASSERT_EQ(nodelay_of(client.get()), 0);

  // Another port: nothing changes.
  EXPECT_EQ(kivo_mqtt_nodelay(("tcp://127.0.0.1:" + std::to_string(port == 65535 ? 1 : port + 1)).c_str()), 0);
  EXPECT_EQ(nodelay_of(client.get()), 0);
  // The broker's port: the connection to it (the accepted end has the
  // broker port as its local port, not its peer, and is left alone).
  EXPECT_EQ(kivo_mqtt_nodelay(("tcp://127.0.0.1:" + std::to_string(port)).c_str()), 1);
  EXPECT_NE(nodelay_of(client.get()), 0);
  EXPECT_EQ(nodelay_of(served.get()), 0);

  // The immediate acknowledgement goes to the same socket only, again on the
  // next call (the socket found is kept), and to the new connection once the
  // old one is closed.
  const std::string uri = "tcp://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(kivo_mqtt_quickack(uri.c_str()), 1);
  EXPECT_EQ(kivo_mqtt_quickack(uri.c_str()), 1);
  client.reset();
  kivo_fd_t other(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));  // likely the closed one's number
  kivo_fd_t second(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(connect(second.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  kivo_fd_t served2(accept(listener.get(), nullptr, nullptr));
  EXPECT_EQ(kivo_mqtt_quickack(uri.c_str()), 1);
  EXPECT_EQ(kivo_mqtt_nodelay(uri.c_str()), 1);
  EXPECT_NE(nodelay_of(second.get()), 0);

  for (const char* bad : {"tcp://127.0.0.1", "tcp://host:", "tcp://host:99999", "tcp://host:1x", ""}) {
    EXPECT_EQ(kivo_mqtt_nodelay(bad), -1) << bad;
    EXPECT_EQ(kivo_mqtt_quickack(bad), -1) << bad;
  }
  EXPECT_EQ(kivo_mqtt_nodelay(nullptr), -1);
}

}  // namespace
