// The envelope rules of received packets: completeness per socket type, the
// sender and target checks, the key-type gate, plain packets and "i" 2, and
// unknown senders.
#include "pipeline_fixture.h"

namespace {

// One row of the completeness table: a packet, the socket type it arrives on, and whether it must
// reach a handler.
struct EnvelopeCase {
  const char* what;
  connect_type_t type;
  std::string packet;  // built in the table
  bool dispatched;
  // The log text is matched as a substring and is null for dispatched rows.
  const char* log;     // expected log text when dropped
};

// Values are inserted verbatim as JSON text in the given order, so a row can omit a member or give
// it the wrong type; pkt({{"i","1"}}) yields {"t":"pack","i":1}.
std::string pkt(std::initializer_list<std::pair<const char*, std::string>> members) {
  // members hold JSON values as text
  std::string s = "{\"t\":\"pack\"";
  for (auto& m : members) s += std::string(",\"") + m.first + "\":" + m.second;
  return s + "}";
}

// Wraps the text in quotes without escaping, which is enough for the MACs and base64 used here.
std::string q(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

// UDP and TCP need "i", "pack", "cid", "tcid" and "msgId"; MQTT may leave out msgId but not cid;
// BLE needs "pIn" instead of the addressing members. Wrong member types, "i" outside 0 to 2,
// overlong cid or tcid, self-sent packets and foreign targets are each refused with their own log
// line.
TEST_F(PipelineTest, EnvelopeCompletenessPerSocketType) {
  // LAN and BLE rows use "i" 1 with the default key, and MQTT rows use "i" 0 with the home key.
  const std::string hb_default = q(encrypt(kDefaultKey, "{\"t\":\"hb\"}"));
  const std::string hb_home = q(encrypt(kHomeKey, "{\"t\":\"hb\"}"));
  // Length limits come from the rows: a 17-character cid and a 40-character tcid are both refused;
  // "i" 256 is refused rather than read modulo 256.
  const EnvelopeCase cases[] = {
      {"udp complete", SOCKET_CONNECT_TYPE_UDP,
       pkt({{"i", "1"}, {"pack", hb_default}, {"cid", q(kDev)}, {"tcid", q("")}, {"msgId", "3"}}), true, nullptr},
      {"udp without msgId", SOCKET_CONNECT_TYPE_UDP,
       pkt({{"i", "1"}, {"pack", hb_default}, {"cid", q(kDev)}, {"tcid", q("")}}), false,
       "pack packet have not complete!"},
      {"udp without cid", SOCKET_CONNECT_TYPE_UDP, pkt({{"i", "1"}, {"pack", hb_default}, {"tcid", q("")}, {"msgId", "3"}}),
       false, "pack packet have not complete!"},
      {"tcp without tcid", SOCKET_CONNECT_TYPE_TCP, pkt({{"i", "1"}, {"pack", hb_default}, {"cid", q(kDev)}, {"msgId", "3"}}),
       false, "pack packet have not complete!"},
      {"udp without i", SOCKET_CONNECT_TYPE_UDP,
       pkt({{"pack", hb_default}, {"cid", q(kDev)}, {"tcid", q("")}, {"msgId", "3"}}), false,
       "pack packet have not complete!"},
      {"mqtt without msgId", SOCKET_CONNECT_TYPE_MQTT, pkt({{"i", "0"}, {"pack", hb_home}, {"cid", q(kDev)}, {"tcid", q("")}}),
       true, nullptr},
      {"mqtt without cid", SOCKET_CONNECT_TYPE_MQTT, pkt({{"i", "0"}, {"pack", hb_home}, {"tcid", q("")}}), false,
       "pack packet have not complete!"},
      {"ble pack, i, pIn only", SOCKET_CONNECT_TYPE_BLE, pkt({{"i", "1"}, {"pack", hb_default}, {"pIn", "1"}}), true,
       nullptr},
      {"ble without pIn", SOCKET_CONNECT_TYPE_BLE, pkt({{"i", "1"}, {"pack", hb_default}, {"uid", "0"}}), false,
       "pack packet have not complete!"},
      {"i given as text", SOCKET_CONNECT_TYPE_UDP,
       pkt({{"i", q("1")}, {"pack", hb_default}, {"cid", q(kDev)}, {"tcid", q("")}, {"msgId", "3"}}), false,
       "pack packet have not complete!"},
      {"pack given as number", SOCKET_CONNECT_TYPE_UDP,
       pkt({{"i", "1"}, {"pack", "5"}, {"cid", q(kDev)}, {"tcid", q("")}, {"msgId", "3"}}), false,
       "pack packet have not complete!"},
      {"i above 2", SOCKET_CONNECT_TYPE_UDP,
       pkt({{"i", "3"}, {"pack", hb_default}, {"cid", q(kDev)}, {"tcid", q("")}, {"msgId", "3"}}), false,
       "pack packet have not complete!"},
      {"i 256 (would wrap to 0)", SOCKET_CONNECT_TYPE_UDP,
       pkt({{"i", "256"}, {"pack", hb_default}, {"cid", q(kDev)}, {"tcid", q("")}, {"msgId", "3"}}), false,
       "pack packet have not complete!"},
      {"cid is the home MAC", SOCKET_CONNECT_TYPE_UDP,
       pkt({{"i", "1"}, {"pack", hb_default}, {"cid", q(kHome)}, {"tcid", q("")}, {"msgId", "3"}}), false,
       "This is a package for myself!"},
      {"tcid foreign", SOCKET_CONNECT_TYPE_UDP,
       pkt({{"i", "1"}, {"pack", hb_default}, {"cid", q(kDev)}, {"tcid", q("ffffffffffff0001")}, {"msgId", "3"}}),
       false, "This package is not for the host!"},
      {"tcid is the home MAC", SOCKET_CONNECT_TYPE_UDP,
       pkt({{"i", "1"}, {"pack", hb_default}, {"cid", q(kDev)}, {"tcid", q(kHome)}, {"msgId", "3"}}), true, nullptr},
      {"cid as number", SOCKET_CONNECT_TYPE_UDP,
       pkt({{"i", "1"}, {"pack", hb_default}, {"cid", "12"}, {"tcid", q("")}, {"msgId", "3"}}), false,
       "Wrong type of cid or tcid in the pack!"},
      {"cid of 17 characters", SOCKET_CONNECT_TYPE_UDP,
       pkt({{"i", "1"}, {"pack", hb_default}, {"cid", q("0123456789abcdef0")}, {"tcid", q("")}, {"msgId", "3"}}),
       false, "Wrong type of cid or tcid in the pack!"},
      {"tcid of 40 characters", SOCKET_CONNECT_TYPE_UDP,
       pkt({{"i", "1"}, {"pack", hb_default}, {"cid", q(kDev)}, {"tcid", q(std::string(40, 'a'))}, {"msgId", "3"}}),
       false, "Wrong type of cid or tcid in the pack!"},
      {"no t", SOCKET_CONNECT_TYPE_UDP, "{\"i\":1}", false, "pack packet have not 't' key!"},
      {"not JSON", SOCKET_CONNECT_TYPE_UDP, "{\"t\":", false, "pack packet is err!"},
      {"empty pack", SOCKET_CONNECT_TYPE_UDP,
       pkt({{"i", "2"}, {"pack", q("")}, {"cid", q(kDev)}, {"tcid", q("")}, {"msgId", "3"}}), false,
       "packet is null form app"},
      {"undecryptable pack", SOCKET_CONNECT_TYPE_UDP,
       pkt({{"i", "1"}, {"pack", q("bm90IGNpcGhlcg==")}, {"cid", q(kDev)}, {"tcid", q("")}, {"msgId", "3"}}), false,
       "kivo_aes_decrypt"},
  };
  // The captures and the log are reset per row, so each check sees only that row's run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clear_captures();
    test_log().clear();
    int rc = run(c.packet, c.type);
    // Both the handler capture and the return code must agree with the expected dispatch.
    EXPECT_EQ(!seen().empty(), c.dispatched);
    EXPECT_EQ(rc == 0, c.dispatched);
    // Dropped rows must log their reason and write no reply.
    if (c.log) {
      EXPECT_TRUE(test_log().contains(c.log)) << test_log().text();
      EXPECT_TRUE(written().empty());
    }
  }
}

// The key type each command needs: status needs a private key ("i" 0), hb is allowed under the
// default key but not plain, and bind is allowed plain. Command names match case-insensitively,
// but an upper-case "PACK" is not unwrapped as an envelope.
TEST_F(PipelineTest, KeyTypeGateCaseAndPlainPackets) {
  // Registers kDev with kDevKey, so "i" 0 envelopes from it can be decrypted.
  ASSERT_NE(add_dev(kDev), nullptr);
  struct GateCase {
    const char* what;
    std::string packet;
    const char* handler;  // null: not dispatched
  };
  const GateCase cases[] = {
      {"status with private key", envelope("{\"t\":\"status\"}", 0, kDevKey, kDev, ""), "status"},
      {"STATUS matches case-insensitively", envelope("{\"t\":\"STATUS\"}", 0, kDevKey, kDev, ""), "status"},
      {"status with default key", envelope("{\"t\":\"status\"}", 1, kDefaultKey, kDev, ""), nullptr},
      {"hb with default key", envelope("{\"t\":\"hb\"}", 1, kDefaultKey, kDev, ""), "hb"},
      {"hb with plain i 2", envelope("{\"t\":\"hb\"}", 2, "", kDev, ""), nullptr},
      {"bind with plain i 2", envelope("{\"t\":\"bind\"}", 2, "", kDev, ""), "bind"},
      {"plain status", "{\"t\":\"status\"}", nullptr},
      {"plain bind", "{\"t\":\"bind\"}", "bind"},
      {"plain BIND", "{\"t\":\"BIND\"}", "bind"},
      {"PACK is not an envelope", "{\"t\":\"PACK\",\"i\":2,\"pack\":\"{\\\"t\\\":\\\"bind\\\"}\"}", nullptr},
      {"unknown command", envelope("{\"t\":\"nope\"}", 0, kDevKey, kDev, ""), nullptr},
      {"t not a string", envelope("{\"t\":5}", 0, kDevKey, kDev, ""), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clear_captures();
    (void)run(c.packet, SOCKET_CONNECT_TYPE_UDP);
    auto s = seen();
    // A dispatched row gets exactly one handler call and one reply; a refused row gets neither.
    if (c.handler) {
      ASSERT_EQ(s.size(), 1u);
      EXPECT_EQ(s[0].name, c.handler);
      EXPECT_EQ(written().size(), 1u);
    } else {
      EXPECT_TRUE(s.empty());
      EXPECT_TRUE(written().empty());
    }
  }
}

// With the built table, "upgrade" reaches its handler only from the cloud or
// under a registered device's private key. Its "mac" names another host, so
// a packet that reaches the handler says so in the log.
TEST_F(PipelineTest, UpgradeIsTakenOnlyFromTheCloudOrUnderAPrivateKey) {
  // Uses the built table, because the upgrade gate belongs to the real handler, not to the test
  // handlers.
  kivo_pipeline_set_handles(kivo_handles_built());
  ASSERT_NE(add_dev(kDev), nullptr);
  const std::string up = R"({"t":"upgrade","mac":"ffffffffffffffff","url":"http://x/y.bin"})";
  // The log line that proves the handler ran.
  const char* reached = "the target host isn't this machine";
  struct Case {
    const char* what;
    std::string packet;
    connect_type_t type;
    bool reaches;
  } cases[] = {
      {"plain packet from an unbound peer", up, SOCKET_CONNECT_TYPE_UDP, false},
      {"plain envelope from an unbound peer", envelope(up, 2, "", "0000bbbb00000002", ""), SOCKET_CONNECT_TYPE_UDP,
       false},
      {"default key from an unbound peer", envelope(up, 1, kDefaultKey, "0000bbbb00000002", ""),
       SOCKET_CONNECT_TYPE_TCP, false},
      {"default key from a device", envelope(up, 1, kDefaultKey, kDev, ""), SOCKET_CONNECT_TYPE_UDP, false},
      {"a device's private key", envelope(up, 0, kDevKey, kDev, ""), SOCKET_CONNECT_TYPE_UDP, true},
      {"the cloud under the home key", envelope(up, 0, kHomeKey, "app", "", -1), SOCKET_CONNECT_TYPE_MQTT, true},
  };
  // The log is cleared per row, so the contains check reflects only this row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_log().clear();
    (void)run(c.packet, c.type);
    // Only the device-private-key row and the MQTT home-key row may reach the handler.
    EXPECT_EQ(test_log().contains(reached), c.reaches);
  }
}

// kDev is not registered here. A private-key packet cannot be decrypted and is dropped, while a
// default-key packet is served through a scratch record.
TEST_F(PipelineTest, UnknownSenderPrivateKeyDroppedDefaultKeyUsesScratchRecord) {
  EXPECT_EQ(run(envelope("{\"t\":\"hb\"}", 0, kDevKey, kDev, ""), SOCKET_CONNECT_TYPE_UDP), -1);
  EXPECT_TRUE(test_log().contains("Unbound device cannot be decrypted with private key!"));
  EXPECT_TRUE(seen().empty());

  // The same sender under the default key is dispatched.
  EXPECT_EQ(run(envelope("{\"t\":\"hb\"}", 1, kDefaultKey, kDev, ""), SOCKET_CONNECT_TYPE_UDP), 0);
  auto s = seen();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].dev_mac, kDev) << "the scratch record carries the sender's MAC";
  // DEV_TYPE_NONE marks the scratch record as something other than a registered device.
  EXPECT_EQ(s[0].dev_type, DEV_TYPE_NONE);
  ASSERT_EQ(written().size(), 1u);
  // The reply goes back under the same default key.
  EXPECT_EQ(inner_of(written()[0].data, kDefaultKey), "{\"t\":\"hbRes\"}");

  // Over MQTT an unregistered target is refused even with the default key.
  clear_captures();
  // A msgId of -1 leaves msgId out, which MQTT allows; the heap target MAC names the unregistered
  // kDev.
  EXPECT_EQ(run(envelope("{\"t\":\"hb\"}", 1, kDefaultKey, kDev, "", -1), SOCKET_CONNECT_TYPE_MQTT,
                strdup(kDev), REQUEST_CTX_TARGET_MAC),
            -1);
  EXPECT_TRUE(test_log().contains("Unbound device cannot be controlled through mqtt!"));
}

// A request from a registered device updates its record with the request's msgId and the socket
// the request arrived on.
TEST_F(PipelineTest, RegisteredSenderGetsLatestSocketAndMsgId) {
  kivo_subdev_list* d = add_dev(kDev, DEV_TYPE_UDP);
  ASSERT_NE(d, nullptr);
  // Passes msgId 41 inside the envelope and fd 77 as run's last argument over TCP.
  ASSERT_EQ(run(envelope("{\"t\":\"status\"}", 0, kDevKey, kDev, "", 41), SOCKET_CONNECT_TYPE_TCP, nullptr,
                REQUEST_CTX_NONE, DATA_TYPE_NEED_PARSE, 77),
            0);
  // Reads the registry record after the run to check what the pipeline stored.
  auto snap = product_subdev_snapshot(kDev);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->rec.msgId, 41u);
  EXPECT_EQ(snap->rec.dev_socket.fd, 77);
  EXPECT_EQ(snap->rec.dev_socket.type, SOCKET_CONNECT_TYPE_TCP);
  ASSERT_EQ(written().size(), 1u);
  // The reply is encrypted with the device key, and the status handler echoes the record's MAC.
  EXPECT_EQ(inner_of(written()[0].data, kDevKey), std::string("{\"t\":\"statusRes\",\"mac\":\"") + kDev + "\"}");
}
