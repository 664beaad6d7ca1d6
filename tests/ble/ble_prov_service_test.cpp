// The provisioning service over a stand-in host stack: the phone's ATT
// requests go through the attribute server with the service's callbacks;
// the timers are driven tick by tick; requests land in a sink.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ble/ble_adv.h"
#include "ble/ble_att_server.h"
#include "ble/ble_gatt_db.h"
#include "ble/kivo_bt_data.h"
#include "ble/kivo_combo.h"
#include "model/identity/kivo_info.h"
#include "platform/kivo_paths.h"
#include "protocol/pipeline/kivo_request.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_timer.h"
#include "support/test_env.h"
#include "support/test_identity.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The key-store file name at the end of this file is built from these bytes in this order, with
// dashes.
const uint8_t k_ctrl_addr[6] = {0xC6, 0x05, 0x04, 0x03, 0x02, 0x01};  // display order

// Records what the service asks of the host. Every hook and every reader below takes `lock` before
// touching the fields.
struct FakeHost {
  std::mutex lock;
  ble_host_callbacks_t cb;
  std::vector<std::pair<Bytes, Bytes>> adv;  // advertising data, scan response
  int adv_stops = 0;
  std::vector<std::string> notified;
  // 103 leaves a usable notification payload of 100 bytes, since three bytes go to the ATT header.
  uint16_t att_mtu = 103;
};

// A copy of one request handed to the sink. `ctx` is copied into a string because the sink frees
// the original.
struct Request {
  std::string data;
  connect_type_t type;
  int fd;
  request_ctx_kind_t kind;
  std::string ctx;
};

class BleService : public ::testing::Test {
 protected:
  void SetUp() override {
    test_home_identity_setup("192.168.1.10");
    // The hid is stored once for the whole test program, not on every SetUp.
    static std::once_flag with_hid;
    std::call_once(with_hid, [] {
      kivo_dev_info_t rec;
      ASSERT_EQ(product_get_info(&rec), 0);
      snprintf(rec.hid, sizeof rec.hid, "%s", "481502093317+QMX27C6V1.100.img");
      ASSERT_EQ(product_set_info(&rec), 0);
    });
    kivo_timer_shutdown();
    // Timers are stopped and the clock is pinned, so time only moves through `ticks`.
    kivo_clock_use_fake(1700000000);
    kivo_combo_host_t h;
    // Captures the service's callbacks, which the tests later call to act as the controller side.
    h.start = [this](const char*, const ble_host_callbacks_t& cb) {
      std::lock_guard<std::mutex> g(host_.lock);
      host_.cb = cb;
      return 0;
    };
    h.stop = [] {};
    h.adv_start = [this](const uint8_t* a, size_t al, const uint8_t* s, size_t sl, bool) {
      std::lock_guard<std::mutex> g(host_.lock);
      host_.adv.emplace_back(Bytes(a, a + al), Bytes(s, s + sl));
      return 0;
    };
    h.adv_stop = [this] {
      std::lock_guard<std::mutex> g(host_.lock);
      ++host_.adv_stops;
      return 0;
    };
    h.notify = [this](const uint8_t* d, size_t n) {
      std::lock_guard<std::mutex> g(host_.lock);
      host_.notified.emplace_back(reinterpret_cast<const char*>(d), n);
      return 0;
    };
    h.mtu = [this] {
      std::lock_guard<std::mutex> g(host_.lock);
      return host_.att_mtu;
    };
    h.address = [](uint8_t out[6]) {
      std::memcpy(out, k_ctrl_addr, 6);
      return true;
    };
    // Both hooks must be installed before kivo_combo_server runs, since starting the service calls
    // `start`, which fills host_.cb.
    kivo_combo_host_set_for_test(h);
    kivo_combo_request_sink_set_for_test([this](request_type_t* r) {
      std::lock_guard<std::mutex> g(lock_);
      requests_.push_back({std::string(r->data, r->size), r->sockinfo->type, r->sockinfo->fd, r->ctx_kind,
                           r->ctx ? static_cast<const char*>(r->ctx) : ""});
      std::free(r->ctx);
      cv_.notify_all();
      return 0;
    });
    ASSERT_EQ(kivo_combo_server(), 0);
    ASSERT_TRUE(host_.cb.write);
    ASSERT_EQ(ble_gatt_db_build(&db_), 0);
    // ATT requests then run through the same attribute server and database a phone would reach,
    // with the service's read and write callbacks.
    server_.db = &db_;
    server_.read = host_.cb.read;
    server_.write = host_.cb.write;
  }
  // The service is stopped before its sink and host hooks are cleared.
  void TearDown() override {
    kivo_combo_stop_for_test();
    kivo_combo_request_sink_set_for_test({});
    kivo_combo_host_set_for_test({});
    kivo_timer_shutdown();
    kivo_clock_use_real();
  }
  // Runs one ATT request on conn_ and returns the server's response bytes.
  Bytes ask(const Bytes& req) {
    Bytes rsp;
    ble_att_handle(server_, conn_, req.data(), req.size(), &rsp);
    return rsp;
  }
  // Write Request: the opcode, the FD03 handle in little-endian order, then the raw text.
  Bytes write_fd03(const std::string& text) {
    Bytes req = {BLE_ATT_WRITE_REQ, BLE_HANDLE_FD03 & 0xFF, BLE_HANDLE_FD03 >> 8};
    req.insert(req.end(), text.begin(), text.end());
    return ask(req);
  }
  // Reports the link, gives conn_ the host's MTU, then writes 0x0001 to FD04's CCC descriptor to
  // enable notifications. The service's notify path is exercised only after this.
  void connect(uint16_t handle) {
    host_.cb.connected(handle);
    conn_.mtu = host_.att_mtu;
    ASSERT_EQ(ask({BLE_ATT_WRITE_REQ, BLE_HANDLE_FD04_CCC & 0xFF, BLE_HANDLE_FD04_CCC >> 8, 0x01, 0x00}),
              Bytes{BLE_ATT_WRITE_RSP});
  }
  // `n` timer ticks of 100 ms.
  void ticks(int n) {
    // Each tick advances the clock 100 ms and then runs the timer handler once, so ticks(10) is
    // one second.
    for (int i = 0; i < n; ++i) {
      kivo_clock_advance_ms(100);
      timer_handle_bc();
    }
  }
  std::vector<Request> await_requests(size_t n) {
    std::unique_lock<std::mutex> lk(lock_);
    (void)cv_.wait_for(lk, std::chrono::seconds(5), [&] { return requests_.size() >= n; });
    // Returns whatever arrived when the wait ends, even if fewer than `n` after 5 s, so callers
    // check the size.
    return requests_;
  }
  std::vector<std::string> notified() {
    std::lock_guard<std::mutex> g(host_.lock);
    return host_.notified;
  }

  FakeHost host_;
  ble_gatt_db_t db_;
  ble_att_server_t server_;
  ble_att_conn_t conn_;
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<Request> requests_;
};

TEST_F(BleService, ReadsServeTheHidWithOffsetsAndAnEmptyFd05) {
  const std::string hid = product_get_hid();
  ASSERT_GT(hid.size(), 5u);
  Bytes want = {BLE_ATT_READ_BLOB_RSP};
  // The blob read starts at offset 5 of the hid. The response holds at most the default MTU minus
  // one byte, since the opcode takes the first byte.
  const std::string tail = hid.substr(5, BLE_ATT_MTU_DEFAULT - 1);
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(ask({BLE_ATT_READ_BLOB_REQ, 0x10, 0x00, 0x05, 0x00}), want);
  // Handle 0x000E reads back as a response with no value.
  EXPECT_EQ(ask({BLE_ATT_READ_REQ, 0x0E, 0x00}), Bytes{BLE_ATT_READ_RSP});
  EXPECT_TRUE(test_log().contains("===========read 0xFD06=========="));
}

TEST_F(BleService, WritesWakeTheReceiverAndArriveInOrderAsBleRequests) {
  connect(0x0040);
  const std::string env1 = "{\"t\":\"pack\",\"i\":1,\"pIn\":1,\"pack\":\"QUJDREVG\"}";
  const std::string env2 = "{\"t\":\"pack\",\"i\":0,\"pIn\":1,\"pack\":\"R0hJSktM\"}";
  // The fake clock stands still: only the wake on each write can hand
  // these over.
  EXPECT_EQ(write_fd03(env1.substr(0, 20)), Bytes{BLE_ATT_WRITE_RSP});
  // env1 is split at byte 20 across two writes and must come out whole. The "abc" between the two
  // texts produces no request.
  EXPECT_EQ(write_fd03(env1.substr(20)), Bytes{BLE_ATT_WRITE_RSP});
  EXPECT_EQ(write_fd03("abc"), Bytes{BLE_ATT_WRITE_RSP});
  EXPECT_EQ(write_fd03(env2), Bytes{BLE_ATT_WRITE_RSP});
  const auto got = await_requests(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, env1);
  EXPECT_EQ(got[1].data, env2);
  // Each request is tagged as BLE with no socket (fd -1) and carries the home MAC string as its
  // context.
  for (const Request& r : got) {
    EXPECT_EQ(r.type, SOCKET_CONNECT_TYPE_BLE);
    EXPECT_EQ(r.fd, -1);
    EXPECT_EQ(r.kind, REQUEST_CTX_HOME_MAC);
    EXPECT_EQ(r.ctx, product_get_mac_str());
  }
  // The service records the usable payload: 103 − 3 = 100.
  EXPECT_EQ(kivo_bt_mtu_get(), host_.att_mtu - 3);
}

TEST_F(BleService, StatusMachineAdvertisesWithTheMacAndFollowsTheLink) {
  uint8_t mac[6];
  ASSERT_EQ(product_get_host_mac(mac), 0);
  char mac_str[13];
  // Lowercase hex of the host MAC; the advertised name uses mac_str + 8, its last four hex digits.
  snprintf(mac_str, sizeof mac_str, "%02x%02x%02x%02x%02x%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  // Before the controller is up, a request waits.
  kivo_bt_status_set(BT_TOADV);
  // One second passes without a change, because the ready callback has not come yet.
  ticks(10);
  EXPECT_EQ(kivo_bt_status_get(), BT_TOADV);
  EXPECT_TRUE(test_log().contains("bluetooth isn't ready!!!!!!"));
  // Once ready, the service knows the MAC it advertises.
  host_.cb.ready();
  EXPECT_EQ(kivo_bt_mac_get(), mac_str);

  struct Step {
    bt_status_t request;
    bt_status_t after;
    const char* suffix;  // of the advertised name; null: advertising stopped
  };
  // TOTEST still settles in BT_ADV but advertises a different name suffix. TOIDLE stops
  // advertising, counted once in adv_stops.
  const Step steps[] = {{BT_TOADV, BT_ADV, "F5"}, {BT_TOTEST, BT_ADV, "TS"}, {BT_TOIDLE, BT_IDLE, nullptr}};
  for (const Step& s : steps) {
    kivo_bt_status_set(s.request);
    ticks(10);
    EXPECT_EQ(kivo_bt_status_get(), s.after);
    std::lock_guard<std::mutex> g(host_.lock);
    if (!s.suffix) {
      EXPECT_EQ(host_.adv_stops, 1);
      continue;
    }
    ASSERT_FALSE(host_.adv.empty());
    const auto& [adv, rsp] = host_.adv.back();
    // The advertising data has a fixed length, with the host MAC at bytes 10 to 15 in stored
    // order.
    ASSERT_EQ(adv.size(), BLE_ADV_DATA_LEN);
    EXPECT_EQ(Bytes(adv.begin() + 10, adv.begin() + 16), Bytes(mac, mac + 6));
    // The scan response's two leading bytes are skipped; the rest is the name.
    const std::string name(rsp.begin() + 2, rsp.end());
    EXPECT_EQ(name, std::string("KV-Mbridge_70503_10_") + (mac_str + 8) + "_" + s.suffix);
  }
  EXPECT_TRUE(test_log().contains("----------------bluetooth change to BT_ADV"));
  EXPECT_TRUE(test_log().contains("----------------bluetooth change to BT_IDLE"));

  // A connection sets the status and handle. A disconnection clears the handle to 0, and a send to
  // the old handle then returns -1.
  host_.cb.connected(0x0041);
  EXPECT_EQ(kivo_bt_status_get(), BT_CONNECTED);
  EXPECT_EQ(kivo_bt_conHandle_get(), 0x0041);
  host_.cb.disconnected(0x0041, 0x13);
  EXPECT_EQ(kivo_bt_status_get(), BT_DISCONNECT);
  EXPECT_EQ(kivo_bt_conHandle_get(), 0);
  EXPECT_EQ(bt_data_send(0x0041, "{}", 2), -1);
  EXPECT_TRUE(test_log().contains("bluetooth is disconnect now!"));
}

TEST_F(BleService, RepliesGoOutOnePerSendTurnInOrder) {
  connect(0x0040);  // ATT_MTU 103: usable payload 100
  std::string reply = "{\"t\":\"pack\",\"i\":1,\"pIn\":1,\"uid\":0,\"pack\":\"";
  while (reply.size() < 128) reply += 'Q';
  reply += "\"}";  // 130 bytes
  // The 130-byte reply is more than one 100-byte payload, so it goes out as several chunks. The
  // short message is queued behind it.
  ASSERT_EQ(kivo_bt_data_send(reply.data(), reply.size()), 0);
  ASSERT_EQ(kivo_bt_data_send("{\"t\":\"x\"}", 9), 0);
  ticks(4);
  EXPECT_TRUE(notified().empty());
  // Nothing goes out in the first four ticks; the first send turn comes on the fifth, at 500 ms.
  ticks(1);
  EXPECT_EQ(notified().size(), 1u);
  ticks(20);
  const auto out = notified();
  ASSERT_GE(out.size(), 4u);
  EXPECT_EQ(out.back(), "{\"t\":\"x\"}");  // queued after the chunks, sent after them
  // Every notification but the last is a JSON chunk numbered pin = 1..pins. Joining their CP
  // fields in order gives back the reply.
  std::string joined;
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    EXPECT_LE(out[i].size(), 100u);
    kivo_cjson_ptr j(cJSON_Parse(out[i].c_str()));
    ASSERT_TRUE(j);
    EXPECT_EQ(cJSON_GetObjectItem(j.get(), "pin")->valueint, static_cast<int>(i + 1));
    EXPECT_EQ(cJSON_GetObjectItem(j.get(), "pins")->valueint, static_cast<int>(out.size() - 1));
    joined += cJSON_GetObjectItem(j.get(), "CP")->valuestring;
  }
  EXPECT_EQ(joined, reply);
  // After the link drops the queued text is lost with a warning.
  host_.cb.disconnected(0x0040, 0x13);
  // The send is still accepted (0), but nothing more is notified.
  ASSERT_EQ(kivo_bt_data_send("{}", 2), 0);
  ticks(5);
  EXPECT_EQ(notified().size(), out.size());
  EXPECT_TRUE(test_log().contains("bluetooth is disconnect now!"));
}

TEST_F(BleService, AReplyStillQueuedGoesOutAfterAdvertisingIsStopped) {
  host_.cb.ready();
  connect(0x0040);
  ASSERT_EQ(kivo_bt_data_send("{\"t\":\"homeBindOk\"}", 18), 0);
  // Going idle stops advertising, yet the reply already queued on the open link is still sent.
  kivo_bt_status_set(BT_TOIDLE);  // the pairing completes while the reply waits
  ticks(10);
  EXPECT_EQ(kivo_bt_status_get(), BT_IDLE);
  EXPECT_EQ(notified(), std::vector<std::string>{"{\"t\":\"homeBindOk\"}"});
}

TEST_F(BleService, ANewConnectionStartsClean) {
  connect(0x0040);
  // The first phone leaves a text unfinished and a reply waiting.
  EXPECT_EQ(write_fd03("{\"t\":\"pack\",\"i\":1,"), Bytes{BLE_ATT_WRITE_RSP});
  // Both the half-written text and the queued reply belong to the first link.
  ASSERT_EQ(kivo_bt_data_send("{\"t\":\"old\"}", 11), 0);
  host_.cb.disconnected(0x0040, 0x13);
  connect(0x0041);
  // The next phone's first message, in two writes.
  const std::string env = "{\"t\":\"pack\",\"i\":0,\"pIn\":1,\"pack\":\"R0hJSktM\"}";
  // The second phone's text arrives whole, with nothing of the first phone's fragment before it,
  // and the old reply is never sent.
  EXPECT_EQ(write_fd03(env.substr(0, 12)), Bytes{BLE_ATT_WRITE_RSP});
  EXPECT_EQ(write_fd03(env.substr(12)), Bytes{BLE_ATT_WRITE_RSP});
  const auto got = await_requests(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, env);
  ticks(10);
  EXPECT_TRUE(notified().empty());
}

TEST_F(BleService, KeyStoreIsRemovedOnAResetRequest) {
  // The file name takes the controller address from the address hook, in display order with
  // dashes.
  const std::string path = std::string(kivo_path(KIVO_PATH_BLE_KEY_DIR)) + "/ble_keys_C6-05-04-03-02-01.tlv";
  write_file(path, "old keys");
  // A request made before the controller is ready takes effect on ready: the file is kept but
  // emptied.
  kivo_bt_keystore_reset_request();
  host_.cb.ready();
  EXPECT_TRUE(file_exists(path));
  EXPECT_EQ(read_file_text(path), "");
  EXPECT_TRUE(test_log().contains(", reset ok"));
  // Without a request the store is kept; a request once it is open removes it.
  write_file(path, "keys");
  // A later ready without a new request leaves the contents alone.
  host_.cb.ready();
  EXPECT_EQ(read_file_text(path), "keys");
  // Once the store is open, a request removes the file at once, without waiting for ready.
  kivo_bt_keystore_reset_request();
  EXPECT_FALSE(file_exists(path));
}

}  // namespace
