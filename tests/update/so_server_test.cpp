// The release service: the subscription list's passes, release lists and
// notices as they come off the bus (decrypted, checked, installed from a real
// nginx), and the whole service against a real mosquitto: a release list and
// a retained notice on the local broker install the library.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "mqtt/kivo_mqtt_crypt.h"
#include "mqtt/local_mqtt_event.h"
#include "mqtt_fixture.h"
#include "platform/kivo_paths.h"
#include "runtime/codec/kivo_convert.h"
#include "runtime/kivo_clock.h"
#include "runtime/transfer/kivo_archive.h"
#include "support/fake_clock.h"
#include "support/recording_runner.h"
#include "support/test_env.h"
#include "support/test_https.h"
#include "support/test_identity.h"
#include "update/kivo_so_config.h"
#include "update/kivo_so_server.h"
#include "update/kivo_so_update.h"

namespace fs = std::filesystem;

namespace {

// Encrypts the text with the default key, as a publisher would; on failure the EXPECT records an
// error and whatever `out` holds is still returned.
std::string sealed(const std::string& text) {
  std::string out;
  EXPECT_TRUE(kivo_mqtt_encrypt(KIVO_DEFAULT_KEY, text, &out));
  return out;
}

const std::string kPrefix = "firmware/";
// Topics take the form firmware/<mid>_481502093317/<last>; the fixed suffix is the same as the
// "code" that `release` writes into notices.
std::string topic(const std::string& mid, const std::string& last) { return kPrefix + mid + "_481502093317/" + last; }

// Registering a model queues its topics, and so_sub_topics_take drains the queue, so each topic is
// handed out once and the next take is empty.
TEST(SoSubscriptions, NewNumbersAreSubscribedOnceAtTheNextPass) {
  (void)so_sub_topics_take();
  // A first registration queues the model's "number" topic, then one topic per number, in the
  // order given.
  ASSERT_EQ(so_mqtt_sub_list_add("70001", {3, 5}), 0);
  EXPECT_EQ(so_sub_topics_take(),
            (std::vector<std::string>{topic("70001", "number"), topic("70001", "3"), topic("70001", "5")}));
  EXPECT_TRUE(so_sub_topics_take().empty());
  // Re-registering with the superset {3, 5, 7} queues only "7"; the number topic, 3 and 5 are not
  // repeated.
  ASSERT_EQ(so_mqtt_sub_list_add("70001", {3, 5, 7}), 0);
  EXPECT_EQ(so_sub_topics_take(), (std::vector<std::string>{topic("70001", "7")}));
  EXPECT_TRUE(so_sub_topics_take().empty());
  // An empty number list still queues the model's "number" topic.
  ASSERT_EQ(so_mqtt_sub_list_add("70002", {}), 0);
  EXPECT_EQ(so_sub_topics_take(), (std::vector<std::string>{topic("70002", "number")}));
  // Model ids that are empty, contain path or MQTT wildcard characters, or are 16 digits long are
  // refused with -1 and queue nothing.
  for (const char* bad : {"", "../x", "70001/#", "7000+", "1234567890123456"}) EXPECT_EQ(so_mqtt_sub_list_add(bad, {1}), -1) << bad;
  EXPECT_TRUE(so_sub_topics_take().empty());
}

TEST(SoSubscriptions, ReleaseListsAreDecryptedAndCheckedBeforeRegistering) {
  test_home_identity_setup("127.0.0.1");
  (void)so_sub_topics_take();
  // Of the decrypted list, only the integers 3 and 9 are registered; 5.5, -1, the string "7" and
  // 1e12 are dropped without failing the call.
  ASSERT_EQ(so_release_list_handle(topic("70003", "number"), sealed("[3, 5.5, -1, \"7\", 9, 1e12]")), 0);
  EXPECT_EQ(so_sub_topics_take(),
            (std::vector<std::string>{topic("70003", "number"), topic("70003", "3"), topic("70003", "9")}));
  struct Case {
    std::string topic;
    std::string payload;
    const char* log;
  };
  // In order, the failing cases are: a topic without the mid_code form, a mid with path
  // characters, a payload that does not decrypt, and a JSON object where an array is expected.
  const Case cases[] = {
      {"firmware/70003/number", sealed("[1]"), "mid code  number extracted failed!"},
      {topic("../etc", "number"), sealed("[1]"), "mid code  number extracted failed!"},
      {topic("70003", "number"), "not base64 !", "decrypt failed!"},
      {topic("70003", "number"), sealed("{\"a\":1}"), "type isn't array!"},
  };
  for (const Case& c : cases) {
    // The log is cleared for each case, so each message is matched against that case's output
    // only.
    test_log().clear();
    EXPECT_EQ(so_release_list_handle(c.topic, c.payload), -1) << c.topic;
    EXPECT_TRUE(test_log().contains(c.log)) << c.topic;
  }
  // None of the refused lists queued a subscription.
  EXPECT_TRUE(so_sub_topics_take().empty());
}

// This fixture sets things up like SoPackage but keeps no work directory; `release` builds its
// sources under the board root's "pk" directory.
class SoService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<TestHttpsServer>();
    ASSERT_TRUE(server_->start()) << server_->error_log();
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    test_home_identity_setup("127.0.0.1");
    fs::remove_all(kivo_path(KIVO_PATH_CONF_DIR));
    (void)kivo_so_config_load();
    so_download_settings_t s;
    s.ca_file = server_->ca_file();
    so_download_settings_set(s);
  }
  // Serves lib<mid>.so (`plugin`) packed as `name`; returns the notice text.
  std::string release(const std::string& name, const std::string& mid, const char* plugin, const std::string& version,
                      const std::string& md5_override = "") {
    // Each call packs the given plug-in as lib<mid>.so into <name>.tar.gz and serves it; a
    // non-empty md5_override replaces the real digest in the URL, which forces a checksum
    // mismatch.
    const std::string src = test_board_root() + "/pk/" + name;
    fs::create_directories(src);
    fs::copy_file(plugin, src + "/lib" + mid + ".so", fs::copy_options::overwrite_existing);
    EXPECT_EQ(kivo_archive_create(src, src + ".tar.gz"), 0);
    const std::string bytes = read_file_text(src + ".tar.gz");
    server_->put(name + ".tar.gz", bytes);
    const std::string url =
        server_->url("/" + name + ".tar.gz") + "?m=" + (md5_override.empty() ? test_md5_hex(bytes) : md5_override);
    // The notice carries mid, code, an "so" object with fileHttps and version (the HTTP URL and
    // "extention" are empty), and a null "lua".
    return R"({"mid":")" + mid + R"(","code":"481502093317","so":{"fileHttps":")" + url + R"(","version":")" +
           version + R"(","fileHttp":"","extention":""},"lua":null})";
  }
  static std::string convert(const char* mid) {
    char out[128] = "";
    return hex_to_json(mid, "0a0b", out) == 0 ? std::string(out) : std::string("<failed>");
  }
  static std::unique_ptr<TestHttpsServer> server_;
};
std::unique_ptr<TestHttpsServer> SoService::server_;

TEST_F(SoService, NoticesInstallOnlyWhatIsNewerAndIntact) {
  // The first notice installs V1 at version 1.2.9 from a numbered topic of model 70001.
  ASSERT_EQ(mqtt_so_verInfo_handle(topic("70001", "3"), sealed(release("a", "70001", KIVO_SO_PLUGIN_V1, "1.2.9"))), 0)
      << test_log().text();
  EXPECT_EQ(convert("70001"), R"({"tag":"v1","hex":"0a0b"})");
  // This snapshot lets the refused notices below be shown to leave the version record
  // byte-identical.
  const std::string record = read_file_text(kivo_path(KIVO_PATH_SO_CONFIG));

  // Older, wrong MD5, a notice for another model on this model's topic: nothing changes.
  EXPECT_EQ(mqtt_so_verInfo_handle(topic("70001", "4"), sealed(release("b", "70001", KIVO_SO_PLUGIN_V2, "1.2.8"))), 0);
  // The forced MD5 of 32 'f' characters does not match the archive, so the install fails.
  EXPECT_EQ(mqtt_so_verInfo_handle(topic("70001", "5"),
                                   sealed(release("c", "70001", KIVO_SO_PLUGIN_V2, "1.3.0", std::string(32, 'f')))),
            -1);
  // The notice names model 70002 but arrives on a 70001 topic, so it is refused.
  EXPECT_EQ(mqtt_so_verInfo_handle(topic("70001", "6"), sealed(release("d", "70002", KIVO_SO_PLUGIN_V2, "1.3.0"))), -1);
  // The topic's last segment "x" is not a number, so the notice is refused.
  EXPECT_EQ(mqtt_so_verInfo_handle(topic("70001", "x"), sealed(release("e", "70001", KIVO_SO_PLUGIN_V2, "1.3.0"))), -1);
  EXPECT_EQ(convert("70001"), R"({"tag":"v1","hex":"0a0b"})");
  EXPECT_EQ(read_file_text(kivo_path(KIVO_PATH_SO_CONFIG)), record);
  EXPECT_EQ(server_->access_log().find("/b.tar.gz"), std::string::npos) << "an older release is not fetched";

  // "V1.2.10" counts as newer than "1.2.9": compared as numbers, 10 follows 9, although as text
  // "1.2.10" would sort before "1.2.9"; the leading V is kept in the record.
  ASSERT_EQ(mqtt_so_verInfo_handle(topic("70001", "7"), sealed(release("f", "70001", KIVO_SO_PLUGIN_V2, "V1.2.10"))), 0);
  EXPECT_EQ(convert("70001"), R"({"tag":"v2","hex":"0a0b"})");
  char v[16];
  ASSERT_EQ(get_soVersion_by_mid("70001", v, sizeof v), 0);
  EXPECT_STREQ(v, "V1.2.10");
}

TEST_F(SoService, ReleaseListAndRetainedNoticeOnTheLocalBrokerInstallTheLibrary) {
  TestBroker broker;
  ASSERT_TRUE(broker.start());
  // The service's local MQTT client is pointed at the test broker before the service starts.
  local_mqtt_set_broker_uri(broker.uri().c_str());
  local_mqtt_set_retry_interval(1, 1);
  Peer peer(broker.uri(), "release-publisher");
  // The host's own model (70503) is registered by the service itself; a
  // device model is registered here.
  ASSERT_EQ(so_mqtt_sub_list_add("70001", {}), 0);
  // Both the release list and the notice are published before the service runs, so they can only
  // reach it once it subscribes.
  ASSERT_TRUE(peer.publish(topic("70001", "number"), sealed("[3]"), 1, 1));
  ASSERT_TRUE(peer.publish(topic("70001", "3"), sealed(release("dev", "70001", KIVO_SO_PLUGIN_V2, "2.0.0")), 1, 1));

  // The clock is switched to a fake one before the service starts.
  kivo_clock_use_fake(1700000000);
  ClockPump pump(5000);
  // The first refresh starts the service; a second call while it runs answers -1.
  ASSERT_EQ(kivo_so_refresh_server(), 0);
  EXPECT_EQ(kivo_so_refresh_server(), -1);
  // The version is recorded last, after the library is in place.
  ASSERT_TRUE(wait_until(
      [] {
        char v[16] = "";
        // Polled for up to 30 seconds: the record reaching 2.0.0 is the sign that the whole chain
        // has finished.
        return get_soVersion_by_mid("70001", v, sizeof v) == 0 && std::string(v) == "2.0.0";
      },
      std::chrono::seconds(30)))
      << test_log().text();
  EXPECT_EQ(convert("70001"), R"({"tag":"v2","hex":"0a0b"})");
  // The host model's number topic comes from the identity set up in SetUp, and the device model's
  // topic "3" from the published release list.
  EXPECT_TRUE(test_log().contains("will subscribe topic firmware/70503_481502093317/number"));
  EXPECT_TRUE(test_log().contains("will subscribe topic firmware/70001_481502093317/3"));
  // Stops the service started by the refresh before the broker goes away at the end of the scope.
  local_mqtt_service_stop_for_test();
}

}  // namespace
