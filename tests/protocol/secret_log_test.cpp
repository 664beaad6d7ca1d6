// No secret of a provisioning and binding run reaches the log: the phone's
// requests over BLE ("bind", "homeBind", "GnetDev", "bleCheck") and a LAN
// device's binding with its private key go through the real handlers with
// every log line on, and the log is searched for each key and passphrase.
#include <string>
#include <vector>

#include "pipeline_fixture.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_seam_calls.h"
#include "runtime/kivo_shell.h"
#include "support/fake_supplicant.h"
#include "support/test_env.h"
#include "wifi/kivo_wifi_manager.h"

namespace {

// A BLE envelope: the phone's request under the default key.
std::string ble_envelope(const std::string& inner) {
  kivo_cjson_ptr o(cJSON_CreateObject());
  cJSON_AddStringToObject(o.get(), "t", "pack");
  cJSON_AddNumberToObject(o.get(), "i", 1);
  cJSON_AddStringToObject(o.get(), "pack", encrypt(kDefaultKey, inner).c_str());
  cJSON_AddStringToObject(o.get(), "pIn", "1");
  cJSON_AddNumberToObject(o.get(), "msgId", 3);
  kivo_cjson_text t(cJSON_PrintUnformatted(o.get()));
  return t.get();
}

class SecretLog : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    kivo_pipeline_set_handles(kivo_handles_built());
    ASSERT_EQ(product_linkinglists_init(), 0);
    kivo_seam_recording_set(true);
    // The Wi-Fi manager joins the network through the played supplicant.
    sup_ = std::make_shared<FakeSupplicant>();
    previous_runner_ = kivo_runner_install(sup_);
    kivo_wifi_reset_for_test();
    saved_home = product_get_mac_str();
    saved_key = product_get_home_key();
    saved_id = product_get_homeId();
    kivo_log_level_set(KIVO_LOG_VERBOSE);
    fastcon_log_mask_set(0xFF);
    panel_log_mask_set(0xFF);
  }
  void TearDown() override {
    kivo_log_level_set(KIVO_LOG_INFO);
    fastcon_log_mask_set(0);
    panel_log_mask_set(0);
    kivo_seam_recording_set(false);
    kivo_runner_install(previous_runner_);
    (void)product_set_mac_str(saved_home.c_str());
    (void)product_set_home_key(saved_key.c_str());
    (void)product_set_homeId(saved_id);
    (void)product_set_Gnetkey("");
    (void)product_set_active_status(0);
    PipelineTest::TearDown();
  }
  std::string saved_home, saved_key;
  int32_t saved_id = 0;
  std::shared_ptr<FakeSupplicant> sup_;
  std::shared_ptr<kivo_command_runner_t> previous_runner_;
};

TEST_F(SecretLog, NoKeyOrPassphraseOfAProvisioningAndBindingRunIsLogged) {
  const std::string home_key = "Hk7Secret0Home42";
  const std::string gnet_key = "9f8e7d6c";
  const std::string passphrase = "Wifi-Pass-5678";
  const std::string dev_key = "UdpPrivKey000042";
  const std::vector<std::string> ble = {
      R"({"t":"bind"})",
      R"({"t":"homeBind","homeId":9,"homeMac":"0000aaaa0000bbbb","homeKey":")" + home_key +
          R"(","domain":"d.example","isActive":1})",
      R"({"t":"GnetDev","GnetID":5,"GnetKey":")" + gnet_key + R"(","BleinfoSend":1,"ssid":"home","psw":")" +
          passphrase + R"(","host":"dis.example"})",
      R"({"t":"bleCheck"})",
  };
  for (const std::string& r : ble) EXPECT_EQ(run(ble_envelope(r), SOCKET_CONNECT_TYPE_BLE), 0) << r;
  // A LAN device binds under the default key, naming its private key.
  (void)run(envelope(R"({"t":"UBind","mid":"70001","ver":"1.0.0","devkey":")" + dev_key + R"(","hid":"fw-1"})", 1,
                     kDefaultKey, "0000cccc00000001", ""),
            SOCKET_CONNECT_TYPE_UDP);
  // The run did what it is about: the binding and the network were stored
  // and every request and reply went through the logged paths.
  ASSERT_EQ(product_get_home_key(), home_key);
  ASSERT_EQ(product_get_Gnetkey(), gnet_key);
  // The Wi-Fi manager joins on its own thread.
  ASSERT_TRUE(wait_until([] { return !kivo_wifi_join_busy(); }, std::chrono::seconds(20)));
  ASSERT_EQ(sup_->networks().size(), 1u);
  EXPECT_EQ(sup_->networks().begin()->second.fields["ssid"], "686f6d65");  // "home" in hex
  const std::string log = test_log().text();
  EXPECT_NE(log.find(R"("t":"GnetDev")"), std::string::npos);
  EXPECT_NE(log.find(R"("psw":"Wi***")"), std::string::npos);
  EXPECT_NE(log.find(R"("homeKey":"Hk***")"), std::string::npos);
  EXPECT_NE(log.find(R"("devkey":"Ud***")"), std::string::npos);
  EXPECT_NE(log.find(R"("t":"blekey")"), std::string::npos);  // the bind reply, with the random key
  const std::string secrets[] = {home_key, gnet_key, passphrase, dev_key, product_get_random_key(), kDefaultKey,
                                 kHomeKey};
  for (const std::string& s : secrets) {
    ASSERT_GE(s.size(), 8u);
    // Not even its first eight characters: a cut line would show a part.
    EXPECT_EQ(log.find(s.substr(0, 8)), std::string::npos) << s << " is in the log:\n" << log;
  }
}

}  // namespace
