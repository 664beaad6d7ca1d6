// The reply writer: the path chosen by the socket record's type, the UDP
// source socket and destination, and the refusals.
#include <gtest/gtest.h>

#include <cstring>

#include "model/registry/kivo_devlist.h"
#include "mqtt/kivo_mqtt_cloud.h"
#include "mqtt/kivo_mqtt_cloud_state.h"
#include "mqtt/local_mqtt_event.h"
#include "protocol/sockets/kivo_socket.h"
#include "socket_test_util.h"
#include "support/test_devices.h"
#include "support/test_env.h"

namespace {

// The registry in SetUp holds kMiniMac as DEV_TYPE_MINIPRO and kUdpMac as DEV_TYPE_UDP. kTcpMac is
// added as DEV_TYPE_WIFI only by the TCP test.
constexpr const char* kMiniMac = "0a0b0c0d0e0f";
constexpr const char* kUdpMac = "112233445566";
constexpr const char* kTcpMac = "778899aabbcc";

// Of these topics only the connect topic gives retain 1. An empty or null topic is not an error:
// it simply gives 0.
TEST(SocketRulesTest, MqttRepliesAreRetainedOnlyOnConnectTopics) {
  struct Case {
    const char* topic;
    int retain;
  } cases[] = {
      {"connect/a1b2c3d4e5f60001", 1},
      {"response/a1b2c3d4e5f60001/112233445566", 0},
      {"jsonStatus/a1b2c3d4e5f60001", 0},
      {"", 0},
      {nullptr, 0},
  };
  // A null topic is printed as "null" so a failing case can still be named.
  for (const Case& c : cases) EXPECT_EQ(kivo_socket_mqtt_retain(c.topic), c.retain) << (c.topic ? c.topic : "null");
}

TEST(SocketRulesTest, UdpDestinationsOfTheFixedEndpoints) {
  kivo_socket_ports_reset_for_test();
  sockaddr_in sender{};
  sender.sin_family = AF_INET;
  inet_pton(AF_INET, "192.168.1.40", &sender.sin_addr);
  sender.sin_port = htons(40123);
  struct Case {
    connect_type_t type;
    bool minipro;
    int rc;
    const char* ip;
    unsigned short port;
  } cases[] = {
      {SOCKET_CONNECT_TYPE_UDP, true, 0, "192.168.1.40", 40123},
      {SOCKET_CONNECT_TYPE_UDP, false, 0, "192.168.1.40", 5001},
      {SOCKET_CONNECT_TYPE_BROADCAST, false, 0, "255.255.255.255", 5001},
      {SOCKET_CONNECT_TYPE_MULTICAST, true, 0, "255.255.255.255", 5001},
      {SOCKET_CONNECT_TYPE_TCP, false, -1, nullptr, 0},
      {SOCKET_CONNECT_TYPE_MQTT, false, -1, nullptr, 0},
  };
  for (const Case& c : cases) {
    sockaddr_in dest{};
    ASSERT_EQ(kivo_socket_udp_destination(c.type, sender, c.minipro, &dest), c.rc) << c.type;
    // A refused type leaves dest unchecked; only its return code matters.
    if (c.rc != 0) continue;
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &dest.sin_addr, ip, sizeof ip);
    EXPECT_STREQ(ip, c.ip) << c.type;
    EXPECT_EQ(ntohs(dest.sin_port), c.port) << c.type;
  }
}

// Runs the real writer against two loopback UDP sockets. peer_ stands for the devices' port, and
// sender_ for the address a request came from.
class SocketWriterTest : public ::testing::Test {
 protected:
  // The loopback sockets are bound first because peer_port_ must be known before the endpoints are
  // set. socket_connect_start then opens its own listen and send sockets on free ports. The log is
  // cleared last so each test sees only its own lines.
  void SetUp() override {
    peer_ = udp_on_loopback(&peer_port_);
    sender_ = udp_on_loopback(&sender_port_);
    ASSERT_TRUE(peer_.valid() && sender_.valid());
    kivo_socket_endpoints_t ep;
    ep.udp_recv_port = 0;
    ep.udp_send_port = 0;
    ep.peer_port = peer_port_;  // stands for the devices' port 5001
    ep.bind_addr = "127.0.0.1";
    ep.broadcast_addr = "127.0.0.1";  // never a real broadcast from a unit test
    kivo_socket_ports_set_for_test(ep);
    ASSERT_EQ(socket_connect_start(nullptr, 0), 0);
    product_host_list_reset();
    add(kMiniMac, DEV_TYPE_MINIPRO, -1);
    add(kUdpMac, DEV_TYPE_UDP, -1);
    test_log().clear();
  }
  void TearDown() override {
    socket_connect_stop();
    product_host_list_reset();
    kivo_socket_ports_reset_for_test();
  }
  // An fd of -1 marks a device with no open link. An ASSERT here returns only from this helper,
  // not from the test.
  static void add(const char* mac, dev_type_t type, int fd) {
    kivo_subdev_list_t r = test_subdev_record(mac, type);
    r.dev_socket.fd = fd;
    ASSERT_NE(test_subdev_add(r), nullptr);
  }
  // A reply record as the pipeline passes it: the request's socket record.
  dev_socket_t record(connect_type_t type) const {
    // fd -1 and sender_'s loopback address make the record look like a request that arrived from
    // sender_.
    dev_socket_t s{};
    s.fd = -1;
    s.type = type;
    s.ip_addr = loopback(sender_port_);
    return s;
  }
  // Copies the text and MAC into local strings so the call gets writable buffers; a null MAC stays
  // null.
  int write(const std::string& text, dev_socket_t s, const char* mac) {
    std::string copy = text;
    std::string m = mac ? mac : "";
    return socket_connect_write(copy.data(), copy.size(), &s, mac ? m.data() : nullptr);
  }

  kivo_fd_t peer_;
  kivo_fd_t sender_;
  unsigned short peer_port_ = 0;
  unsigned short sender_port_ = 0;
};

// For a DEV_TYPE_MINIPRO device the reply leaves from the listen port and reaches sender_'s own
// port. Nothing reaches peer_, which is read with a 100 ms limit.
TEST_F(SocketWriterTest, MiniAppReplyGoesFromTheListenPortBackToTheSenderPort) {
  ASSERT_EQ(write("mini-reply", record(SOCKET_CONNECT_TYPE_UDP), kMiniMac), 0);
  sockaddr_in from{};
  EXPECT_EQ(read_for(sender_.get(), 10, 3000, &from), "mini-reply");
  EXPECT_EQ(ntohs(from.sin_port), kivo_socket_udp_recv_port());
  EXPECT_EQ(read_for(peer_.get(), 1, 100), "");
  EXPECT_TRUE(test_log().contains("udp ip_addr -> 127.0.0.1; port -> " + std::to_string(sender_port_)));
}

// A known UDP device, an unregistered MAC and a null MAC all take the same path. "ret -> 9" is the
// byte count of "udp-reply".
TEST_F(SocketWriterTest, OtherUdpRepliesGoFromTheSendPortToThePeerPort) {
  for (const char* mac : {kUdpMac, "ffffffffffff", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(mac ? mac : "no mac");
    ASSERT_EQ(write("udp-reply", record(SOCKET_CONNECT_TYPE_UDP), mac), 0);
    sockaddr_in from{};
    EXPECT_EQ(read_for(peer_.get(), 9, 3000, &from), "udp-reply");
    EXPECT_EQ(ntohs(from.sin_port), kivo_socket_udp_send_port());
  }
  EXPECT_EQ(read_for(sender_.get(), 1, 100), "");
  EXPECT_TRUE(test_log().contains("ret -> 9"));
}

TEST_F(SocketWriterTest, BroadcastAndMulticastGoFromTheSendPortToTheBroadcastAddress) {
  for (connect_type_t t : {SOCKET_CONNECT_TYPE_BROADCAST, SOCKET_CONNECT_TYPE_MULTICAST}) {
    ASSERT_EQ(write("scan", record(t), nullptr), 0);
    sockaddr_in from{};
    EXPECT_EQ(read_for(peer_.get(), 4, 3000, &from), "scan");
    EXPECT_EQ(ntohs(from.sin_port), kivo_socket_udp_send_port());
  }
}

TEST_F(SocketWriterTest, UdpReplyWithoutASocketFails) {
  socket_connect_stop();  // the listen socket is gone: the mini-app path fails
  // The send error is logged with its error string, and the call returns -1 rather than -2.
  EXPECT_EQ(write("x", record(SOCKET_CONNECT_TYPE_UDP), kMiniMac), -1);
  EXPECT_TRUE(test_log().contains("send, err_str:"));
}

// The TCP path needs the MAC in the registry with an fd that is an open link. An unknown MAC, and
// the fds -1, 0 and 900, are each refused with -1 and a warning naming the MAC or fd. A null MAC
// is logged as "NULL".
TEST_F(SocketWriterTest, TcpReplyNeedsAKnownDeviceWithAnOpenLink) {
  add(kTcpMac, DEV_TYPE_WIFI, -1);
  add("aabbccddeeff", DEV_TYPE_WIFI, 0);
  add("abcdefabcdef", DEV_TYPE_WIFI, 900);  // a number that is no open link
  struct Case {
    const char* mac;
    const char* warning;
  } cases[] = {
      {"cccccccccccc", "the device cccccccccccc is not exist!"},
      {kTcpMac, "the device 778899aabbcc fd is wrong:-1!"},
      {"aabbccddeeff", "the device aabbccddeeff fd is wrong:0!"},
      {"abcdefabcdef", "the device abcdefabcdef fd is wrong:900!"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write("{}", record(SOCKET_CONNECT_TYPE_TCP), c.mac), -1) << c.mac;
    EXPECT_TRUE(test_log().contains(c.warning)) << c.warning;
  }
  EXPECT_EQ(write("{}", record(SOCKET_CONNECT_TYPE_TCP), nullptr), -1);
  EXPECT_TRUE(test_log().contains("the device NULL is not exist!"));
}

// Both replies go to the cloud publish queue with qos 1, and retain follows
// kivo_socket_mqtt_retain. The queue is stopped again at the end so these entries do not reach
// later tests.
TEST_F(SocketWriterTest, MqttRepliesAreQueuedWithQos1AndRetainedOnConnectTopics) {
  kivo_mqtt_cloud_stop_for_test();  // empty lists, no publisher thread
  dev_socket_t mqtt = record(SOCKET_CONNECT_TYPE_MQTT);
  strncpy(mqtt.topic, "connect/a1b2c3d4e5f60001", sizeof mqtt.topic - 1);
  EXPECT_EQ(write("{\"a\":1}", mqtt, nullptr), 0);
  // The topic is zeroed before the second copy so no byte of the first topic can trail the second.
  std::memset(mqtt.topic, 0, sizeof mqtt.topic);
  strncpy(mqtt.topic, "response/a1b2c3d4e5f60001/112233445566", sizeof mqtt.topic - 1);
  EXPECT_EQ(write("{\"b\":2}", mqtt, nullptr), 0);
  auto queued = kivo_mqtt_cloud().pub.ctrl_snapshot();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].topic, "connect/a1b2c3d4e5f60001");
  EXPECT_EQ(queued[0].payload, "{\"a\":1}");
  EXPECT_EQ(queued[0].qos, 1);
  EXPECT_EQ(queued[0].retain, 1);
  EXPECT_EQ(queued[1].topic, "response/a1b2c3d4e5f60001/112233445566");
  EXPECT_EQ(queued[1].qos, 1);
  EXPECT_EQ(queued[1].retain, 0);
  kivo_mqtt_cloud_stop_for_test();
}

// A bus reply is published under the topic set by uds_send_topic_set. With an empty topic the
// publish fails and the write gives -1; with a topic set, exactly one entry is added. The topic is
// emptied again afterwards.
TEST_F(SocketWriterTest, BusRepliesGoUnderTheBusReplyTopic) {
  local_mqtt_service_stop_for_test();
  uds_send_topic_set("");
  EXPECT_EQ(write("{}", record(SOCKET_CONNECT_TYPE_UDS), nullptr), -1);
  EXPECT_TRUE(test_log().contains("local_mqtt_event_publish is fail!"));
  uds_send_topic_set("/jsonResponse/a1b2c3d4e5f60001");
  const size_t before = local_mqtt_pub_ctrl_count();
  EXPECT_EQ(write("{}", record(SOCKET_CONNECT_TYPE_UDS), nullptr), 0);
  EXPECT_EQ(local_mqtt_pub_ctrl_count(), before + 1);
  uds_send_topic_set("");
  local_mqtt_service_stop_for_test();
}

TEST_F(SocketWriterTest, RefusedAndUnknownPathsFail) {
  dev_socket_t mqtt = record(SOCKET_CONNECT_TYPE_MQTT);
  strncpy(mqtt.topic, "response/a1b2c3d4e5f60001", sizeof mqtt.topic - 1);
  EXPECT_EQ(write("", mqtt, nullptr), -1);  // an empty reply is refused by the cloud queue
  EXPECT_TRUE(test_log().contains("mqtt_response_api is fail!"));
  // A long BLE reply cannot be chunked before the phone raised the MTU.
  EXPECT_EQ(write(std::string(200, 'x').c_str(), record(SOCKET_CONNECT_TYPE_BLE), nullptr), -1);
  EXPECT_TRUE(test_log().contains("kivo_bt_data_send is fail!"));
  // A type with no path, including an out-of-range value, gives -1. Only null arguments give -2.
  for (connect_type_t t : {SOCKET_CONNECT_TYPE_NONE, SOCKET_CONNECT_TYPE_HTTP, static_cast<connect_type_t>(42)})
    EXPECT_EQ(write("{}", record(t), nullptr), -1) << t;
  EXPECT_EQ(socket_connect_write(nullptr, 0, nullptr, nullptr), -2);
}

}  // namespace
