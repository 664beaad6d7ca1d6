// The provisioning rows ("bind", "subBDev", "GnetDev", "bleCheck",
// "homeBind") through the whole pipeline with the daemon's own handler table:
// from a BLE peer they answer and store, from any LAN or cloud transport they
// are dropped with no answer and the parameter file stays as it was.
#include "pipeline_fixture.h"

namespace {

// Fixture that swaps in the daemon's built handler table and saves the MAC, home key and home id,
// because the BLE test stores a stranger's home over them.
class BleOnly : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    // Replaces the test handlers that PipelineTest::SetUp installed, so the provisioning rows
    // reach the real handlers and their transport gate; the base TearDown puts the built table
    // back in any case.
    kivo_pipeline_set_handles(kivo_handles_built());
    // The snapshot is taken before the test body runs, so TearDown can write back what a
    // successful homeBind overwrote.
    saved_mac = product_get_mac_str();
    saved_key = product_get_home_key();
    saved_id = product_get_homeId();
  }
  // Restores the saved identity through the live product setters, discarding their results, and
  // empties the Gnet key a GnetDev row could have set.
  void TearDown() override {
    (void)product_set_mac_str(saved_mac.c_str());
    (void)product_set_home_key(saved_key.c_str());
    (void)product_set_homeId(saved_id);
    (void)product_set_Gnetkey("");
    // The base teardown runs after the restores, so the pipeline object is still alive while the
    // identity is put back.
    PipelineTest::TearDown();
  }
  std::string saved_mac, saved_key;
  int32_t saved_id = 0;
};

// The foreign home MAC and key are what the BLE test expects to find stored, and what the LAN test
// expects never to see.
const char* const kHomeBind = R"({"t":"homeBind","homeId":7,"homeMac":"0000eeee0000ffff","homeKey":"StrangerKey01234"})";
const char* const kGnetDev =
    R"({"t":"GnetDev","GnetID":9,"GnetKey":"strangrk","BleinfoSend":1,"ssid":"evil","psw":"evilpass","host":"dis.evil"})";

// Every row is sent over every non-BLE transport in the first test; only bind and homeBind are
// used over BLE.
const char* const kProvisioning[] = {
    R"({"t":"bind"})", R"({"t":"subBDev","i":0})", kGnetDev, R"({"t":"bleCheck"})", kHomeBind,
};

}  // namespace

// Covers 4 transports times 5 rows; UDP, TCP and broadcast send each row twice (plain "i" 2 and
// default key "i" 1), MQTT once, so 35 runs, each expected to return -1.
TEST_F(BleOnly, ProvisioningFromTheLanOrTheCloudChangesNothingAndAnswersNothing) {
  // The parameter file is compared byte for byte after all runs.
  const std::string params = read_file_text(kivo_path(KIVO_PATH_PARAM_FILE));
  // Guards against an empty file, which would make the final equality prove nothing.
  ASSERT_FALSE(params.empty());
  const std::string gnet_key = product_get_Gnetkey();
  const std::string ssid = product_get_ssid();
  struct Transport {
    const char* what;
    connect_type_t type;
  } transports[] = {{"udp", SOCKET_CONNECT_TYPE_UDP},
                    {"tcp", SOCKET_CONNECT_TYPE_TCP},
                    {"broadcast", SOCKET_CONNECT_TYPE_BROADCAST},
                    {"mqtt", SOCKET_CONNECT_TYPE_MQTT}};
  // Transports form the outer loop, so the trace names the transport and the inner JSON of a
  // failing run.
  for (const Transport& t : transports) {
    for (const char* inner : kProvisioning) {
      SCOPED_TRACE(std::string(t.what) + " " + inner);
      // Plain, and under the default key as a LAN peer may also send it.
      const std::string plain = t.type == SOCKET_CONNECT_TYPE_MQTT ? std::string(inner)
                                                                   : envelope(inner, 2, "", "0000eeee00000001", "");
      // MQTT receives the bare inner JSON, while the LAN transports wrap it in an "i" 2 envelope
      // from a made-up sender.
      EXPECT_EQ(run(plain, t.type), -1);
      if (t.type != SOCKET_CONNECT_TYPE_MQTT) {
        // The default-key variant is skipped for MQTT, whose envelopes in these tests are under
        // the home key.
        EXPECT_EQ(run(envelope(inner, 1, kDefaultKey, "0000eeee00000001", ""), t.type), -1);
      }
    }
  }
  // No reply may be written for any of the 35 dropped runs.
  EXPECT_TRUE(written().empty());
  EXPECT_EQ(read_file_text(kivo_path(KIVO_PATH_PARAM_FILE)), params);
  EXPECT_EQ(product_get_mac_str(), saved_mac);
  EXPECT_EQ(product_get_home_key(), saved_key);
  EXPECT_EQ(product_get_Gnetkey(), gnet_key);
  EXPECT_EQ(product_get_ssid(), ssid);
  // The log is never cleared inside the loop, so this checks that at least one homeBind drop was
  // logged across all transports.
  EXPECT_TRUE(test_log().contains("'homeBind' is accepted only over BLE, dropped"));
}

// The order matters: bind answers with the random key under the default key, and homeBind is then
// answered under that random key.
TEST_F(BleOnly, ProvisioningFromABlePeerIsAnsweredAndStored) {
  const std::string random_key = product_get_random_key();
  // A heap copy of the home MAC is passed, because the pipeline takes ownership of heap contexts.
  ASSERT_EQ(run(R"({"t":"bind"})", SOCKET_CONNECT_TYPE_BLE, strdup(kHome), REQUEST_CTX_HOME_MAC), 0);
  ASSERT_EQ(written().size(), 1u);
  // The blekey reply must carry the random key read before the run.
  EXPECT_NE(inner_of(written()[0].data, kDefaultKey).find(R"("t":"blekey","key":")" + random_key), std::string::npos);
  // Clears the captures so index 0 is the homeBind reply.
  clear_captures();
  ASSERT_EQ(run(kHomeBind, SOCKET_CONNECT_TYPE_BLE, strdup(kHome), REQUEST_CTX_HOME_MAC), 0);
  ASSERT_EQ(written().size(), 1u);
  // Decrypting with the random key shows that the reply uses the key handed out by bind.
  EXPECT_NE(inner_of(written()[0].data, random_key).find(R"("t":"homeBindOk","homeMac":"0000eeee0000ffff")"),
            std::string::npos);
  // The new home is applied in memory and also persisted to the parameter file.
  EXPECT_EQ(product_get_mac_str(), "0000eeee0000ffff");
  EXPECT_EQ(product_get_home_key(), "StrangerKey01234");
  EXPECT_NE(read_file_text(kivo_path(KIVO_PATH_PARAM_FILE)).find("0000eeee0000ffff"), std::string::npos);
}
