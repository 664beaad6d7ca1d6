// Replies: the exact envelope per socket type, the key chosen, MQTT topics,
// buffer growth, plain replies, failing handlers, per-request clearing and
// the tagged request contexts.
#include <cstdlib>

#include "pipeline_fixture.h"

namespace {

// Wraps in quotes without escaping, which is enough for MACs and base64.
std::string q(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

// Replies are compared as exact text, so member order matters: "i", "cid" (home MAC), "tcid"
// (sender), the echoed msgId, "pack", then "enNet" only for UDP to a UDP device. Broadcast and
// multicast empty the tcid; multicast and BLE encrypt with the random key; a default-key request
// gets "i" 1; an "i" 2 request gets its reply unwrapped.
TEST_F(PipelineTest, ReplyEnvelopeKeyOrderPerSocketType) {
  ASSERT_NE(add_dev(kDev, DEV_TYPE_UDP), nullptr);
  const std::string random_key = product_get_random_key();
  // The random key has 16 characters, like kDevKey and the other keys used here.
  ASSERT_EQ(random_key.size(), 16u);
  const std::string status_res = std::string("{\"t\":\"statusRes\",\"mac\":\"") + kDev + "\"}";
  // The BLE row is served by the host record, so its statusRes carries kHostMac instead of the
  // sender.
  const std::string host_res = std::string("{\"t\":\"statusRes\",\"mac\":\"") + kHostMac + "\"}";
  struct ReplyCase {
    const char* what;
    connect_type_t type;
    std::string request;
    std::string expected;
  };
  const ReplyCase cases[] = {
      {"udp to a udp device carries enNet", SOCKET_CONNECT_TYPE_UDP,
       envelope("{\"t\":\"status\"}", 0, kDevKey, kDev, "", 9),
       std::string("{\"t\":\"pack\",\"i\":0,\"cid\":") + q(kHome) + ",\"tcid\":" + q(kDev) +
           ",\"msgId\":9,\"pack\":" + q(encrypt(kDevKey, status_res)) + ",\"enNet\":0}"},
      {"tcp has no enNet", SOCKET_CONNECT_TYPE_TCP, envelope("{\"t\":\"status\"}", 0, kDevKey, kDev, "", 10),
       std::string("{\"t\":\"pack\",\"i\":0,\"cid\":") + q(kHome) + ",\"tcid\":" + q(kDev) +
           ",\"msgId\":10,\"pack\":" + q(encrypt(kDevKey, status_res)) + "}"},
      {"broadcast clears tcid", SOCKET_CONNECT_TYPE_BROADCAST, envelope("{\"t\":\"status\"}", 0, kDevKey, kDev, "", 11),
       std::string("{\"t\":\"pack\",\"i\":0,\"cid\":") + q(kHome) + ",\"tcid\":\"\",\"msgId\":11,\"pack\":" +
           q(encrypt(kDevKey, status_res)) + "}"},
      {"multicast uses the random key and clears tcid", SOCKET_CONNECT_TYPE_MULTICAST,
       envelope("{\"t\":\"status\"}", 0, kDevKey, kDev, "", 12),
       std::string("{\"t\":\"pack\",\"i\":0,\"cid\":") + q(kHome) + ",\"tcid\":\"\",\"msgId\":12,\"pack\":" +
           q(encrypt(random_key, status_res)) + "}"},
      {"ble: pIn and uid, host record with the random key", SOCKET_CONNECT_TYPE_BLE,
       "{\"t\":\"pack\",\"i\":0,\"pIn\":1,\"pack\":" + q(encrypt(random_key, "{\"t\":\"status\"}")) + "}",
       "{\"t\":\"pack\",\"i\":0,\"pIn\":1,\"uid\":0,\"pack\":" + q(encrypt(random_key, host_res)) + "}"},
      {"default-key reply says i 1", SOCKET_CONNECT_TYPE_TCP, envelope("{\"t\":\"hb\"}", 1, kDefaultKey, kDev, "", 13),
       std::string("{\"t\":\"pack\",\"i\":1,\"cid\":") + q(kHome) + ",\"tcid\":" + q(kDev) +
           ",\"msgId\":13,\"pack\":" + q(encrypt(kDefaultKey, "{\"t\":\"hbRes\"}")) + "}"},
      {"rsp_key 2 goes out as written", SOCKET_CONNECT_TYPE_UDP, envelope("{\"t\":\"bind\"}", 2, "", kDev, "", 14),
       "{\"t\":\"bindRes\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clear_captures();
    // Each row must succeed and write exactly one reply.
    ASSERT_EQ(run(c.request, c.type), 0);
    auto w = written();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].data, c.expected);
  }
}

// MQTT replies go to topics built from the home MAC and the target; a device target is answered
// under its own key, while the home or the host itself is answered under the home key.
TEST_F(PipelineTest, MqttTopicsPerCommand) {
  ASSERT_NE(add_dev(kDev, DEV_TYPE_WIFI), nullptr);
  // The topic for this 14-character MAC is cut to 12 characters: "0000bbbb000001" becomes
  // "0000bbbb0000".
  ASSERT_NE(add_dev("0000bbbb000001", DEV_TYPE_FASTCON), nullptr);  // one channel of a switch
  struct TopicCase {
    const char* what;
    std::string request;
    const char* target;  // MQTT target MAC (heap ctx) or null
    data_type_t dt;
    std::string topic;
    std::string tcid;
    std::string key;  // key to decrypt the reply
  };
  const std::string home = kHome;
  // The connect row uses a plain request and expects tcid "0"; the cmd rows are envelopes under
  // the home key with no msgId.
  const TopicCase cases[] = {
      {"connect goes to connect/home with tcid 0", "{\"t\":\"connect\"}", nullptr, DATA_TYPE_NEED_PARSE,
       "connect/" + home, "0", kHomeKey},
      {"cmd to a device", envelope("{\"t\":\"cmd\"}", 0, kHomeKey, "", "", -1), kDev, DATA_TYPE_NEED_PARSE,
       "response/" + home + "/" + kDev, "", kDevKey},
      {"cmd to the home host", envelope("{\"t\":\"cmd\"}", 0, kHomeKey, "", "", -1), nullptr, DATA_TYPE_NEED_PARSE,
       "response/" + home, "", kHomeKey},
      {"cmd to the host itself", envelope("{\"t\":\"cmd\"}", 0, kHomeKey, "", "", -1), kHostMac,
       DATA_TYPE_NEED_PARSE, "response/" + home + "/" + kHostMac, "", kHomeKey},
      {"fastcon channel topic is cut to 12", envelope("{\"t\":\"cmd\"}", 0, kHomeKey, "", "", -1), "0000bbbb000001",
       DATA_TYPE_NEED_PARSE, "response/" + home + "/0000bbbb0000", "", kDevKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clear_captures();
    // A target is passed as a heap copy tagged REQUEST_CTX_TARGET_MAC; with no target there is no
    // context.
    ASSERT_EQ(run(c.request, SOCKET_CONNECT_TYPE_MQTT, c.target ? strdup(c.target) : nullptr,
                  c.target ? REQUEST_CTX_TARGET_MAC : REQUEST_CTX_NONE, c.dt),
              0);
    auto w = written();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_STREQ(w[0].sock.topic, c.topic.c_str());
    kivo_cjson_ptr env(cJSON_Parse(w[0].data.c_str()));
    ASSERT_TRUE(env);
    EXPECT_STREQ(cJSON_GetObjectItem(env.get(), "tcid")->valuestring, c.tcid.c_str());
    // Only checks that decrypting with the row's key does not yield the failure text.
    EXPECT_NE(inner_of(w[0].data, c.key), "<decrypt failed>");
  }

  // Outbound jsonStatus_mqtt about a device: jsonStatus/home/mac, tcid "0".
  clear_captures();
  // DATA_TYPE_ONLY_SEND runs a builder instead of parsing a request; the DEVICE_MAC context
  // selects the device whose key and topic the reply uses.
  ASSERT_EQ(run("jsonStatus_mqtt", SOCKET_CONNECT_TYPE_MQTT, strdup(kDev), REQUEST_CTX_DEVICE_MAC,
                DATA_TYPE_ONLY_SEND),
            0);
  auto w = written();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(std::string(w[0].sock.topic), "jsonStatus/" + home + "/" + kDev);
  EXPECT_NE(w[0].data.find("\"tcid\":\"0\""), std::string::npos);
  EXPECT_EQ(inner_of(w[0].data, kDevKey), "{\"t\":\"dat\"}");
}

// The response buffer sizes come from the table: 14628 characters leave it at 20480, one more
// grows it by 1024 to 21504, and 16000 ends at 23424.
TEST_F(PipelineTest, ResponseBufferGrowsAtTheEncryptionBoundary) {
  struct GrowCase {
    size_t length;
    size_t buf_after;
  };
  const GrowCase cases[] = {{14628, 20480}, {14629, 21504}, {16000, 23424}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    // A fresh pipeline per row, so each size starts from the initial buffer and not from an
    // earlier row's growth.
    kivo_pipeline_destroy(p);
    p = kivo_pipeline_create();
    clear_captures();
    // The "big" test handler writes this many 'a' characters.
    set_big_size(c.length);
    // A default-key request from the unregistered kDev is served by the scratch record.
    ASSERT_EQ(run(envelope("{\"t\":\"big\"}", 1, kDefaultKey, kDev, ""), SOCKET_CONNECT_TYPE_UDP), 0);
    // Reads the pipeline's response data directly to see the buffer size after growth.
    EXPECT_EQ(p->rd.rsp_bufSize, c.buf_after);
    auto w = written();
    ASSERT_EQ(w.size(), 1u);
    // The scratch record has no key: a short key is padded with zeros.
    EXPECT_EQ(inner_of(w[0].data, ""), std::string(c.length, 'a'));
  }
}

// request_buffer_expand returns -1 for null; a request of 15 with size 16 leaves the buffer alone;
// 16 grows it to 1040 and keeps the stored text.
TEST(RequestBufferExpand, KeepsTextAndOnlyGrows) {
  request_data_t rd{};
  EXPECT_EQ(request_buffer_expand(nullptr, 10), -1);
  rd.rsp_bufSize = 16;
  rd.rsp_data = static_cast<char*>(calloc(16, 1));
  strcpy(rd.rsp_data, "hello");
  EXPECT_EQ(request_buffer_expand(&rd, 15), 0);
  EXPECT_EQ(rd.rsp_bufSize, 16u);
  EXPECT_EQ(request_buffer_expand(&rd, 16), 0);
  EXPECT_EQ(rd.rsp_bufSize, 16u + 1024u);
  EXPECT_STREQ(rd.rsp_data, "hello");
  free(rd.rsp_data);
}

// A handler returning -1 is logged and the run returns -1; a builder that produces nothing returns
// 0 and logs that no response is needed. Neither writes a reply.
TEST_F(PipelineTest, FailingHandlerAndNoResponseSendNothing) {
  EXPECT_EQ(run("{\"t\":\"fail\"}", SOCKET_CONNECT_TYPE_UDP), -1);
  EXPECT_TRUE(test_log().contains("<-1> request_handle"));
  EXPECT_EQ(run("probe", SOCKET_CONNECT_TYPE_UDP, nullptr, REQUEST_CTX_NONE, DATA_TYPE_ONLY_SEND), 0);
  EXPECT_TRUE(test_log().contains("unnecessary response!"));
  EXPECT_TRUE(written().empty());
}

// The cid 55-msgId request is followed by a plain MQTT cmd; the second reply must show an empty
// tcid and msgId 0, so per-request fields are reset between runs.
TEST_F(PipelineTest, CidAndMsgIdDoNotLeakIntoTheNextRequest) {
  ASSERT_NE(add_dev(kDev), nullptr);
  ASSERT_EQ(run(envelope("{\"t\":\"status\"}", 0, kDevKey, kDev, "", 55), SOCKET_CONNECT_TYPE_TCP), 0);
  ASSERT_EQ(run("{\"t\":\"cmd\"}", SOCKET_CONNECT_TYPE_MQTT), 0);
  auto w = written();
  ASSERT_EQ(w.size(), 2u);
  kivo_cjson_ptr env(cJSON_Parse(w[1].data.c_str()));
  ASSERT_TRUE(env);
  EXPECT_STREQ(cJSON_GetObjectItem(env.get(), "tcid")->valuestring, "");
  // msgId is read as a double because cJSON stores numbers that way.
  EXPECT_EQ(cJSON_GetObjectItem(env.get(), "msgId")->valuedouble, 0);
}

// Heap contexts: a BLE home MAC maps to the host record, a registered MQTT target maps to its
// device, and an unknown, overlong or unparsed target makes the run return -1. So only two handler
// calls are seen.
TEST_F(PipelineTest, HeapContextsAreNeverRecordsAndAreFreed) {
  ASSERT_NE(add_dev(kDev), nullptr);
  // BLE plain request with the home MAC as context: the local host record.
  ASSERT_EQ(run("{\"t\":\"bind\"}", SOCKET_CONNECT_TYPE_BLE, strdup(kHome), REQUEST_CTX_HOME_MAC), 0);
  // MQTT plain request naming a registered device: that device.
  ASSERT_EQ(run("{\"t\":\"bind\"}", SOCKET_CONNECT_TYPE_MQTT, strdup(kDev), REQUEST_CTX_TARGET_MAC), 0);
  // MQTT plain request naming an unknown device: dropped, context freed.
  EXPECT_EQ(run("{\"t\":\"bind\"}", SOCKET_CONNECT_TYPE_MQTT, strdup("0000ffff00000009"), REQUEST_CTX_TARGET_MAC), -1);
  // Dropped before the lookup (not JSON): context freed as well.
  EXPECT_EQ(run("{", SOCKET_CONNECT_TYPE_MQTT, strdup(kDev), REQUEST_CTX_TARGET_MAC), -1);
  // An over-long MQTT target is refused, not cut.
  EXPECT_EQ(run("{\"t\":\"bind\"}", SOCKET_CONNECT_TYPE_MQTT, strdup("0123456789abcdef0123"), REQUEST_CTX_TARGET_MAC),
            -1);
  auto s = seen();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].dev_mac, kHostMac);
  EXPECT_EQ(s[0].dev_type, DEV_TYPE_HOST);
  // The host record carries the random key, matching the BLE reply key in the envelope test.
  EXPECT_EQ(s[0].dev_key, product_get_random_key());
  EXPECT_EQ(s[1].dev_mac, kDev);
}

// An outbound message about a device goes to the device's stored socket rather than the request's
// own, carries the device MAC as tcid and uses the device key.
TEST_F(PipelineTest, OutboundAboutADeviceUsesItsSocketAndSkipsWhenGone) {
  kivo_subdev_list* d = add_dev(kDev);
  ASSERT_NE(d, nullptr);
  {
    // The registry lock is held while the socket fields change and released at the end of the
    // block, before the run.
    auto g = product_registry_lock();
    d->dev_socket.type = SOCKET_CONNECT_TYPE_TCP;
    d->dev_socket.fd = 31;
  }
  // The request's socket is UDP, but the write must use the device's stored TCP fd 31.
  ASSERT_EQ(run("binCmd", SOCKET_CONNECT_TYPE_UDP, strdup(kDev), REQUEST_CTX_DEVICE_MAC, DATA_TYPE_ONLY_SEND), 0);
  auto w = written();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].sock.fd, 31);
  EXPECT_EQ(w[0].sock.type, SOCKET_CONNECT_TYPE_TCP);
  EXPECT_EQ(w[0].mac, kDev);
  EXPECT_NE(w[0].data.find(std::string("\"tcid\":\"") + kDev + "\""), std::string::npos);
  EXPECT_EQ(inner_of(w[0].data, kDevKey), "{\"t\":\"binCmd\"}");

  // After the device is deleted, the same outbound request finds no record, returns -1 and calls
  // no builder.
  ASSERT_EQ(product_delete_subdev_form_host(kDev), 0);
  clear_captures();
  EXPECT_EQ(run("binCmd", SOCKET_CONNECT_TYPE_UDP, strdup(kDev), REQUEST_CTX_DEVICE_MAC, DATA_TYPE_ONLY_SEND), -1);
  EXPECT_TRUE(test_log().contains("device is gone"));
  EXPECT_TRUE(seen().empty());

  // A builder context reaches the builder and is never taken for a record.
  int token = 0;
  // A stack address tagged REQUEST_CTX_BUILDER is handed to the builder unchanged, and no record
  // lookup happens.
  ASSERT_EQ(run("probe", SOCKET_CONNECT_TYPE_UDP, &token, REQUEST_CTX_BUILDER, DATA_TYPE_ONLY_SEND), 0);
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].ctx, &token);
  // An empty dev_mac shows that no device record was attached.
  EXPECT_EQ(seen()[0].dev_mac, "");
}

// Input as long as the request buffer is refused before any copy. A text one byte shorter than
// KIVO_REQUEST_BUF_SIZE is refused as well, and so is the whole envelope.
TEST_F(PipelineTest, OversizedInputIsDroppedNotCopied) {
  const std::string huge_pack = std::string(KIVO_REQUEST_BUF_SIZE, 'A');
  std::string env = "{\"t\":\"pack\",\"i\":2,\"pack\":\"" + huge_pack + "\",\"cid\":\"" + kDev +
                    "\",\"tcid\":\"\",\"msgId\":1}";
  EXPECT_EQ(run(env.substr(0, KIVO_REQUEST_BUF_SIZE - 1), SOCKET_CONNECT_TYPE_UDP), -1);
  EXPECT_EQ(run(env, SOCKET_CONNECT_TYPE_UDP), -1);
  // The log check needs only one of the two runs to report the size refusal.
  EXPECT_TRUE(test_log().contains("does not fit the request buffer"));
  EXPECT_TRUE(seen().empty());
}
