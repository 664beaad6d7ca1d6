// The factory tests on the fake clock: the MQTT test's monitor driven step by
// step, and the test node's dialogue with a rig on a loopback port, with the
// event broker stand-in carrying the field buses' and the pairing's events.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bus/client/kivo_event_uds.h"
#include "bus_fixture.h"
#include "factory/kivo_factory.h"
#include "model/identity/kivo_info.h"
#include "mqtt/kivo_mqtt_crypt.h"
#include "platform/kivo_paths.h"
#include "protocol/sockets/kivo_socket.h"
#include "runtime/codec/kivo_aes.h"
#include "runtime/codec/kivo_base64.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_timer.h"
#include "support/fake_clock.h"
#include "support/recording_runner.h"
#include "support/test_env.h"

namespace {

// ---- the panel's hooks, recorded ----------------------------------------------

std::mutex g_panel_lock;
std::vector<std::string> g_panel_calls;

void note(const char* what) {
  std::lock_guard<std::mutex> g(g_panel_lock);
  g_panel_calls.emplace_back(what);
}
std::vector<std::string> panel_calls() {
  std::lock_guard<std::mutex> g(g_panel_lock);
  return g_panel_calls;
}

std::mutex g_sub_lock;
std::vector<std::string> g_subscribed;

void setup_factory() {
  bus_identity_setup();
  kivo_factory_hooks_t h;
  h.led_factory_enter = [] { note("led_enter"); };
  h.led_factory_exit = [] { note("led_exit"); };
  h.pair_net_state = [] { note("matching"); };
  kivo_factory_set_hooks(h);
  kivo_factory_test_setup_for_test(product_get_random_key(), [](const char* const* topics, int n) {
    std::lock_guard<std::mutex> g(g_sub_lock);
    for (int i = 0; i < n; ++i) g_subscribed.emplace_back(topics[i]);
  });
  std::lock_guard<std::mutex> g(g_panel_lock);
  g_panel_calls.clear();
}

// ---- the MQTT factory test ----------------------------------------------------

std::string seal(const std::string& key, const std::string& text) {
  std::string out;
  EXPECT_TRUE(kivo_mqtt_encrypt(key, text, &out));
  return out;
}

// What the station sends on "Factory/event": an envelope whose pack holds a
// bus payload with `plaintext`, under the host random key.
std::string station_event(const std::string& plaintext) {
  const std::string payload = R"({"mac":"station","sub":"","mid":"1","plaintext":)" + plaintext + "}";
  return R"({"cid":"0123456789ab","t":"pack","i":0,"pack":")" + seal(product_get_random_key(), payload) + "\"}";
}

void station(const char* t) {
  FactoryTest_MqttEvent_handler("Factory/event", station_event(std::string(R"({"t":")") + t + "\"}").c_str());
}

// One publication of the factory test, opened.
struct factory_pub_t {
  std::string topic;
  std::string plaintext;  // the bus payload's plaintext, printed
};

std::vector<factory_pub_t> take_factory_pubs() {
  std::vector<factory_pub_t> out;
  for (const auto& m : taken_publications()) {
    kivo_cjson_ptr payload(cJSON_Parse(open_pack(m.payload, product_get_random_key()).c_str()));
    const cJSON* pt = cJSON_GetObjectItemCaseSensitive(payload.get(), "plaintext");
    kivo_cjson_text text(pt ? cJSON_PrintUnformatted(pt) : nullptr);
    out.push_back({m.topic, text ? text.get() : ""});
  }
  return out;
}

// The data object of the last record published, or an empty object.
std::map<std::string, int> last_record(const std::vector<factory_pub_t>& pubs) {
  std::map<std::string, int> r;
  for (const auto& p : pubs) {
    if (p.topic != "Factory/data") continue;
    r.clear();
    kivo_cjson_ptr o(cJSON_Parse(p.plaintext.c_str()));
    const cJSON* data = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(o.get(), "data"), 0);
    for (const cJSON* it = data ? data->child : nullptr; it; it = it->next) r[it->string] = it->valueint;
  }
  return r;
}

int count_cmd(const std::vector<factory_pub_t>& pubs, const std::string& t) {
  int n = 0;
  for (const auto& p : pubs)
    if ((p.topic == "Factory/cmd/can" || p.topic == "Factory/cmd/485") && p.plaintext == R"({"t":")" + t + "\"}") ++n;
  return n;
}

class FactoryMonitor : public ::testing::Test {
 protected:
  void SetUp() override {
    setup_factory();
    kivo_clock_use_fake(1700000000);
    (void)taken_publications();
  }
  void TearDown() override {
    station("end");  // every test leaves no test running
    ASSERT_TRUE(wait_until([] { return kivo_factory_test_state() == 0; }));
    (void)taken_publications();
  }
  // Starts a test and waits until the monitor took the start.
  void start() {
    station("start");
    ASSERT_TRUE(wait_until([] { return kivo_factory_test_state() == 1; }));
  }
  // One step of the monitor: it waits, the clock moves a second.
  void step(int n = 1) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(clock_waiters(1));
      kivo_clock_advance_ms(1000);
    }
    ASSERT_TRUE(clock_waiters(1));
  }
};

// An end while the relays are on returns the monitor to rest at once: the
// "off" is never sent, and nothing more happens as time passes.
TEST_F(FactoryMonitor, EndDuringWaitSendsNoOff) {
  start();
  step(2);  // "NET" recorded, relays on
  EXPECT_EQ(kivo_factory_test_state(), 3);
  station("end");
  ASSERT_TRUE(wait_until([] { return kivo_factory_test_state() == 0; }));
  kivo_clock_advance_ms(80 * 1000);
  const auto pubs = take_factory_pubs();
  EXPECT_EQ(count_cmd(pubs, "on"), 2);
  EXPECT_EQ(count_cmd(pubs, "off"), 0);
  EXPECT_EQ(last_record(pubs), (std::map<std::string, int>{{"NET", 1}}));
  EXPECT_EQ(panel_calls(), std::vector<std::string>{"led_enter"});
}

// A second start without an end keeps the running test: its record (with
// "CAN" already in it) goes on, and the start time stays the first one's.
TEST_F(FactoryMonitor, SecondStartIsIgnored) {
  start();
  step(3);
  FactoryTest_MqttEvent_handler("Factory/can", "{}");
  station("start");
  kivo_clock_advance_ms(2000);
  FactoryTest_MqttEvent_handler("Factory/485-1", "{}");
  const auto rec = last_record(take_factory_pubs());
  EXPECT_EQ(rec.at("CAN"), 3);
  EXPECT_EQ(rec.at("RS485-1"), 5);
  EXPECT_NE(kivo_factory_test_state(), 1);  // not restarted
}

// A run without any "Factory/can": after the relays go off and 60 end steps,
// "CAN" is -1 and the paths that answered keep their seconds; not a step
// earlier.
TEST_F(FactoryMonitor, SilentCanIsReportedAfterTheEndSteps) {
  start();
  {
    std::lock_guard<std::mutex> g(g_sub_lock);
    EXPECT_EQ(g_subscribed, (std::vector<std::string>{"/jsonRequest/" + std::string(kHome) + "/#", "Factory/can",
                                                       "Factory/485-1"}));
  }
  step(4);
  FactoryTest_MqttEvent_handler("Factory/485-1", "{}");
  FactoryTest_MqttEvent_handler(("/jsonRequest/" + std::string(kHome) + "/0000aaaa00000001").c_str(), "{}");
  step(3 + 1 + 59);  // the rest of the wait, the relays off, 59 end steps
  auto pubs = take_factory_pubs();
  EXPECT_EQ(count_cmd(pubs, "off"), 2);
  EXPECT_EQ(last_record(pubs).count("CAN"), 0u);
  step(1);
  pubs = take_factory_pubs();
  EXPECT_EQ(last_record(pubs), (std::map<std::string, int>{{"NET", 1}, {"RS485-1", 4}, {"BLE", 4}, {"CAN", -1}}));
  EXPECT_EQ(kivo_factory_test_state(), 0);
}

// ---- the test node --------------------------------------------------------------

std::string encrypt_default(const std::string& text) {
  std::vector<char> buf(kivo_aes_encrypted_size(text.size()));
  memcpy(buf.data(), text.c_str(), text.size() + 1);
  size_t len = 0;
  EXPECT_EQ(kivo_aes_encrypt(kDefaultKey, buf.data(), &len), 0);
  return std::string(buf.data(), len);
}

// The rig: a loopback connection that reads the host's statuses.
class Rig {
 public:
  explicit Rig(unsigned short port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Rig() { close(fd_); }
  bool connected() const { return connected_; }
  void send_text(const std::string& s) { ASSERT_EQ(write(fd_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void send_t(const char* t) { send_text(encrypt_default(std::string(R"({"t":")") + t + "\"}")); }
  // Reads what came. Messages carry no framing: a read may bring more than
  // one Base64 text, so the shortest prefix that opens as a JSON object is
  // taken each time. False once the host closed.
  bool pump() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) return true;
    char buf[2048];
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    while (take_one()) {
    }
    return true;
  }
  // Pumps until `pred` holds or the host closed (bounded in real time).
  template <typename P>
  bool until(P pred, int seconds = 20) {
    return wait_until([&] { return !pump() || pred(); }, std::chrono::seconds(seconds)) && pred();
  }
  // Like until, but the test moves the fake clock itself: one 100 ms step
  // whenever a thread waits on it, with a look at what came between steps,
  // so the host's waits cannot run far past the moment `pred` holds.
  template <typename P>
  bool step_until(P pred, int seconds = 20) {
    return wait_until(
               [&] {
                 if (!pump() || pred()) return true;
                 if (kivo_clock_wait_for_waiters(1, 20) && kivo_timer_tick_settled()) kivo_clock_advance_ms(100);
                 return false;
               },
               std::chrono::seconds(seconds)) &&
           pred();
  }
  bool has(const std::string& s) const {
    for (const auto& x : statuses_)
      if (x == s) return true;
    return false;
  }
  const std::vector<std::string>& statuses() const { return statuses_; }
  bool closed() { return wait_until([&] { return !pump(); }, std::chrono::seconds(20)); }

 private:
  bool take_one() {
    for (size_t len = 4; len <= pending_.size(); len += 4) {
      std::vector<char> b(pending_.begin(), pending_.begin() + static_cast<long>(len));
      b.push_back(0);
      size_t out = 0;
      if (kivo_aes_decrypt(kDefaultKey, b.data(), &out) != 0) continue;
      kivo_cjson_ptr o(cJSON_Parse(b.data()));
      if (!cJSON_IsObject(o.get())) continue;
      pending_.erase(0, len);
      const cJSON* opt = cJSON_GetObjectItemCaseSensitive(o.get(), "opt");
      const cJSON* pv = cJSON_GetObjectItemCaseSensitive(o.get(), "p");
      if (cJSON_IsString(opt) && cJSON_IsNumber(pv))
        statuses_.push_back(std::string(opt->valuestring) + "=" + std::to_string(pv->valueint));
      return true;
    }
    return false;
  }
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
  std::vector<std::string> statuses_;
};

std::string sd_card() { return kivo_path(KIVO_PATH_SD_CARD_DEV); }

class TestNode : public ::testing::Test {
 protected:
  void SetUp() override {
    setup_factory();
    ASSERT_TRUE(broker_.start());
    kivo_uds_set_server_path_for_test(broker_.path().c_str());
    kivo_socket_endpoints_t ep;
    ep.bind_addr = "127.0.0.1";
    kivo_socket_ports_set_for_test(ep);
    kivo_test_node_config_for_test(0);
    kivo_clock_use_fake(1700000000);
    (void)taken_publications();
  }
  void TearDown() override {
    run_clock();
    factory_mode_exit();
    EXPECT_TRUE(wait_until([] { return !kivo_test_node_running(); }, std::chrono::seconds(20)));
    pump_.reset();
    kivo_socket_ports_reset_for_test();
    kivo_uds_set_server_path_for_test(nullptr);
    (void)unlink(sd_card().c_str());
  }
  unsigned short enter() {
    factory_mode_enter();
    EXPECT_EQ(test_node_init(), 0);
    EXPECT_EQ(test_node_init(), -1);  // one server at a time
    EXPECT_TRUE(wait_until([] { return kivo_test_node_port() != 0; }));
    return kivo_test_node_port();
  }
  void publish_event(const std::string& topic, const std::string& payload_json) {
    ASSERT_TRUE(broker_publish(broker_.path(), R"({"type":0,"topic":")" + topic + R"(","payload":)" + payload_json +
                                                   R"(,"source":"can","cmd":"data","retain":false})"));
  }
  // The server's waits, pauses and the TF card's checks pass in fake time,
  // as fast as the threads wait; the clock stands still while the test waits
  // for something that takes real time (the broker's subscriptions).
  void run_clock() { pump_ = std::make_unique<ClockPump>(100); }
  StandInBroker broker_;
  std::unique_ptr<ClockPump> pump_;
};

// A full run: "start" brings "net", the field buses' and the pairing's
// events on the event broker bring "can", "485" and "blue", the TF card is
// there; what does not decrypt is ignored; "stop" ends the server, leaves
// factory mode and restarts DHCP on eth1 through the runner.
TEST_F(TestNode, RigRunsATest) {
  write_file(sd_card(), "");
  const unsigned short port = enter();
  Rig rig(port);
  ASSERT_TRUE(rig.connected());
  rig.send_text("not a sealed message");
  ASSERT_TRUE(wait_until([] { return test_log().contains("does not decrypt"); }));
  rig.send_t("start");
  // The clock stops as soon as "net" comes: the host's 30th wait, which
  // reports the silent paths failed, must not come before the events below.
  ASSERT_TRUE(rig.step_until([&] { return rig.has("net=1"); }));
  EXPECT_TRUE(status_factory_mode());
  for (const char* t : {"can/status", "485/status", "/fastcon/pair"})
    ASSERT_TRUE(broker_.wait_output(std::string("sub ") + t));
  for (int i = 0; i < 2; ++i) {
    publish_event("can/status", R"({"mac":"c","sub":"","mid":"1","plaintext":{}})");
    publish_event("485/status", R"({"mac":"r","sub":"","mid":"1","plaintext":{}})");
  }
  // A pairing of another host passes nothing; this host's does.
  for (const std::string& mac : {std::string("ffffffffffff0000"), std::string(kHostMac)}) {
    std::string body = R"({"Mac":")" + mac + R"(","plaintext":{"opt":["pair"],"p":["success"]}})";
    std::vector<char> b64(body.size() * 2 + 8);
    Base64Encode(body.data(), b64.data(), static_cast<int>(body.size()));
    publish_event("/fastcon/pair", "\"" + std::string(b64.data()) + "\"");
  }
  // Every event has reached its subscription before time moves on.
  const auto received = [](const char* what) {
    int n = 0;
    for (const auto& l : test_log().lines()) n += l.find(std::string("test node: ") + what) != std::string::npos;
    return n;
  };
  ASSERT_TRUE(wait_until([&] {
    return received("can status event") >= 2 && received("485 status event") >= 2 && received("pairing event") >= 2;
  }));
  run_clock();
  ASSERT_TRUE(rig.until([&] { return rig.has("can=1") && rig.has("485=1") && rig.has("blue=1") && rig.has("tf=1"); }))
      << testing::PrintToString(rig.statuses());
  // The field buses got the test scene on and then off.
  std::vector<std::string> scenes;
  for (const auto& m : taken_publications())
    if (m.topic.rfind("/jsonRequest/", 0) == 0) scenes.push_back(m.topic);
  const std::string can = "/jsonRequest/" + std::string(kHome) + "/can";
  const std::string rs = "/jsonRequest/" + std::string(kHome) + "/485";
  EXPECT_EQ(scenes, (std::vector<std::string>{can, rs, can, rs}));
  rig.send_t("stop");
  EXPECT_TRUE(rig.closed());
  ASSERT_TRUE(wait_until([] { return !kivo_test_node_running(); }, std::chrono::seconds(20)));
  EXPECT_FALSE(status_factory_mode());
  EXPECT_GE(test_runner().find("^killall udhcpc$"), 0);
  EXPECT_GE(test_runner().find("udhcpc -i eth1$"), 0);
  const auto calls = panel_calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls.front(), "led_enter");
  EXPECT_EQ(calls.back(), "led_exit");
  EXPECT_NE(std::find(calls.begin(), calls.end(), "matching"), calls.end());
}

// A rig that connects and sends nothing: at the 30th wait it is told every
// path failed (no TF card either), at the 60th the server closes the link and
// leaves factory mode; a "net" never comes without a "start".
TEST_F(TestNode, SilentRigEndsFactoryMode) {
  const unsigned short port = enter();
  Rig rig(port);
  ASSERT_TRUE(rig.connected());
  run_clock();
  ASSERT_TRUE(rig.until([&] { return rig.has("tf=0"); }, 30)) << testing::PrintToString(rig.statuses());
  EXPECT_EQ(rig.statuses(), (std::vector<std::string>{"can=0", "485=0", "blue=0", "tf=0"}));
  EXPECT_TRUE(rig.closed());
  ASSERT_TRUE(wait_until([] { return !kivo_test_node_running(); }, std::chrono::seconds(20)));
  EXPECT_FALSE(status_factory_mode());
  EXPECT_TRUE(test_log().contains("Exit test mode timeout"));
}

// The server is there only in factory mode: before it, nothing listens,
// and a radio panel's test key drives no field bus.
TEST_F(TestNode, NoServerOutsideFactoryMode) {
  test_send_default_scene(2, 1);
  EXPECT_TRUE(taken_publications().empty());
  ASSERT_EQ(test_node_init(), 0);
  ASSERT_TRUE(clock_waiters(1));
  EXPECT_EQ(kivo_test_node_port(), 0);
  factory_mode_enter();
  EXPECT_TRUE(wait_until([] { return kivo_test_node_port() != 0; }));
}

}  // namespace
