// The sub-device TCP server on a loopback test port: links, replies on a
// link, closing peers, the link caps, the idle time-out, a burst of
// connections and the reboot after 60 failed starts.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "model/registry/kivo_devlist.h"
#include "protocol/sockets/kivo_socket.h"
#include "protocol/sockets/kivo_subdev_tcp.h"
#include "runtime/kivo_clock.h"
#include "socket_test_util.h"
#include "support/fake_clock.h"
#include "support/recording_runner.h"
#include "support/test_devices.h"
#include "support/test_env.h"

namespace {

constexpr const char* kDevMac = "778899aabbcc";

int open_fd_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

int links() { return kivo_subdev_tcp_link_count(subdev_tcp_link_list.load()); }

class SubdevTcpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kivo_socket_endpoints_t ep;
    ep.bind_addr = "127.0.0.1";
    kivo_socket_ports_set_for_test(ep);
    product_host_list_reset();
  }
  void TearDown() override {
    kivo_subdev_tcp_server_stop_for_test();
    kivo_subdev_tcp_config_for_test(KIVO_SUBDEV_TCP_PORT);
    kivo_socket_ports_reset_for_test();
    product_host_list_reset();
  }
  void start() {
    kivo_subdev_tcp_config_for_test(0);
    ASSERT_EQ(kivo_subdev_tcp_server_init(), 0);
    ASSERT_TRUE(wait_until([] { return kivo_subdev_tcp_server_port() != 0; }));
    port_ = kivo_subdev_tcp_server_port();
  }
  // Connects and waits until the server holds the link; returns the server's
  // descriptor of the link (the newest one).
  int connect_link(kivo_fd_t* client, const char* from_ip = "127.0.0.1") {
    std::vector<int> before = kivo_subdev_tcp_fd_snapshot(subdev_tcp_link_list.load());
    *client = tcp_connect_from(from_ip, port_);
    EXPECT_TRUE(client->valid());
    int fd = -1;
    EXPECT_TRUE(wait_until([&] {
      for (int f : kivo_subdev_tcp_fd_snapshot(subdev_tcp_link_list.load()))
        if (std::find(before.begin(), before.end(), f) == before.end()) fd = f;
      return fd >= 0;
    }));
    return fd;
  }
  static void register_device(const char* mac, int fd, const sockaddr_in& peer) {
    kivo_subdev_list_t r = test_subdev_record(mac, DEV_TYPE_WIFI);
    r.dev_socket.fd = fd;
    r.dev_socket.ip_addr = peer;
    r.dev_socket.type = SOCKET_CONNECT_TYPE_TCP;
    ASSERT_NE(test_subdev_add(r), nullptr);
  }
  static int registry_fd(const char* mac) {
    auto g = product_registry_lock();
    kivo_subdev_list* e = product_get_subdev_form_host(mac);
    return e ? e->dev_socket.fd : -100;
  }
  static sockaddr_in local_addr(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return a;
  }
  int reply(const std::string& text, const char* mac) {
    std::string copy = text;
    std::string m = mac;
    dev_socket_t s{};
    s.type = SOCKET_CONNECT_TYPE_TCP;
    return socket_connect_write(copy.data(), copy.size(), &s, m.data());
  }

  unsigned short port_ = 0;
};

TEST_F(SubdevTcpServerTest, ObjectsFromAClientBecomeTcpRequestsOfItsLink) {
  RequestCapture cap;
  start();
  kivo_fd_t client;
  int fd = connect_link(&client);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(test_log().contains("client_fd inserted successfully"));
  std::string two = R"({"t":"hb"}{"t":"status"})";
  ASSERT_EQ(send(client.get(), two.data(), two.size(), 0), static_cast<ssize_t>(two.size()));
  ASSERT_TRUE(wait_until([&] { return cap.count() == 2; }));
  auto items = cap.items();
  EXPECT_EQ(items[0].data, R"({"t":"hb"})");
  EXPECT_EQ(items[1].data, R"({"t":"status"})");
  for (const auto& it : items) {
    EXPECT_EQ(it.sock.type, SOCKET_CONNECT_TYPE_TCP);
    EXPECT_EQ(it.sock.fd, fd);
    EXPECT_EQ(it.sock.ip_addr.sin_port, local_addr(client.get()).sin_port);
  }
}

TEST_F(SubdevTcpServerTest, ReplyGoesToTheDeviceLinkFollowedByALineEnd) {
  start();
  kivo_fd_t client;
  int fd = connect_link(&client);
  ASSERT_GE(fd, 0);
  register_device(kDevMac, fd, local_addr(client.get()));
  ASSERT_EQ(reply(R"({"t":"pack","i":0})", kDevMac), 0);
  EXPECT_EQ(read_for(client.get(), 20), "{\"t\":\"pack\",\"i\":0}\n");
  EXPECT_EQ(read_for(client.get(), 1, 100), "");
}

TEST_F(SubdevTcpServerTest, PeerCloseRemovesTheLinkAndClearsTheRegistry) {
  start();
  kivo_fd_t client;
  int fd = connect_link(&client);
  ASSERT_GE(fd, 0);
  register_device(kDevMac, fd, local_addr(client.get()));
  client.reset();
  ASSERT_TRUE(wait_until([] { return links() == 0; }));
  EXPECT_EQ(registry_fd(kDevMac), -1);
  EXPECT_TRUE(test_log().contains("device NULL tcp disconnect"));
  EXPECT_EQ(subdev_tcp_link_list.load()->max_fd, -1);

  // The device comes back on a new link.
  kivo_fd_t again;
  int fd2 = connect_link(&again);
  EXPECT_GE(fd2, 0);
  EXPECT_EQ(links(), 1);
}

TEST_F(SubdevTcpServerTest, ReplyForAClosedLinkNeverReachesTheNextConnection) {
  start();
  kivo_fd_t first;
  int fd = connect_link(&first);
  ASSERT_GE(fd, 0);
  const sockaddr_in first_peer = local_addr(first.get());
  register_device(kDevMac, fd, first_peer);
  first.reset();
  ASSERT_TRUE(wait_until([] { return links() == 0; }));

  // A request of the first link still in the queue stores the old number
  // again; a stranger connects and gets the same number.
  register_device(kDevMac, fd, first_peer);
  kivo_fd_t stranger;
  int fd2 = connect_link(&stranger);
  ASSERT_EQ(fd2, fd) << "the new link did not reuse the number; the case is not exercised";
  EXPECT_EQ(reply("secret", kDevMac), -1);
  EXPECT_TRUE(test_log().contains("fd is wrong"));
  EXPECT_EQ(read_for(stranger.get(), 1, 200), "");
}

TEST_F(SubdevTcpServerTest, ConnectionsBeyondTheCapAreClosedAndEverythingIsReleased) {
  static_assert(KIVO_SUBDEV_TCP_MAX_LINKS_PER_PEER == 16, "the clients below are spread over peers of 16");
  constexpr int kClients = 300;
  start();
  const int fds_before = open_fd_count();  // with the listening socket
  // Connections go out in bursts of 16 (well within the listen backlog), each
  // burst once the server has taken the previous one.
  constexpr int kBurst = 16;
  const int extra = kClients - KIVO_SUBDEV_TCP_MAX_LINKS;
  auto taken = [] { return links() + count_lines_containing("links are open already"); };
  std::vector<kivo_fd_t> clients;
  int most = 0;
  while (static_cast<int>(clients.size()) < kClients) {
    for (int i = 0; i < kBurst && static_cast<int>(clients.size()) < kClients; ++i) {
      // Sixteen clients per peer address, so the per-peer cap is not reached.
      const std::string from = "127.0.1." + std::to_string(1 + clients.size() / KIVO_SUBDEV_TCP_MAX_LINKS_PER_PEER);
      kivo_fd_t c = tcp_connect_from(from.c_str(), port_);
      ASSERT_TRUE(c.valid());
      clients.push_back(std::move(c));
    }
    ASSERT_TRUE(wait_until([&] {
      most = std::max(most, links());
      return taken() == static_cast<int>(clients.size());
    })) << "links " << links() << ", refused " << count_lines_containing("links are open already");
  }
  EXPECT_EQ(links(), KIVO_SUBDEV_TCP_MAX_LINKS);
  EXPECT_EQ(count_lines_containing("links are open already"), extra);
  EXPECT_EQ(most, KIVO_SUBDEV_TCP_MAX_LINKS);
  EXPECT_EQ(count_lines_containing("client_fd inserted failed"), extra);

  // Exactly the connections beyond the cap see the server close them.
  auto closed_by_server = [&] {
    int n = 0;
    for (auto& c : clients) {
      char b;
      ssize_t r = recv(c.get(), &b, 1, MSG_DONTWAIT | MSG_PEEK);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++n;
    }
    return n;
  };
  EXPECT_TRUE(wait_until([&] { return closed_by_server() == extra; }));

  // The links still work after the burst.
  RequestCapture cap;
  for (auto& c : clients) {
    char b;
    if (recv(c.get(), &b, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      ASSERT_EQ(send(c.get(), "{\"t\":\"hb\"}", 10, MSG_NOSIGNAL), 10);
      break;
    }
  }
  EXPECT_TRUE(wait_until([&] { return cap.count() == 1; }));

  clients.clear();
  EXPECT_TRUE(wait_until([] { return links() == 0; }, std::chrono::seconds(30)));
  kivo_subdev_tcp_server_stop_for_test();
  // Every link descriptor is released (and the listening socket with the stop).
  EXPECT_TRUE(wait_until([&] { return open_fd_count() == fds_before - 1; }));
}

// One peer address holds at most 16 links; further connections from it are
// closed at once, while another peer still gets a link.
TEST_F(SubdevTcpServerTest, OnePeerCannotTakeMoreThanItsShareOfLinks) {
  start();
  std::vector<kivo_fd_t> clients;
  for (int i = 0; i < KIVO_SUBDEV_TCP_MAX_LINKS_PER_PEER + 4; ++i) {
    clients.push_back(tcp_connect_from("127.0.0.5", port_));
    ASSERT_TRUE(clients.back().valid());
  }
  const char* refused = "links from 127.0.0.5 are open already";
  ASSERT_TRUE(wait_until([&] { return links() + count_lines_containing(refused) == static_cast<int>(clients.size()); }))
      << "links " << links();
  EXPECT_EQ(links(), KIVO_SUBDEV_TCP_MAX_LINKS_PER_PEER);
  EXPECT_EQ(count_lines_containing(refused), 4);
  int closed = 0;
  EXPECT_TRUE(wait_until([&] {
    closed = 0;
    for (auto& c : clients) closed += peer_closed(c.get(), 0) ? 1 : 0;
    return closed == 4;
  })) << closed;

  kivo_fd_t other;
  EXPECT_GE(connect_link(&other, "127.0.0.6"), 0);
  EXPECT_EQ(links(), KIVO_SUBDEV_TCP_MAX_LINKS_PER_PEER + 1);
}

// A link that sends no complete object for two minutes is closed; a device
// whose heartbeats keep coming keeps its link, and stray bytes without a
// complete object do not count.
TEST_F(SubdevTcpServerTest, IdleLinksAreClosedAndHeartbeatsKeepALink) {
  RequestCapture cap;
  kivo_clock_use_fake(1700000000);
  start();
  kivo_fd_t silent, device, stray;
  ASSERT_GE(connect_link(&silent), 0);
  ASSERT_GE(connect_link(&device), 0);
  ASSERT_GE(connect_link(&stray), 0);
  auto heartbeat = [&](size_t n) {
    ASSERT_EQ(send(device.get(), "{\"t\":\"hb\"}", 10, MSG_NOSIGNAL), 10);
    ASSERT_TRUE(wait_until([&] { return cap.count() == n; }));
  };
  ASSERT_EQ(send(stray.get(), "xx{\"t\":", 7, MSG_NOSIGNAL), 7);
  kivo_clock_advance_ms(100000);
  heartbeat(1);
  ASSERT_EQ(send(stray.get(), "\"hb\"", 4, MSG_NOSIGNAL), 4);  // still no complete object
  kivo_clock_advance_ms(KIVO_SUBDEV_TCP_IDLE_MS - 100000);
  EXPECT_TRUE(peer_closed(silent.get())) << "an idle link was kept";
  EXPECT_TRUE(peer_closed(stray.get())) << "bytes without an object kept the link";
  ASSERT_TRUE(wait_until([] { return links() == 1; }));
  EXPECT_FALSE(peer_closed(device.get(), 0)) << "a device with heartbeats lost its link";
  EXPECT_EQ(count_lines_containing("sent no complete object for 120 s, closed"), 2);

  heartbeat(2);
  kivo_clock_advance_ms(KIVO_SUBDEV_TCP_IDLE_MS - 1);
  // A short quiet window: the server reads the clock between short polls of
  // its links, not in a wait on the clock, so there is no waiter to wait for.
  EXPECT_FALSE(wait_until([] { return links() == 0; }, std::chrono::milliseconds(200)));
  kivo_clock_advance_ms(1);
  EXPECT_TRUE(peer_closed(device.get()));
  EXPECT_TRUE(wait_until([] { return links() == 0; }));
}

// A burst of connections from several peers does not hold back the first
// packet of a device that connects behind it.
TEST_F(SubdevTcpServerTest, ABurstOfConnectionsDoesNotDelayADevice) {
  RequestCapture cap;
  start();
  std::vector<kivo_fd_t> burst;
  for (int i = 0; i < 40; ++i) {
    const std::string from = "127.0.2." + std::to_string(1 + i / 10);
    burst.push_back(tcp_connect_from(from.c_str(), port_));
    ASSERT_TRUE(burst.back().valid());
  }
  const auto t0 = std::chrono::steady_clock::now();
  kivo_fd_t device = tcp_connect_from("127.0.3.1", port_);
  ASSERT_TRUE(device.valid());
  ASSERT_EQ(send(device.get(), "{\"t\":\"hb\"}", 10, MSG_NOSIGNAL), 10);
  ASSERT_TRUE(wait_until([&] { return cap.count() == 1; }, std::chrono::seconds(60)));
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_LT(waited.count(), 2000) << "the device waited " << waited.count() << " ms behind the burst";
  EXPECT_EQ(links(), 41);
}

TEST_F(SubdevTcpServerTest, SixtyFailedStartsRebootTheHost) {
  unsigned short busy = 0;
  kivo_fd_t holder = tcp_listener_on_loopback(&busy);
  ASSERT_TRUE(holder.valid());
  kivo_clock_use_fake(1700000000);
  kivo_subdev_tcp_config_for_test(busy);
  ASSERT_EQ(kivo_subdev_tcp_server_init(), 0);
  {
    ClockPump pump(1000);
    ASSERT_TRUE(wait_until([] { return test_runner().find("^reboot$") >= 0; }, std::chrono::seconds(30)));
  }
  EXPECT_EQ(count_lines_containing("kivo_socket_tcp_server_create return fail!!!"), KIVO_SUBDEV_TCP_CREATE_RETRIES);
  EXPECT_EQ(count_lines_containing("kivo_socket_tcp_server_create fail and retry more than 60 times!!!"), 1);
  int sync_at = test_runner().find("^sync$");
  ASSERT_GE(sync_at, 0);
  EXPECT_LT(sync_at, test_runner().find("^reboot$"));
  EXPECT_EQ(kivo_subdev_tcp_server_port(), 0);
}

}  // namespace
