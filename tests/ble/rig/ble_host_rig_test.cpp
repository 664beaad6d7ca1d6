// The host's LE stack against emulated controllers: ble_host on one, the
// phone simulator's central on another. Runs inside the box, where
// tools/boardbox/bt started the emulator; BLE_RIG_SOCKET names its socket.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ble/ble_adv.h"
#include "ble/ble_gatt_db.h"
#include "ble/ble_host.h"
#include "blephone_central.h"
#include "blephone_dialogue.h"
#include "support/test_env.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// What the in-test service saw on the Bluetooth thread.
struct service_t {
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  int connections = 0, disconnections = 0;
  std::vector<std::pair<uint16_t, Bytes>> writes;
  std::string hid = "HID-0123456789-abcdefghijklmnopqrstuvwxyz-ABCDEFGHIJKLMNOPQRSTUVWXYZ";

  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, 10s, pred);
  }
  ble_host_callbacks_t callbacks() {
    ble_host_callbacks_t cb;
    cb.ready = [this] { note([this] { ready = true; }); };
    cb.connected = [this](uint16_t) { note([this] { ++connections; }); };
    cb.disconnected = [this](uint16_t, uint8_t) { note([this] { ++disconnections; }); };
    cb.write = [this](uint16_t handle, const uint8_t* data, size_t len) -> uint8_t {
      note([&] { writes.emplace_back(handle, Bytes(data, data + len)); });
      return 0;
    };
    cb.read = [this](uint16_t handle, Bytes* value) {
      std::lock_guard<std::mutex> lock(m);
      if (handle == BLE_HANDLE_FD06) value->assign(hid.begin(), hid.end());
    };
    return cb;
  }
  // The writes seen so far (a copy: the Bluetooth thread adds to them).
  std::vector<std::pair<uint16_t, Bytes>> writes_seen() {
    std::lock_guard<std::mutex> lock(m);
    return writes;
  }
  template <class F>
  void note(F f) {
    {
      std::lock_guard<std::mutex> lock(m);
      f();
    }
    cv.notify_all();
  }
};

std::string mac_text(const uint8_t mac[6]) {
  char s[13];
  std::snprintf(s, sizeof(s), "%02x%02x%02x%02x%02x%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return s;
}

class BleHostRig : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* s = std::getenv("BLE_RIG_SOCKET");
    if (s == nullptr) GTEST_SKIP() << "runs in the box beside the controller emulator (BLE_RIG_SOCKET)";
    socket_ = s;
    ASSERT_EQ(ble_host_start(socket_.c_str(), svc_.callbacks()), 0);
    ASSERT_TRUE(svc_.wait([this] { return svc_.ready; })) << "controller not brought up";
    ASSERT_TRUE(ble_host_address(mac_));
    advertise();
    ASSERT_TRUE(phone_.open(socket_)) << phone_.error();
  }
  void TearDown() override {
    ble_host_stop();
    if (HasFailure()) std::printf("--- the host's log\n%s", test_log().text().c_str());
  }

  void advertise(bool test_mode = false) {
    uint8_t adv[BLE_ADV_DATA_LEN], rsp[BLE_SCAN_RSP_LEN];
    ASSERT_EQ(ble_adv_data_build(mac_, adv), 0);
    ASSERT_EQ(ble_scan_rsp_build(mac_text(mac_).c_str(), test_mode, rsp), 0);
    ASSERT_EQ(ble_host_adv_start(adv, sizeof(adv), rsp, sizeof(rsp), true), 0);
  }

  void find_and_connect(bool test_mode = false) {
    std::string mac, name, why;
    ASSERT_TRUE(phone_.scan(
        [&](const blephone_adv_t& a) { return blephone_check_adv(a, test_mode, &mac, &name, &why); }, 10000, &found_))
        << phone_.error() << " " << why;
    EXPECT_EQ(mac, mac_text(mac_));
    ASSERT_TRUE(phone_.connect(found_)) << phone_.error();
    ASSERT_TRUE(svc_.wait([this] { return svc_.connections == 1; }));
  }

  std::string socket_;
  service_t svc_;
  uint8_t mac_[6] = {};
  blephone_central_t phone_;
  blephone_adv_t found_;
};

TEST_F(BleHostRig, PhoneFindsConnectsDiscoversReadsAndIsNotified) {
  find_and_connect();

  // Before the MTU exchange: the 68-byte hid needs Read Blob at MTU 23.
  Bytes hid;
  ASSERT_TRUE(phone_.read(BLE_HANDLE_FD06, &hid)) << phone_.error();
  EXPECT_EQ(std::string(hid.begin(), hid.end()), svc_.hid);
  Bytes fd05;
  ASSERT_TRUE(phone_.read(BLE_HANDLE_FD05, &fd05)) << phone_.error();
  EXPECT_TRUE(fd05.empty());

  uint16_t mtu = 0;
  ASSERT_TRUE(phone_.exchange_mtu(185, &mtu));
  EXPECT_EQ(mtu, 185);
  EXPECT_EQ(ble_host_mtu(), 185);

  std::string report, why;
  ASSERT_TRUE(blephone_discover(&phone_, &report, &why)) << why << "\n" << report;

  // Notifications are refused until the phone subscribes, and beyond MTU-3.
  const Bytes value(182, 'n');
  EXPECT_EQ(ble_host_notify(value.data(), value.size()), -1);
  ASSERT_TRUE(phone_.write(BLE_HANDLE_FD04_CCC, {0x01, 0x00})) << phone_.error();
  ASSERT_TRUE(svc_.wait([this] { return !svc_.writes.empty(); }));
  EXPECT_EQ(svc_.writes_seen()[0], (std::pair<uint16_t, Bytes>{BLE_HANDLE_FD04_CCC, {0x01, 0x00}}));
  EXPECT_EQ(ble_host_notify(value.data(), value.size() + 1), -1);
  ASSERT_EQ(ble_host_notify(value.data(), value.size()), 0);
  const std::string second = "{\"t\":\"second\"}";
  ASSERT_EQ(ble_host_notify(reinterpret_cast<const uint8_t*>(second.data()), second.size()), 0);
  uint16_t handle = 0;
  Bytes got;
  ASSERT_TRUE(phone_.next_notification(5000, &handle, &got));
  EXPECT_EQ(handle, BLE_HANDLE_FD04);
  EXPECT_EQ(got, value);  // 185 bytes over the controller's smaller ACL packets
  ASSERT_TRUE(phone_.next_notification(5000, &handle, &got));
  EXPECT_EQ(std::string(got.begin(), got.end()), second);  // in order

  // A write longer than the MTU arrives whole (Prepare/Execute Write).
  const std::string text(400, 'w');
  ASSERT_TRUE(phone_.write(BLE_HANDLE_FD03, Bytes(text.begin(), text.end()))) << phone_.error();
  ASSERT_TRUE(svc_.wait([this] { return svc_.writes.size() == 2; }));
  const auto writes = svc_.writes_seen();
  EXPECT_EQ(writes[1].first, BLE_HANDLE_FD03);
  EXPECT_EQ(std::string(writes[1].second.begin(), writes[1].second.end()), text);

  // The phone leaves: the service hears it, the MTU falls back, notifying fails.
  ASSERT_TRUE(phone_.disconnect()) << phone_.error();
  ASSERT_TRUE(svc_.wait([this] { return svc_.disconnections == 1; }));
  EXPECT_EQ(ble_host_mtu(), 23);
  EXPECT_EQ(ble_host_notify(value.data(), 10), -1);
}

TEST_F(BleHostRig, AttErrorsPairingRefusalAndTestModeNameOverTheLink) {
  advertise(true);  // replaces the normal advertising
  find_and_connect(true);
  struct case_t {
    Bytes pdu;
    Bytes rsp;
  } cases[] = {
      {{0x0A, 0x11, 0x00}, {0x01, 0x0A, 0x11, 0x00, 0x01}},              // read beyond the database: invalid handle
      {{0x0A, 0x09, 0x00}, {0x01, 0x0A, 0x09, 0x00, 0x02}},              // FD03 is write-only
      {{0x12, 0x10, 0x00, 0x41}, {0x01, 0x12, 0x10, 0x00, 0x03}},        // FD06 is read-only
      {{0x0C, 0x10, 0x00, 0x00, 0x01}, {0x01, 0x0C, 0x10, 0x00, 0x07}},  // offset past the hid
      {{0x20}, {0x01, 0x20, 0x00, 0x00, 0x06}},                          // unknown request
      {{0x0A, 0x10}, {0x01, 0x0A, 0x00, 0x00, 0x04}},                    // truncated read
  };
  for (const case_t& c : cases) {
    Bytes rsp;
    ASSERT_TRUE(phone_.request(c.pdu, &rsp)) << phone_.error();
    EXPECT_EQ(rsp, c.rsp) << "request 0x" << std::hex << int(c.pdu[0]);
  }
  // A phone that asks to pair is told at once that pairing is not supported;
  // an LE credit based connection request gets "PSM not supported".
  Bytes answer;
  ASSERT_TRUE(phone_.channel_request(0x0006, {0x01, 0x03, 0x00, 0x01, 0x10, 0x07, 0x07}, &answer)) << phone_.error();
  EXPECT_EQ(answer, (Bytes{0x05, 0x05}));
  ASSERT_TRUE(phone_.channel_request(0x0005, {0x14, 0x01, 0x0A, 0x00, 0x80, 0x00, 0x40, 0x00, 0x17, 0x00, 0x17, 0x00,
                                              0x01, 0x00},
                                     &answer))
      << phone_.error();
  ASSERT_EQ(answer.size(), 14u);
  EXPECT_EQ(answer[0], 0x15);
  EXPECT_EQ(answer[12], 0x02);

  // A Write Command is never answered; the next request still is.
  ASSERT_TRUE(phone_.write_command(BLE_HANDLE_FD03, {'x'}));
  Bytes hid;
  ASSERT_TRUE(phone_.read(BLE_HANDLE_FD06, &hid));
  EXPECT_EQ(std::string(hid.begin(), hid.end()), svc_.hid);
  ASSERT_TRUE(svc_.wait([this] { return !svc_.writes.empty(); }));
  EXPECT_EQ(svc_.writes_seen()[0], (std::pair<uint16_t, Bytes>{BLE_HANDLE_FD03, {'x'}}));
  // The host ends the link.
  ASSERT_EQ(ble_host_disconnect(), 0);
  ASSERT_TRUE(svc_.wait([this] { return svc_.disconnections == 1; }));
  EXPECT_EQ(ble_host_disconnect(), -1);  // nothing left to end
}

}  // namespace
