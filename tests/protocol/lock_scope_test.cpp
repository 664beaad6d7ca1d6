// What one misbehaving LAN peer must not be able to do to the host: redirect
// another device's replies with a packet it cannot encrypt, or hold up the
// other threads by not reading the replies to its own requests; and what a
// slow Wi-Fi provisioning must not hold up.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/kivo_startup.h"
#include "daemon/kivo_wiring.h"
#include "pipeline_fixture.h"
#include "protocol/sockets/kivo_subdev_tcp.h"
#include "runtime/kivo_event_loop.h"
#include "runtime/kivo_events.h"
#include "runtime/kivo_fd.h"
#include "runtime/kivo_queue.h"
#include "runtime/kivo_timer.h"
#include "bus/handlers/kivo_uds_handle.h"
#include "protocol/handlers/kivo_handle_hooks.h"
#include "runtime/kivo_raii.h"
#include "support/bus_capture.h"
#include "support/fake_supplicant.h"
#include "wifi/kivo_wifi_manager.h"

namespace {

sockaddr_in addr_of(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// Runs `text` through the pipeline as if received from `from` on descriptor
// `fd` over `type`.
int run_from(kivo_pipeline_t* p, const std::string& text, connect_type_t type, int fd, const sockaddr_in& from) {
  dev_socket_t sock{};
  sock.fd = fd;
  sock.type = type;
  sock.ip_addr = from;
  request_type_t req{};
  req.data_type = DATA_TYPE_NEED_PARSE;
  req.data = const_cast<char*>(text.c_str());
  req.size = static_cast<uint32_t>(text.size());
  req.sockinfo = &sock;
  return kivo_pipeline_process(p, &req);
}

struct reply_path_t {
  uint32_t ip = 0;
  uint16_t port = 0;
  int fd = -100;
  uint32_t msgId = 0;
};

reply_path_t reply_path(const char* mac) {
  auto g = product_registry_lock();
  reply_path_t r;
  if (const kivo_subdev_list_t* e = product_get_subdev_form_host(mac)) {
    r.ip = e->dev_socket.ip_addr.sin_addr.s_addr;
    r.port = e->dev_socket.ip_addr.sin_port;
    r.fd = e->dev_socket.fd;
    r.msgId = e->msgId;
  }
  return r;
}

}  // namespace

TEST_F(PipelineTest, APacketThatDoesNotDecryptLeavesTheDeviceReplyPathAlone) {
  const sockaddr_in device = addr_of("192.0.2.50", 5001);
  const sockaddr_in attacker = addr_of("192.0.2.66", 40000);
  for (connect_type_t type : {SOCKET_CONNECT_TYPE_UDP, SOCKET_CONNECT_TYPE_TCP}) {
    SCOPED_TRACE(type == SOCKET_CONNECT_TYPE_UDP ? "UDP" : "TCP");
    product_host_list_reset();
    kivo_subdev_list_t* e = add_dev(kDev);
    ASSERT_NE(e, nullptr);
    {
      auto g = product_registry_lock();
      e->dev_socket.fd = 7;
      e->dev_socket.type = type;
      e->dev_socket.ip_addr = device;
      e->msgId = 11;
    }
    // The device's cid and a new msgId, but a "pack" that is no ciphertext.
    std::string spoof = R"({"t":"pack","i":0,"cid":")" + std::string(kDev) +
                        R"(","tcid":"","msgId":4242,"pack":"bm90IGEgY2lwaGVydGV4dA=="})";
    EXPECT_EQ(run_from(p, spoof, type, 9, attacker), -1);
    reply_path_t r = reply_path(kDev);
    EXPECT_EQ(r.ip, device.sin_addr.s_addr);
    EXPECT_EQ(r.port, device.sin_port);
    EXPECT_EQ(r.fd, 7);
    EXPECT_EQ(r.msgId, 11u);

    // A packet under the device's key does move it: the device moved.
    (void)run_from(p, envelope(R"({"t":"hb"})", 0, kDevKey, kDev, "", 4243), type, 9, attacker);
    r = reply_path(kDev);
    EXPECT_EQ(r.ip, attacker.sin_addr.s_addr);
    EXPECT_EQ(r.fd, 9);
    EXPECT_EQ(r.msgId, 4243u);
  }
}

namespace {

constexpr const char* kStalled = "0000bbbb00000002";
constexpr const char* kUdpDev = "0000cccc00000003";

class StalledPeer : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    kivo_socket_endpoints_t ep;
    ep.bind_addr = "127.0.0.1";
    kivo_socket_ports_set_for_test(ep);
  }
  void TearDown() override {
    kivo_request_task_stop_for_test();
    kivo_event_loop_shutdown();
    kivo_timer_shutdown();
    kivo_queue_reset_all();
    kivo_subdev_tcp_server_stop_for_test();
    kivo_subdev_tcp_config_for_test(KIVO_SUBDEV_TCP_PORT);
    kivo_socket_ports_reset_for_test();
    (void)take_bus_publications();
    PipelineTest::TearDown();
  }
};

int64_t ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// A peer sends requests over its link and never reads the replies. While its
// replies back up, another thread's registry lookup, a UDP device's request
// and an event-loop event are each served within a second.
TEST_F(StalledPeer, OtherWorkGoesOnWhileAPeerStopsReading) {
  kivo_subdev_tcp_config_for_test(0);
  ASSERT_EQ(kivo_subdev_tcp_server_init(), 0);
  ASSERT_TRUE(wait_until([] { return kivo_subdev_tcp_server_port() != 0; }));
  ASSERT_EQ(kivo_wiring_install(), 0);
  ASSERT_EQ(kivo_request_service_start(), 0);  // the daemon's tables and writer

  kivo_fd_t peer(socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(peer.valid());
  int rcvbuf = 1024;
  ASSERT_EQ(setsockopt(peer.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf), 0);
  const sockaddr_in server = addr_of("127.0.0.1", kivo_subdev_tcp_server_port());
  ASSERT_EQ(connect(peer.get(), reinterpret_cast<const sockaddr*>(&server), sizeof server), 0);
  int link = -1;
  ASSERT_TRUE(wait_until([&] {
    auto fds = kivo_subdev_tcp_fd_snapshot(subdev_tcp_link_list.load());
    if (!fds.empty()) link = fds.back();
    return link >= 0;
  }));
  sockaddr_in local{};
  socklen_t len = sizeof local;
  getsockname(peer.get(), reinterpret_cast<sockaddr*>(&local), &len);
  kivo_subdev_list_t* stalled = add_dev(kStalled, DEV_TYPE_WIFI);
  ASSERT_NE(stalled, nullptr);
  {
    auto g = product_registry_lock();
    stalled->dev_socket.fd = link;
    stalled->dev_socket.type = SOCKET_CONNECT_TYPE_TCP;
    stalled->dev_socket.ip_addr = local;
  }
  ASSERT_NE(add_dev(kUdpDev), nullptr);

  // Each request is answered with the host's attributes under the device key.
  std::string cols = R"("mid")";
  for (int i = 0; i < 40; ++i) cols += R"(,"mid")";
  const std::string ask =
      std::string(R"({"t":"status","mac":")") + product_get_mac_str() + R"(","cols":[)" + cols + "]}";
  std::atomic<bool> stop{false};
  // The peer's requests, as its link hands them to the pipeline.
  std::thread flood([&] {
    for (int i = 0; i < 20000 && !stop.load(); ++i) {
      const std::string env = envelope(ask, 0, kDevKey, kStalled, "", i);
      dev_socket_t sock{};
      sock.fd = link;
      sock.type = SOCKET_CONNECT_TYPE_TCP;
      sock.ip_addr = local;
      request_type_t req{};
      req.data_type = DATA_TYPE_NEED_PARSE;
      req.data = const_cast<char*>(env.c_str());
      req.size = static_cast<uint32_t>(env.size());
      req.sockinfo = &sock;
      // A few requests in the queue at a time, as a link hands them over: the
      // other device then waits behind the peer's replies, not a deep queue.
      while ((kivo_queue_count(kivo_request_queue_handle()) >= 4 || kivo_request_queue_send(&req) != 0) &&
             !stop.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  int64_t worst_lock = 0, worst_udp = 0, worst_event = 0;
  const auto start = std::chrono::steady_clock::now();
  // Until the peer's link is given up (its replies backed up), and a second
  // more; at most 20 s.
  int64_t stalled_at = -1;
  for (uint32_t round = 1; ms_since(start) < 20000; ++round) {
    if (stalled_at < 0 && test_log().contains("does not take its replies, shut down")) stalled_at = ms_since(start);
    if (stalled_at >= 0 && ms_since(start) > stalled_at + 1000) break;
    auto t0 = std::chrono::steady_clock::now();
    { auto g = product_registry_lock(); }
    worst_lock = std::max(worst_lock, ms_since(t0));

    t0 = std::chrono::steady_clock::now();
    const std::string env = envelope(R"({"t":"hb"})", 0, kDevKey, kUdpDev, "", 100000 + round);
    dev_socket_t sock{};
    sock.fd = -1;
    sock.type = SOCKET_CONNECT_TYPE_UDP;
    sock.ip_addr = addr_of("127.0.0.1", 9);
    request_type_t req{};
    req.data_type = DATA_TYPE_NEED_PARSE;
    req.data = const_cast<char*>(env.c_str());
    req.size = static_cast<uint32_t>(env.size());
    req.sockinfo = &sock;
    // The queue may be full of the peer's requests: this device waits its turn.
    ASSERT_TRUE(wait_until([&] { return kivo_request_queue_send(&req) == 0; }));
    ASSERT_TRUE(wait_until([&] { return reply_path(kUdpDev).msgId == 100000 + round; }));
    worst_udp = std::max(worst_udp, ms_since(t0));

    t0 = std::chrono::steady_clock::now();
    (void)take_bus_publications();
    ASSERT_EQ(kivo_event_loop_send(KIVO_EVENT_HTTP_DEVINFO, kivo_event_mac_ctx(kUdpDev)), 0);
    ASSERT_TRUE(wait_until([] {
      static std::vector<bus_publication_t> seen;
      auto more = take_bus_publications();
      seen.insert(seen.end(), more.begin(), more.end());
      const bool found = count_bus_publications(seen, std::string("devInfoHttp/") + product_get_mac_str() + "/" + kUdpDev,
                                                "") > 0;
      if (found) seen.clear();
      return found;
    }));
    worst_event = std::max(worst_event, ms_since(t0));
  }
  stop.store(true);
  flood.join();
  // Bounds that hold on the sanitizer and emulated builds too; with the lock
  // held across writes each of them took seconds.
  EXPECT_LT(worst_lock, 1000);
  EXPECT_LT(worst_udp, 1000);
  EXPECT_LT(worst_event, 1000);
  // The peer's replies did back up, and its link was given up.
  EXPECT_TRUE(test_log().contains("does not take its replies, shut down"));
}

namespace {

// The board's Wi-Fi tools, with a supplicant that takes 5 s to start.
class ProvisionUnderLoad : public StalledPeer {
 protected:
  void SetUp() override {
    StalledPeer::SetUp();
    sup_ = std::make_shared<FakeSupplicant>();
    sup_->set_start_ms(5000);
    previous_ = kivo_runner_install(sup_);
    kivo_wifi_reset_for_test();
  }
  // The daemon's wiring, with the join's end (the network monitor's
  // confirmation) noted here.
  void wire() {
    ASSERT_EQ(kivo_wiring_install(), 0);
    kivo_handle_hooks_t hooks = kivo_handle_hooks();
    hooks.wifi_connect_confirm = [this] {
      joined_.store(true);
      return 0;
    };
    kivo_handle_set_hooks(hooks);
  }
  void TearDown() override {
    // The join finishes before its runner goes.
    EXPECT_TRUE(wait_until([] { return !kivo_wifi_join_busy(); }, std::chrono::seconds(20)));
    kivo_handle_set_hooks(kivo_handle_hooks_t{});
    StalledPeer::TearDown();
    kivo_runner_install(previous_);
  }
  std::shared_ptr<FakeSupplicant> sup_;
  std::shared_ptr<kivo_command_runner_t> previous_;
  std::atomic<bool> joined_{false};
};

// Queues `text` as received over `type` (plain text: no envelope).
void queue_request(const std::string& text, connect_type_t type, const sockaddr_in& from) {
  dev_socket_t sock{};
  sock.fd = -1;
  sock.type = type;
  sock.ip_addr = from;
  request_type_t req{};
  req.data_type = DATA_TYPE_NEED_PARSE;
  req.data = const_cast<char*>(text.c_str());
  req.size = static_cast<uint32_t>(text.size());
  req.sockinfo = &sock;
  ASSERT_EQ(kivo_request_queue_send(&req), 0);
}

}  // namespace

// A phone provisions Wi-Fi over BLE while the supplicant takes 5 s to start.
// Meanwhile a UDP device's heart-beats, a bus message and an event-loop event
// are each handled within 300 ms: the start runs on the Wi-Fi manager's
// thread, and no registry section waits for it.
TEST_F(ProvisionUnderLoad, HeartBeatsBusAndEventsGoOnWhileTheSupplicantStarts) {
  wire();
  ASSERT_EQ(kivo_request_service_start(), 0);
  ASSERT_NE(add_dev(kUdpDev), nullptr);
  const auto start = std::chrono::steady_clock::now();
  queue_request(R"({"t":"GnetDev","GnetID":5,"GnetKey":"abcdefgh","BleinfoSend":1,"ssid":"HomeNet",)"
                R"("psw":"password-one","host":"dis.example"})",
                SOCKET_CONNECT_TYPE_BLE, addr_of("127.0.0.1", 9));
  // The provisioning is answered and the supplicant's start has begun.
  ASSERT_TRUE(wait_until([&] { return sup_->count("wpa_supplicant") == 1; })) << test_log().text();
  EXPECT_EQ(product_get_ssid(), "HomeNet");

  int64_t worst_hb = 0, worst_bus = 0, worst_event = 0;
  int rounds = 0;
  for (uint32_t round = 1; !joined_.load() && ms_since(start) < 15000; ++round, ++rounds) {
    auto t0 = std::chrono::steady_clock::now();
    const std::string env = envelope(R"({"t":"hb"})", 0, kDevKey, kUdpDev, "", 200000 + round);
    dev_socket_t sock{};
    sock.fd = -1;
    sock.type = SOCKET_CONNECT_TYPE_UDP;
    sock.ip_addr = addr_of("127.0.0.1", 9);
    request_type_t req{};
    req.data_type = DATA_TYPE_NEED_PARSE;
    req.data = const_cast<char*>(env.c_str());
    req.size = static_cast<uint32_t>(env.size());
    req.sockinfo = &sock;
    ASSERT_EQ(kivo_request_queue_send(&req), 0);
    ASSERT_TRUE(wait_until([&] { return reply_path(kUdpDev).msgId == 200000 + round; }));
    worst_hb = std::max(worst_hb, ms_since(t0));

    // The bus receive thread's work, on a thread of its own.
    t0 = std::chrono::steady_clock::now();
    const uint32_t room = 10 + round % 50;
    std::thread bus([room] {
      kivo_cjson_ptr j(cJSON_Parse((R"({"subMac":")" + std::string(kUdpDev) + R"(","roomid":)" +
                                    std::to_string(room) + "}").c_str()));
      (void)event_dispatch_handle("room/set", j.get());
    });
    bus.join();
    {
      auto g = product_registry_lock();
      const kivo_subdev_list_t* e = product_get_subdev_form_host(kUdpDev);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->roomId, room);
    }
    worst_bus = std::max(worst_bus, ms_since(t0));

    t0 = std::chrono::steady_clock::now();
    (void)take_bus_publications();
    ASSERT_EQ(kivo_event_loop_send(KIVO_EVENT_HTTP_DEVINFO, kivo_event_mac_ctx(kUdpDev)), 0);
    ASSERT_TRUE(wait_until([] {
      return count_bus_publications(take_bus_publications(),
                                    std::string("devInfoHttp/") + product_get_mac_str() + "/" + kUdpDev, "") > 0;
    }));
    worst_event = std::max(worst_event, ms_since(t0));
  }
  // The join went on to the end on its own thread: supplicant, then network.
  EXPECT_TRUE(wait_until([&] { return joined_.load(); }, std::chrono::seconds(15)));
  EXPECT_GE(ms_since(start), 5000);
  EXPECT_GE(rounds, 3);
  EXPECT_EQ(sup_->networks().size(), 1u);
  printf("provisioning under load: %d rounds, worst heart-beat %lld ms, bus %lld ms, event %lld ms\n", rounds,
         static_cast<long long>(worst_hb), static_cast<long long>(worst_bus), static_cast<long long>(worst_event));
  EXPECT_LT(worst_hb, 300);
  EXPECT_LT(worst_bus, 300);
  EXPECT_LT(worst_event, 300);
}
