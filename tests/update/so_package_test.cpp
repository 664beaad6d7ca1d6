// Host packages (released under the host's own model id): the configuration
// archive's version record decides which inner library archives install, the
// model configuration is replaced and reloaded, a targeted release covers all,
// and a package with a broken configuration installs nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/kivo_paths.h"
#include "runtime/codec/kivo_convert.h"
#include "runtime/kivo_mid_config.h"
#include "runtime/transfer/kivo_archive.h"
#include "support/recording_runner.h"
#include "support/test_env.h"
#include "support/test_https.h"
#include "support/test_identity.h"
#include "update/kivo_so_config.h"
#include "update/kivo_so_update.h"

namespace fs = std::filesystem;

namespace {

// The fixture shares one HTTPS server across the suite; each test gets a blank configuration and a
// fresh work directory under the board root.
class SoPackage : public ::testing::Test {
 protected:
  // The server starts once for the whole suite; if it fails to start, setup aborts with the
  // server's error log attached.
  static void SetUpTestSuite() {
    server_ = std::make_unique<TestHttpsServer>();
    ASSERT_TRUE(server_->start()) << server_->error_log();
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    test_home_identity_setup("127.0.0.1");  // the host's model id is 70503
    // Removing the configuration directory and then reloading clears every version record, special
    // version and model configuration left by an earlier test, so `ver` answers "" until something
    // is installed.
    fs::remove_all(kivo_path(KIVO_PATH_CONF_DIR));
    (void)kivo_so_config_load();
    so_download_settings_t s;
    // Downloads go to the test server over HTTPS, so its CA file must be in the download settings
    // before any update task runs.
    s.ca_file = server_->ca_file();
    so_download_settings_set(s);
    work_ = test_board_root() + "/hp";
    fs::remove_all(work_);
  }
  // A .tar.gz of `files` (member name → content) at `path`.
  void pack(const std::string& path, const std::vector<std::pair<std::string, std::string>>& files) {
    // The ".src" directory is wiped and refilled on each call, so members from an earlier call
    // with the same path never end up in the new archive; the ASSERT only leaves this helper, not
    // the test.
    const std::string src = path + ".src";
    fs::remove_all(src);
    fs::create_directories(src);
    for (const auto& [name, content] : files) write_file(src + "/" + name, content);
    ASSERT_EQ(kivo_archive_create(src, path), 0);
  }
  // The host package with a cfg archive (unless `so_config` is null) and two lib archives; its URL.
  std::string package(const char* so_config, const std::string& name) {
    // The outer package's members are themselves archives, named as the updater sees them:
    // "cfg.tar.gz" first when a record is given, then "lib70001.tar.gz" and "lib70002.tar.gz".
    std::vector<std::pair<std::string, std::string>> inner;
    if (so_config) {
      // The mid_config.json text is fixed, and the first test compares the installed file with it
      // byte for byte.
      pack(work_ + "/cfg.tar.gz", {{"so_config.json", so_config}, {"mid_config.json", R"({"70001":{"type_value":9}})"}});
      inner.emplace_back("cfg.tar.gz", read_file_text(work_ + "/cfg.tar.gz"));
    }
    pack(work_ + "/lib70001.tar.gz", {{"lib70001.so", read_file_text(KIVO_SO_PLUGIN_V2)}});
    pack(work_ + "/lib70002.tar.gz", {{"lib70002.so", read_file_text(KIVO_SO_PLUGIN_V2)}});
    inner.emplace_back("lib70001.tar.gz", read_file_text(work_ + "/lib70001.tar.gz"));
    inner.emplace_back("lib70002.tar.gz", read_file_text(work_ + "/lib70002.tar.gz"));
    pack(work_ + "/" + name, inner);
    const std::string bytes = read_file_text(work_ + "/" + name);
    server_->put(name, bytes);
    // The "?m=" value is the MD5 of the outer package's bytes as served.
    return server_->url("/" + name) + "?m=" + test_md5_hex(bytes);
  }
  static std::string ver(const char* mid) {
    char v[32] = "";
    // An empty string means the lookup failed, so "" stands for "no version recorded".
    return get_soVersion_by_mid(mid, v, sizeof v) == 0 ? v : "";
  }
  static std::string convert(const char* mid) {
    char out[128] = "";
    // Converts the fixed input "0a0b" through the model's installed library; "<failed>" means no
    // usable library answered, and the "tag" field shows which plug-in build (v1 or v2) did.
    return hex_to_json(mid, "0a0b", out) == 0 ? std::string(out) : std::string("<failed>");
  }
  static std::unique_ptr<TestHttpsServer> server_;
  std::string work_;
};
std::unique_ptr<TestHttpsServer> SoPackage::server_;

// The package's version record gives both library models version 1.0.5.
const char kRecord[] = R"({"70001":{"ver":"1.0.5"},"70002":{"ver":"1.0.5"}})";

TEST_F(SoPackage, NewerModelsInstallAndTheModelConfigurationIsReplaced) {
  ASSERT_EQ(update_so_version("70001", "2.0.0"), 0);  // newer than the package's
  ASSERT_EQ(update_so_version("70002", "1.0"), 0);    // unreadable: counts as older
  const std::string url = package(kRecord, "p1.tar.gz");
  // The model id 70503 is the host's own, so the download is handled as a host package; the empty
  // last argument means this is not a targeted release.
  ASSERT_EQ(soFile_update_task("70503", "0.0", "1.0.0", url.c_str(), ""), 0) << test_log().text();
  // 70001 keeps its 2.0.0 record because it is newer than the package's 1.0.5.
  EXPECT_EQ(ver("70001"), "2.0.0");
  EXPECT_EQ(convert("70001"), "<failed>") << "not installed: the installed version is newer";
  EXPECT_EQ(ver("70002"), "1.0.5");
  EXPECT_EQ(convert("70002"), R"({"tag":"v2","hex":"0a0b"})");
  // The host's own version is taken from the task's new-version argument, 1.0.0, not from the
  // record.
  EXPECT_EQ(ver("70503"), "1.0.0");
  EXPECT_EQ(read_file_text(kivo_path(KIVO_PATH_MID_CONFIG)), R"({"70001":{"type_value":9}})");
  // Besides the file on disk, the reloaded in-memory model configuration must already contain the
  // new entry.
  auto doc = get_mid_config_json();
  ASSERT_TRUE(doc);
  EXPECT_TRUE(cJSON_GetObjectItemCaseSensitive(doc.get(), "70001"));
  EXPECT_TRUE(test_log().contains("file name :lib70002.tar.gz , extract mid 70002"));
}

TEST_F(SoPackage, SpecialVersionsAreSkippedUnlessTheReleaseCoversAll) {
  // A special version recorded for 70001 makes a normal host package pass over that model, while
  // 70002 still installs.
  ASSERT_EQ(update_so_special_version("70001", "4"), 0);
  std::string url = package(kRecord, "p2.tar.gz");
  ASSERT_EQ(soFile_update_task("70503", "0.0", "1.0.0", url.c_str(), ""), 0) << test_log().text();
  EXPECT_TRUE(test_log().contains("70001 local so library is special version,ignore!"));
  EXPECT_EQ(convert("70001"), "<failed>");
  EXPECT_EQ(convert("70002"), R"({"tag":"v2","hex":"0a0b"})");

  // A targeted host release installs every library without version checks.
  url = package(nullptr, "p3.tar.gz");
  // The last argument "9" makes this a targeted release; the package has no cfg archive at all,
  // yet 70001 installs, so no version record is consulted.
  ASSERT_EQ(soFile_update_task("70503", "1.0.0", "1.0.1", url.c_str(), "9"), 0) << test_log().text();
  EXPECT_EQ(convert("70001"), R"({"tag":"v2","hex":"0a0b"})");
}

TEST_F(SoPackage, BrokenConfigurationInstallsNothing) {
  // Text that does not parse and valid JSON that is an array instead of an object are both
  // refused, with the same log line.
  for (const char* bad : {"not json", "[1]"}) {
    SCOPED_TRACE(bad);
    const std::string url = package(bad, "bad.tar.gz");
    // The whole task fails: no library, no host version and no model configuration are written.
    EXPECT_EQ(soFile_update_task("70503", "0.0", "1.0.0", url.c_str(), ""), -1);
    EXPECT_TRUE(test_log().contains("so config file isn't json type"));
    EXPECT_EQ(convert("70002"), "<failed>");
    EXPECT_EQ(ver("70503"), "");
    EXPECT_FALSE(file_exists(kivo_path(KIVO_PATH_MID_CONFIG)));
  }
}

}  // namespace
