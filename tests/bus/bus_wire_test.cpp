// The bus message layers byte for byte: payload, columns body, broker
// requests and the package envelope under each key selector.
#include <gtest/gtest.h>

#include <string>

#include "bus/client/kivo_event_msg.h"
#include "model/identity/kivo_info.h"
#include "bus_fixture.h"
#include "mqtt/kivo_mqtt_crypt.h"
#include "runtime/kivo_raii.h"
#include "support/test_env.h"

namespace {

// Wraps the builder's result in kivo_cjson_ptr before printing, so the tree is freed once its text
// has been taken.
std::string print_take(cJSON* o) {
  kivo_cjson_ptr p(o);
  return event_msg_print(p.get());
}

TEST(BusWire, PayloadColumnsAndBrokerRequestsKeepMemberOrder) {
  cJSON* cols = cJSON_Parse("[\"matching\"]");
  cJSON* dat = cJSON_Parse("[\"fail\"]");
  // The cols array prints before the dat array under "plaintext", as the expected text on the next
  // check shows.
  cJSON* body = event_msg_plaintext_aseemble(cols, dat);
  ASSERT_NE(body, nullptr);
  // A null sub prints as an empty string, and the members come out in the order mac, sub, mid,
  // plaintext.
  EXPECT_EQ(print_take(event_msg_payload_aseemble("m1", nullptr, "70503", body)),
            R"({"mac":"m1","sub":"","mid":"70503","plaintext":{"cols":["matching"],"dat":["fail"]}})");

  cJSON* payload = event_msg_payload_aseemble("host", "", "70503", cJSON_CreateObject());
  // The send request puts type, topic, payload, source, cmd and retain in that order, and nests
  // the payload object printed in full.
  EXPECT_EQ(print_take(event_msg_send_aseemble(0, "scene/create/scene", payload, "host", "data", false)),
            R"({"type":0,"topic":"scene/create/scene","payload":{"mac":"host","sub":"","mid":"70503","plaintext":{}},)"
            R"("source":"host","cmd":"data","retain":false})");
  // The type is printed as the string given, and cmd is always "sub" for this builder.
  EXPECT_EQ(print_take(event_msg_sub_aseemble("status", "Factory/#")),
            R"({"type":"status","topicFilter":"Factory/#","cmd":"sub"})");
}

TEST(BusWire, BuildersRefuseMissingParts) {
  test_log().clear();
  // A missing dat array makes the plaintext builder return null and log, even though a cols array
  // was supplied.
  EXPECT_EQ(event_msg_plaintext_aseemble(cJSON_CreateArray(), nullptr), nullptr);
  EXPECT_TRUE(test_log().contains("cols or  dat array json create fail!!!"));
  EXPECT_EQ(event_msg_payload_aseemble("a", "b", "c", nullptr), nullptr);
  EXPECT_EQ(event_msg_sub_aseemble("status", ""), nullptr);
  // Selector 3 lies outside the 0, 1 and 2 exercised below and yields null, as does a null text
  // under a valid selector.
  EXPECT_EQ(event_msg_package_aseemble("a", 3, "b", 0, "{}"), nullptr);
  EXPECT_EQ(event_msg_package_aseemble("a", 0, "b", 0, nullptr), nullptr);
}

TEST(BusWire, EnvelopeKeySelectors) {
  bus_identity_setup();
  const std::string text = R"({"mac":"x","sub":"","mid":"1","plaintext":{}})";
  const std::string random_key = product_get_random_key();
  // Each encrypted row below seals with this key, so its length is checked once before the table
  // runs.
  ASSERT_EQ(random_key.size(), 16u);
  struct row_t {
    const char* cid;
    int i;
    std::string key;  // empty: the pack is the text itself
  } rows[] = {
      {kHome, 0, kHomeKey},          // the home MAC: home key
      {kHostMac, 0, random_key},  // any other sender: host random key
      {"", 0, random_key},
      {kHostMac, 1, KIVO_BUS_FIXED_KEY},
      {kHostMac, 2, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.cid) + " i=" + std::to_string(r.i));
    kivo_cjson_ptr env(event_msg_package_aseemble(r.cid, r.i, "tc", 0, text.c_str()));
    ASSERT_NE(env, nullptr);
    const cJSON* pack = cJSON_GetObjectItemCaseSensitive(env.get(), "pack");
    ASSERT_TRUE(cJSON_IsString(pack));
    std::string expect_pack = text;
    if (!r.key.empty()) {
      // The printed comparison below matches this ciphertext against the envelope's, so sealing
      // the same text under the same key must give the same bytes each time.
      ASSERT_TRUE(kivo_mqtt_encrypt(r.key, text, &expect_pack));
      std::string back;
      // Opening the envelope's pack with the row's key must give back the exact text that went in.
      ASSERT_TRUE(kivo_mqtt_decrypt(r.key, pack->valuestring, &back));
      EXPECT_EQ(back, text);
    }
    // Envelope members print as cid, tcid, uid, t, i, pack, and a plaintext pack appears with its
    // inner quotes escaped.
    EXPECT_EQ(event_msg_print(env.get()), std::string(R"({"cid":")") + r.cid + R"(","tcid":"tc","uid":0,"t":"pack","i":)" +
                                              std::to_string(r.i) + R"(,"pack":")" +
                                              (r.key.empty() ? R"({\"mac\":\"x\",\"sub\":\"\",\"mid\":\"1\",\"plaintext\":{}})"
                                                             : expect_pack) +
                                              "\"}");
  }
}

}  // namespace
