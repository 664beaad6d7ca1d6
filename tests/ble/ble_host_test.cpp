// The host's run loop against a scripted controller on a Unix socket, for
// what the emulator cannot do: answers that refuse the informational reads,
// a hardware error in the middle of a connection, malformed events, ACL
// packets held back until the controller returns its buffers, and a
// controller that goes away.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ble/ble_gatt_db.h"
#include "ble/ble_h4.h"
#include "ble/ble_host.h"
#include "runtime/kivo_fd.h"
#include "support/recording_runner.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Packet {
  uint8_t type = 0;
  Bytes bytes;  // after the type byte
  uint16_t opcode() const { return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)); }
};

// The controller's end of the line: reads whole H4 packets, sends events.
class Controller {
 public:
  explicit Controller(const std::string& path) {
    listen_.reset(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    ::unlink(path.c_str());
    EXPECT_EQ(::bind(listen_.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(::listen(listen_.get(), 1), 0);
  }
  bool accept() {
    pollfd p{listen_.get(), POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    line_.reset(::accept(listen_.get(), nullptr, nullptr));
    return line_.valid();
  }
  // The next packet from the host (5 s at most): commands and ACL data,
  // the two kinds a host sends.
  bool next(Packet* out) {
    for (;;) {
      if (!buf_.empty()) {
        const size_t head = buf_[0] == BLE_H4_COMMAND ? 3 : buf_[0] == BLE_H4_ACL ? 4 : 0;
        EXPECT_NE(head, 0u) << "type byte " << int(buf_[0]);
        if (head == 0) return false;
        if (buf_.size() >= 1 + head) {
          const size_t len = head == 3 ? buf_[3] : static_cast<size_t>(buf_[3] | (buf_[4] << 8));
          if (buf_.size() >= 1 + head + len) {
            out->type = buf_[0];
            out->bytes.assign(buf_.begin() + 1, buf_.begin() + static_cast<long>(1 + head + len));
            buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(1 + head + len));
            return true;
          }
        }
      }
      pollfd p{line_.get(), POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) return false;
      uint8_t b[512];
      const ssize_t n = ::read(line_.get(), b, sizeof(b));
      if (n <= 0) return false;
      buf_.insert(buf_.end(), b, b + n);
    }
  }
  // The controller goes away (its end of the line closes).
  void hang_up() {
    line_.reset();
    buf_.clear();
  }
  bool expect_command(uint16_t opcode) {
    Packet p;
    if (!next(&p) || p.type != BLE_H4_COMMAND) return false;
    EXPECT_EQ(p.opcode(), opcode);
    return p.opcode() == opcode;
  }
  void event(uint8_t code, const Bytes& params) {
    Bytes b = {BLE_H4_EVENT, code, static_cast<uint8_t>(params.size())};
    b.insert(b.end(), params.begin(), params.end());
    ASSERT_EQ(::write(line_.get(), b.data(), b.size()), static_cast<ssize_t>(b.size()));
  }
  void complete(uint16_t opcode, const Bytes& ret) {
    Bytes p = {1, static_cast<uint8_t>(opcode & 0xFF), static_cast<uint8_t>(opcode >> 8)};
    p.insert(p.end(), ret.begin(), ret.end());
    event(0x0E, p);
  }
  void unknown(uint16_t opcode) { event(0x0F, {0x01, 1, static_cast<uint8_t>(opcode & 0xFF), static_cast<uint8_t>(opcode >> 8)}); }
  void acl(uint16_t handle, const Bytes& l2cap_payload, uint16_t cid = 4) {
    Bytes frame = {static_cast<uint8_t>(l2cap_payload.size()), 0, static_cast<uint8_t>(cid), 0};
    frame.insert(frame.end(), l2cap_payload.begin(), l2cap_payload.end());
    Bytes b;
    ASSERT_EQ(ble_h4_acl(handle, 2, frame.data(), frame.size(), &b), 0);
    ASSERT_EQ(::write(line_.get(), b.data(), b.size()), static_cast<ssize_t>(b.size()));
  }

  // Answers the whole bring-up: the three informational reads and the vendor
  // command are unknown; the LE buffers are `count` of 27 bytes.
  bool bring_up(uint8_t count) {
    if (!expect_command(0x0C03)) return false;
    complete(0x0C03, {0});
    if (!expect_command(0x0C01)) return false;
    complete(0x0C01, {0});
    if (!expect_command(0x2001)) return false;
    complete(0x2001, {0});
    if (!expect_command(0x1009)) return false;
    complete(0x1009, {0, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01});
    for (uint16_t op : {0x1001, 0x0C14, 0xFC09}) {
      if (!expect_command(op)) return false;
      unknown(op);
    }
    if (!expect_command(0x2002)) return false;
    complete(0x2002, {0, 27, 0, count});
    return true;
  }
  void connection(uint16_t handle) {
    event(0x3E, {0x01, 0x00, static_cast<uint8_t>(handle & 0xFF), static_cast<uint8_t>(handle >> 8), 0x01, 0x00, 1, 2,
                 3, 4, 5, 6, 0x18, 0, 0, 0, 0xF4, 0x01, 0x00});
  }

 private:
  kivo_fd_t listen_, line_;
  Bytes buf_;
};

struct Seen {
  std::mutex m;
  std::condition_variable cv;
  int ready = 0, connected = 0, disconnected = 0;
  template <class P>
  bool wait(P pred) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(5), pred);
  }
  ble_host_callbacks_t callbacks() {
    ble_host_callbacks_t cb;
    cb.ready = [this] { bump(&ready); };
    cb.connected = [this](uint16_t) { bump(&connected); };
    cb.disconnected = [this](uint16_t, uint8_t) { bump(&disconnected); };
    return cb;
  }
  void bump(int* n) {
    {
      std::lock_guard<std::mutex> l(m);
      ++*n;
    }
    cv.notify_all();
  }
};

class BleHost : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = test_board_root() + "/hci.sock";
    ctl_ = std::make_unique<Controller>(path_);
    ASSERT_EQ(ble_host_start(path_.c_str(), seen_.callbacks()), 0);
    ASSERT_TRUE(ctl_->accept());
  }
  void TearDown() override { ble_host_stop(); }
  std::string path_;
  std::unique_ptr<Controller> ctl_;
  Seen seen_;
};

TEST_F(BleHost, BringUpSurvivesUnknownReadsAndRestartsAfterAHardwareError) {
  uint8_t addr[6];
  EXPECT_FALSE(ble_host_address(addr));
  ASSERT_TRUE(ctl_->bring_up(2));
  ASSERT_TRUE(seen_.wait([this] { return seen_.ready == 1; }));
  ASSERT_TRUE(ble_host_address(addr));
  EXPECT_EQ(Bytes(addr, addr + 6), (Bytes{1, 2, 3, 4, 5, 6}));

  ctl_->event(0x0E, {1, 0x03});  // a Command Complete too short to hold an opcode: ignored
  ctl_->connection(0x0040);
  ASSERT_TRUE(seen_.wait([this] { return seen_.connected == 1; }));
  EXPECT_EQ(ble_host_mtu(), 23);

  // A hardware error: the link is gone, the controller is brought up again.
  ctl_->event(0x10, {0x01});
  ASSERT_TRUE(seen_.wait([this] { return seen_.disconnected == 1; }));
  ASSERT_TRUE(ctl_->bring_up(2));
  ASSERT_TRUE(seen_.wait([this] { return seen_.ready == 2; }));
  EXPECT_EQ(ble_host_disconnect(), -1);
}

TEST_F(BleHost, LineReopenedAndControllerBroughtUpAgainAfterItWentAway) {
  ASSERT_TRUE(ctl_->bring_up(2));
  ASSERT_TRUE(seen_.wait([this] { return seen_.ready == 1; }));
  ctl_->connection(0x0040);
  ASSERT_TRUE(seen_.wait([this] { return seen_.connected == 1; }));
  ctl_->hang_up();
  ASSERT_TRUE(seen_.wait([this] { return seen_.disconnected == 1; }));
  EXPECT_EQ(ble_host_mtu(), 23);
  // The host connects again (after BLE_HOST_REOPEN_MS) and starts over.
  ASSERT_TRUE(ctl_->accept());
  ASSERT_TRUE(ctl_->bring_up(2));
  ASSERT_TRUE(seen_.wait([this] { return seen_.ready == 2; }));
}

TEST_F(BleHost, AclPacketsWaitForTheControllersBuffers) {
  ASSERT_TRUE(ctl_->bring_up(1));
  ASSERT_TRUE(seen_.wait([this] { return seen_.ready == 1; }));
  ctl_->connection(0x0040);
  ASSERT_TRUE(seen_.wait([this] { return seen_.connected == 1; }));
  // The phone subscribes; the Write Response takes the only buffer.
  ctl_->acl(0x0041, {0x12, 0x0C, 0x00, 0x01, 0x00});  // another handle: ignored
  ctl_->acl(0x0040, {0x12, 0x0C, 0x00, 0x01, 0x00});
  Packet p;
  ASSERT_TRUE(ctl_->next(&p));
  ASSERT_EQ(p.type, BLE_H4_ACL);
  EXPECT_EQ(Bytes(p.bytes.begin() + 4, p.bytes.end()), (Bytes{1, 0, 4, 0, 0x13}));

  const uint8_t a[] = "first", b[] = "second";
  ASSERT_EQ(ble_host_notify(a, 5), 0);
  ASSERT_EQ(ble_host_notify(b, 6), 0);
  // A command after the notifications shows they were handled: no ACL
  // packet went out before it, as no buffer was free.
  const uint8_t adv[3] = {2, 1, 6};
  ASSERT_EQ(ble_host_adv_start(adv, 3, nullptr, 0, true), 0);
  ASSERT_TRUE(ctl_->next(&p));
  ASSERT_EQ(p.type, BLE_H4_COMMAND) << "an ACL packet went out without a free buffer";
  EXPECT_EQ(p.opcode(), 0x2006);
  ctl_->complete(0x2006, {0});

  // Each Number Of Completed Packets lets one notification out, in order.
  auto completed = [this] { ctl_->event(0x13, {1, 0x40, 0x00, 1, 0}); };
  for (const std::string want : {"first", "second"}) {
    completed();
    bool found = false;
    while (!found) {
      ASSERT_TRUE(ctl_->next(&p));
      if (p.type == BLE_H4_COMMAND) {  // the rest of the advertising set-up
        ctl_->complete(p.opcode(), {0});
        continue;
      }
      ASSERT_GE(p.bytes.size(), 11u);
      EXPECT_EQ(std::string(p.bytes.begin() + 11, p.bytes.end()), want);
      EXPECT_EQ(p.bytes[8], 0x1B);  // Handle Value Notification of FD04
      EXPECT_EQ(p.bytes[9], BLE_HANDLE_FD04);
      found = true;
    }
  }
}

}  // namespace
