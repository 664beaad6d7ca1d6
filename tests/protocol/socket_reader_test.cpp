// The socket reader: datagrams and stream lines become pipeline requests;
// a failed wait is recorded at most once a minute per cause.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "platform/kivo_paths.h"
#include "protocol/pipeline/kivo_pipeline.h"
#include "protocol/sockets/kivo_socket.h"
#include "runtime/kivo_clock.h"
#include "socket_test_util.h"
#include "support/fake_clock.h"
#include "support/recording_runner.h"
#include "support/test_env.h"

namespace {

class SocketReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kivo_socket_endpoints_t ep;
    ep.udp_recv_port = 0;
    ep.udp_send_port = 0;
    ep.bind_addr = "127.0.0.1";
    ep.broadcast_addr = "127.0.0.1";
    kivo_socket_ports_set_for_test(ep);
    ASSERT_EQ(socket_connect_start(nullptr, 0), 0);
    recv_port_ = kivo_socket_udp_recv_port();
    ASSERT_NE(recv_port_, 0);
    client_ = udp_on_loopback(&client_port_);
    ASSERT_TRUE(client_.valid());
  }
  void TearDown() override {
    kivo_socket_handle_stop_for_test();
    socket_connect_stop();
    kivo_socket_ports_reset_for_test();
  }

  void send_datagram(const std::string& text) {
    sockaddr_in to = loopback(recv_port_);
    ASSERT_EQ(sendto(client_.get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(text.size()));
  }

  // One read with a request record of `cap` bytes; the text is returned.
  struct Read {
    int rc = -9;
    std::string text;
    uint32_t size = 0;
    dev_socket_t sock{};
  };
  // Reads on a helper thread so a read that would block fails the test
  // instead of hanging it (a datagram is then sent to release it).
  Read read_one(size_t cap = KIVO_SOCKET_RECV_BUF_SIZE) {
    auto fut = std::async(std::launch::async, [cap] {
      std::vector<char> buf(cap, 'Z');
      dev_socket_t sock{};
      request_type_t req{};
      req.data = buf.data();
      req.size = static_cast<uint32_t>(cap);
      req.sockinfo = &sock;
      Read r;
      r.rc = socket_connect_read(&req);
      r.size = req.size;
      r.sock = sock;
      if (r.rc == 0) {
        EXPECT_EQ(buf[req.size], '\0') << "text not terminated";
        r.text.assign(buf.data(), req.size);
      }
      return r;
    });
    if (fut.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
      ADD_FAILURE() << "read blocked";
      send_datagram("release");
    }
    return fut.get();
  }

  unsigned short recv_port_ = 0;
  unsigned short client_port_ = 0;
  kivo_fd_t client_;
};

TEST_F(SocketReaderTest, DatagramsBecomeUdpRequestsWithTheSenderAddressInOrder) {
  RequestCapture cap;
  ASSERT_EQ(kivo_socket_handle(), 0);
  send_datagram(R"({"t":"pack","i":1})");
  send_datagram(R"({"t":"hb"})");
  ASSERT_TRUE(wait_until([&] { return cap.count() == 2; }));
  auto items = cap.items();
  EXPECT_EQ(items[0].data, R"({"t":"pack","i":1})");
  EXPECT_EQ(items[1].data, R"({"t":"hb"})");
  for (const auto& it : items) {
    EXPECT_EQ(it.data_type, DATA_TYPE_NEED_PARSE);
    EXPECT_EQ(it.sock.type, SOCKET_CONNECT_TYPE_UDP);
    EXPECT_EQ(ntohs(it.sock.ip_addr.sin_port), client_port_);
    EXPECT_EQ(it.sock.ip_addr.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(kivo_socket_local_port(it.sock.fd), recv_port_);
    EXPECT_EQ(it.ctx_kind, REQUEST_CTX_NONE);
  }
}

TEST_F(SocketReaderTest, RefusedRequestIsLoggedAndTheReaderGoesOn) {
  RequestCapture cap;
  cap.refuse(true);
  ASSERT_EQ(kivo_socket_handle(), 0);
  send_datagram(R"({"t":"a"})");
  ASSERT_TRUE(wait_until([] { return test_log().contains("kivo_request_queue_send is fail!"); }));
  cap.refuse(false);
  send_datagram(R"({"t":"b"})");
  ASSERT_TRUE(wait_until([&] { return cap.count() == 1; }));
  EXPECT_EQ(cap.items()[0].data, R"({"t":"b"})");
}

// Junk costs the reader no pause: 60 datagrams that are not one complete
// JSON object (or are over the size limit) are dropped while the clock stands
// still, and the device's packet behind them is handed on at once. Only a
// packet handed to the pipeline is followed by the 50 ms pause.
TEST_F(SocketReaderTest, JunkDatagramsAreDroppedWithoutThePause) {
  RequestCapture cap;
  kivo_clock_use_fake(1700000000);
  // The drop log's once-in-10-s limit outlives a test: each run of this test
  // in the process starts later on its fake clock than any before it, so
  // its first drop is logged.
  static int64_t runs = 0;
  kivo_clock_advance_ms(600000 * ++runs);
  ASSERT_EQ(kivo_socket_handle(), 0);
  const uint64_t dropped0 = kivo_socket_junk_dropped();
  const std::vector<std::string> junk = {"x", "{", "not json", R"({"t":"hb"}{"t":"hb"})", R"([{"t":"hb"}])",
                                         "{\"t\":\"" + std::string(6000, 'a') + "\"}"};
  // Few enough to fit the socket's receive buffer while nobody reads.
  for (int i = 0; i < 60; ++i) send_datagram(junk[static_cast<size_t>(i) % junk.size()]);
  send_datagram(R"({"t":"hb","n":1})");
  ASSERT_TRUE(wait_until([&] { return cap.count() >= 1; })) << "junk held the device's packet back";
  EXPECT_EQ(cap.texts(), std::vector<std::string>{R"({"t":"hb","n":1})"});
  EXPECT_EQ(kivo_socket_junk_dropped() - dropped0, 60u);
  EXPECT_TRUE(test_log().contains("not one complete JSON object"));

  // A packet handed on is followed by the pause: the next one waits for it.
  send_datagram(R"({"t":"hb","n":2})");
  ASSERT_TRUE(clock_waiters(1));
  EXPECT_EQ(cap.count(), 1u);
  kivo_clock_advance_ms(KIVO_SOCKET_READER_PACE_MS);
  EXPECT_TRUE(wait_until([&] { return cap.count() == 2; }));
  kivo_clock_use_real();  // releases the reader's pause for the stop
}

TEST_F(SocketReaderTest, OversizedDatagramIsCutToTheTextLimitAndTerminated) {
  send_datagram(std::string(6000, 'x'));
  Read r = read_one();
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.size, KIVO_SOCKET_TEXT_MAX);
  EXPECT_EQ(r.text, std::string(KIVO_SOCKET_TEXT_MAX, 'x'));

  // A smaller caller buffer bounds the datagram the same way.
  send_datagram("0123456789");
  r = read_one(5);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.text, "0123");
}

TEST_F(SocketReaderTest, InvalidRequestRecordIsRefused) {
  EXPECT_EQ(socket_connect_read(nullptr), -2);
  request_type_t req{};
  EXPECT_EQ(socket_connect_read(&req), -2);
  EXPECT_TRUE(test_log().contains("<KIVO_ERR_INVALID_ARG> !(request)"));
}

TEST_F(SocketReaderTest, UdpRequestReachesThePipelineQueue) {
  ASSERT_EQ(kivo_request_queue_create_for_test(), 0);
  send_datagram(R"({"t":"hb","v":7})");
  std::vector<char> buf(KIVO_SOCKET_RECV_BUF_SIZE);
  dev_socket_t sock{};
  request_type_t req{};
  req.data_type = DATA_TYPE_NEED_PARSE;
  req.data = buf.data();
  req.size = static_cast<uint32_t>(buf.size());
  req.sockinfo = &sock;
  ASSERT_EQ(socket_connect_read(&req), 0);
  ASSERT_EQ(kivo_socket_request_enqueue(&req), 0);  // no test sink: the real queue

  std::vector<char> out(KIVO_REQUEST_BUF_SIZE);
  dev_socket_t out_sock{};
  request_type_t got{};
  got.data = out.data();
  got.sockinfo = &out_sock;
  ASSERT_EQ(kivo_request_queue_recv(&got), 0);
  EXPECT_EQ(std::string(got.data, got.size), R"({"t":"hb","v":7})");
  EXPECT_EQ(got.data_type, DATA_TYPE_NEED_PARSE);
  EXPECT_EQ(out_sock.type, SOCKET_CONNECT_TYPE_UDP);
  EXPECT_EQ(ntohs(out_sock.ip_addr.sin_port), client_port_);
}

TEST_F(SocketReaderTest, StreamLinesAreDeliveredOneByOneAndPartialLinesWait) {
  unsigned short port = 0;
  kivo_fd_t listener = tcp_listener_on_loopback(&port);
  ASSERT_TRUE(listener.valid());
  ASSERT_EQ(socket_connect_start("127.0.0.1", port), 0);
  kivo_fd_t server(accept(listener.get(), nullptr, nullptr));
  ASSERT_TRUE(server.valid());
  auto push = [&](const std::string& s) {
    ASSERT_EQ(send(server.get(), s.data(), s.size(), 0), static_cast<ssize_t>(s.size()));
  };

  // Two lines in one segment: two packets on two consecutive reads; the
  // second read takes the buffered line without waiting.
  push("{\"a\":1}\n{\"b\":2}\n");
  Read r1 = read_one();
  ASSERT_EQ(r1.rc, 0);
  EXPECT_EQ(r1.text, R"({"a":1})");
  EXPECT_EQ(r1.sock.type, SOCKET_CONNECT_TYPE_TCP);
  EXPECT_GT(r1.sock.fd, 0);
  Read r2 = read_one();
  ASSERT_EQ(r2.rc, 0);
  EXPECT_EQ(r2.text, R"({"b":2})");

  // A line in two segments: an empty packet first, the whole line after.
  push("{\"c\":");
  Read r3 = read_one();
  ASSERT_EQ(r3.rc, 0);
  EXPECT_EQ(r3.size, 0u);
  push("3}\n");
  Read r4 = read_one();
  ASSERT_EQ(r4.rc, 0);
  EXPECT_EQ(r4.text, R"({"c":3})");

  // A full buffer without a line end is dropped with a warning, and the
  // stream goes on with the next line.
  push(std::string(KIVO_SOCKET_TCP_BUF_SIZE, 'q'));
  ASSERT_TRUE(wait_until([&] {
    Read r = read_one();
    return r.rc == 0 && test_log().contains("stream line longer than 1024 bytes, dropped");
  }));
  push("ok\n");
  Read r5 = read_one();
  ASSERT_EQ(r5.rc, 0);
  EXPECT_EQ(r5.text, "ok");

  // The peer closing the stream is a failed receive.
  server.reset();
  Read r6 = read_one();
  EXPECT_EQ(r6.rc, -1);
  EXPECT_TRUE(test_log().contains("recv faill, ret: 0"));
}

TEST_F(SocketReaderTest, FailedWaitIsRecordedOncePerMinutePerCause) {
  std::filesystem::create_directories(std::filesystem::path(kivo_path(KIVO_PATH_ERROR_LOG)).parent_path());
  std::filesystem::remove(kivo_path(KIVO_PATH_ERROR_LOG));
  kivo_clock_use_fake(1700000000);
  // Well past any failure an earlier test recorded on a fake clock.
  kivo_clock_advance_ms(600000);
  socket_connect_stop();  // no receive socket left: every wait fails at once

  auto records = [] {
    std::string t = read_file_text(kivo_path(KIVO_PATH_ERROR_LOG));
    int n = 0;
    for (size_t p = t.find("Error type: "); p != std::string::npos; p = t.find("Error type: ", p + 1)) ++n;
    return n;
  };
  auto saves = [] {
    int n = 0;
    for (const auto& c : test_runner().commands())
      if (c.find("cp /proc/") == 0) ++n;
    return n;
  };

  request_type_t req{};
  std::vector<char> buf(64);
  dev_socket_t sock{};
  req.data = buf.data();
  req.size = 64;
  req.sockinfo = &sock;
  EXPECT_EQ(socket_connect_read(&req), -1);
  EXPECT_EQ(records(), 1);
  EXPECT_TRUE(read_file_text(kivo_path(KIVO_PATH_ERROR_LOG)).find("Error type: Bad file descriptor , code:9") !=
              std::string::npos);
  EXPECT_EQ(saves(), 3);
  EXPECT_TRUE(test_log().contains("socket select, err_str: 9"));

  req.size = 64;
  EXPECT_EQ(socket_connect_read(&req), -1);
  kivo_clock_advance_ms(59000);
  req.size = 64;
  EXPECT_EQ(socket_connect_read(&req), -1);
  EXPECT_EQ(records(), 1);
  EXPECT_EQ(saves(), 3);

  kivo_clock_advance_ms(1000);
  req.size = 64;
  EXPECT_EQ(socket_connect_read(&req), -1);
  EXPECT_EQ(records(), 2);
  EXPECT_EQ(saves(), 6);
}

TEST_F(SocketReaderTest, ReaderPausesAfterAFailureInsteadOfSpinning) {
  kivo_clock_use_fake(1700000000);
  socket_connect_stop();
  ASSERT_EQ(kivo_socket_handle(), 0);
  ASSERT_TRUE(wait_until([] { return count_lines_containing("socket_connect_read is failed!") >= 1; }));
  // Without clock time passing the reader stays in its pause.
  ASSERT_TRUE(clock_waiters(1));
  EXPECT_EQ(count_lines_containing("socket_connect_read is failed!"), 1);
  kivo_clock_advance_ms(1000);
  EXPECT_TRUE(wait_until([] { return count_lines_containing("socket_connect_read is failed!") >= 2; }));
  // Stop while the reader sleeps on the fake clock: release it.
  ClockPump release(1000);
  kivo_socket_handle_stop_for_test();
}

}  // namespace
