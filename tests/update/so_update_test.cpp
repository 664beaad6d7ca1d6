// Plug-in releases fetched from a real nginx over HTTPS and installed: the
// installed library visibly changes what a conversion gives; a wrong MD5, a
// URL without one, a hostile archive, an incomplete library or an archive
// without the model's library install nothing and leave the record; a library
// replaced while another thread converts through it does not crash it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/kivo_paths.h"
#include "runtime/codec/kivo_convert.h"
#include "runtime/transfer/kivo_archive.h"
#include "support/recording_runner.h"
#include "support/test_env.h"
#include "support/test_https.h"
#include "update/kivo_so_config.h"
#include "update/kivo_so_update.h"

namespace fs = std::filesystem;

namespace {

// The fixture shares one HTTPS server across the suite; each test starts with a blank
// configuration and an empty "pkgwork" directory.
class SoUpdate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<TestHttpsServer>();
    ASSERT_TRUE(server_->start()) << server_->error_log();
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    fs::remove_all(kivo_path(KIVO_PATH_CONF_DIR));
    (void)kivo_so_config_load();
    so_download_settings_t s;
    s.ca_file = server_->ca_file();
    so_download_settings_set(s);
    work_ = test_board_root() + "/pkgwork";
    fs::remove_all(work_);
  }
  // A package holding `files` (name → source file), served as `name`; returns its URL with "?m=".
  std::string serve(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files,
                    std::string md5 = "") {
    // Each entry copies an existing file in under the given member name; a non-empty `md5` is put
    // into the URL in place of the archive's real digest.
    const std::string src = work_ + "/" + name + ".src";
    fs::create_directories(src);
    for (const auto& [member, from] : files) fs::copy_file(from, src + "/" + member, fs::copy_options::overwrite_existing);
    const std::string archive = work_ + "/" + name;
    EXPECT_EQ(kivo_archive_create(src, archive), 0);
    const std::string bytes = read_file_text(archive);
    server_->put(name, bytes);
    return server_->url("/" + name) + "?m=" + (md5.empty() ? test_md5_hex(bytes) : md5);
  }
  static std::string convert(const char* mid) {
    char out[128] = "";
    // Converts "0a0b" through the installed library; "<failed>" means no usable library, and "tag"
    // tells the v1 build from the v2 build.
    return hex_to_json(mid, "0a0b", out) == 0 ? std::string(out) : std::string("<failed>");
  }
  static std::string installed_ver(const char* mid) {
    char v[32] = "";
    return get_soVersion_by_mid(mid, v, sizeof v) == 0 ? v : "";
  }
  // This is the installed path of a model's library, which the tests read or write directly.
  std::string lib(const char* mid) const { return kivo_path_join(KIVO_PATH_LIB_DIR, std::string("lib") + mid + ".so"); }
  static std::unique_ptr<TestHttpsServer> server_;
  std::string work_;
};
std::unique_ptr<TestHttpsServer> SoUpdate::server_;

TEST_F(SoUpdate, NewerLibraryReplacesTheInstalledOneAndConvertsDifferently) {
  // Before any install, no library answers for 70001.
  EXPECT_EQ(convert("70001"), "<failed>");
  const std::string v1 = serve("v1.tar.gz", {{"lib70001.so", KIVO_SO_PLUGIN_V1}});
  // The task goes from "0.0" to "1.0.1"; the empty last argument records no special version.
  ASSERT_EQ(soFile_update_task("70001", "0.0", "1.0.1", v1.c_str(), ""), 0) << test_log().text();
  EXPECT_TRUE(test_log().contains("so file md5 verify successfully!"));
  EXPECT_EQ(convert("70001"), R"({"tag":"v1","hex":"0a0b"})");
  EXPECT_EQ(installed_ver("70001"), "1.0.1");

  // The package also carries a README member, which must not reach the library directory.
  const std::string v2 = serve("v2.tar.gz", {{"lib70001.so", KIVO_SO_PLUGIN_V2}, {"README", KIVO_SO_PLUGIN_V1}});
  // The last argument "7" is stored as the model's special version, next to version 1.0.2.
  ASSERT_EQ(soFile_update_task("70001", "1.0.1", "1.0.2", v2.c_str(), "7"), 0) << test_log().text();
  EXPECT_EQ(convert("70001"), R"({"tag":"v2","hex":"0a0b"})");
  EXPECT_EQ(installed_ver("70001"), "1.0.2");
  char special[8];
  ASSERT_EQ(get_soSpecialVer_by_mid("70001", special, sizeof special), 0);
  EXPECT_STREQ(special, "7");
  // The replaced V1 library is kept beside the new one under the ".last" suffix.
  EXPECT_EQ(read_file_text(lib("70001") + ".last"), read_file_text(KIVO_SO_PLUGIN_V1)) << "the last good one kept";
  EXPECT_FALSE(file_exists(kivo_path_join(KIVO_PATH_LIB_DIR, "README")));
  // Each release took one request: the first success ends the attempts.
  const std::string log = server_->access_log();
  // find and rfind agree only when "GET /v2.tar.gz" appears at most once; the install succeeded,
  // so there was exactly one request.
  EXPECT_EQ(log.find("GET /v2.tar.gz"), log.rfind("GET /v2.tar.gz"));
  // Nothing left in the download directory.
  EXPECT_TRUE(fs::is_empty(kivo_path(KIVO_PATH_SO_TEMP_DIR)));
}

TEST_F(SoUpdate, FailedStepsInstallNothingAndKeepTheRecord) {
  const std::string v1 = serve("v1.tar.gz", {{"lib70001.so", KIVO_SO_PLUGIN_V1}});
  ASSERT_EQ(soFile_update_task("70001", "0.0", "1.0.1", v1.c_str(), ""), 0) << test_log().text();
  // This snapshot is taken after the V1 install, so each failing case can be shown to leave the
  // record untouched.
  const std::string record = read_file_text(kivo_path(KIVO_PATH_SO_CONFIG));

  struct Case {
    const char* what;
    std::string url;
    const char* log;
  };
  // v2.tar.gz is served but only ever referred to without "?m=" (the "no md5" case); the check
  // after the loop shows it was never requested.
  const std::string v2 = serve("v2.tar.gz", {{"lib70001.so", KIVO_SO_PLUGIN_V2}});
  const std::string not_elf = work_ + "/not-elf.so";
  // A text file posing as lib70001.so, so the archive is valid but its library cannot load.
  write_file(not_elf, "not an ELF file");
  const std::string no_md5 = server_->url("/v2.tar.gz");
  // Every case must fail with -1 and log its message; in "one bad library of two", the valid
  // lib70001.so is refused too because lib70002.so lacks the entry point.
  const Case cases[] = {
      {"wrong md5", serve("v2b.tar.gz", {{"lib70001.so", KIVO_SO_PLUGIN_V2}}, std::string(32, 'a')),
       "so file md5 verify failed!"},
      {"no md5", no_md5, "get md5 value from url failed!!"},
      {"incomplete library", serve("inc.tar.gz", {{"lib70001.so", KIVO_SO_PLUGIN_INCOMPLETE}}),
       "lacks a conversion entry point"},
      {"not a library", serve("txt.tar.gz", {{"lib70001.so", not_elf}}), "does not load"},
      {"another model only", serve("other.tar.gz", {{"lib70002.so", KIVO_SO_PLUGIN_V2}}), "holds no lib70001.so"},
      {"one bad library of two",
       serve("two.tar.gz", {{"lib70001.so", KIVO_SO_PLUGIN_V2}, {"lib70002.so", KIVO_SO_PLUGIN_INCOMPLETE}}),
       "lacks a conversion entry point"},
      {"not gzip", [&] {
         server_->put("plain.tar.gz", "plain text, no archive");
         // The served bytes match their MD5, so this case passes the checksum and fails only at
         // unpacking.
         return server_->url("/plain.tar.gz") + "?m=" + test_md5_hex("plain text, no archive");
       }(), "refused"},
      {"missing", server_->url("/none.tar.gz") + "?m=" + std::string(32, 'b'), "download failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_log().clear();
    EXPECT_EQ(soFile_update_task("70001", "1.0.1", "1.0.2", c.url.c_str(), ""), -1);
    EXPECT_TRUE(test_log().contains(c.log)) << test_log().text();
    // After each failure, V1 still converts, lib70002.so was never installed, the record is
    // unchanged and the download directory is empty.
    EXPECT_EQ(convert("70001"), R"({"tag":"v1","hex":"0a0b"})");
    EXPECT_FALSE(file_exists(kivo_path_join(KIVO_PATH_LIB_DIR, "lib70002.so")));
    EXPECT_EQ(read_file_text(kivo_path(KIVO_PATH_SO_CONFIG)), record);
    EXPECT_TRUE(fs::is_empty(kivo_path(KIVO_PATH_SO_TEMP_DIR)));
  }
  EXPECT_EQ(server_->access_log().find("GET /v2.tar.gz "), std::string::npos) << "no request without an MD5";
  // Six attempts at most for a file that is not there (the server logs a
  // request after its answer, so the last line may come a little later).
  auto gets = [&] {
    // Counts every "GET /none.tar.gz" line in the access log.
    size_t n = 0;
    const std::string log = server_->access_log();
    for (size_t at = log.find("GET /none.tar.gz"); at != std::string::npos; at = log.find("GET /none.tar.gz", at + 1)) ++n;
    return n;
  };
  // Waiting for six requests first, then requiring exactly six, shows that the download stops
  // retrying at six attempts.
  EXPECT_TRUE(wait_until([&] { return gets() >= 6; }));
  EXPECT_EQ(gets(), 6u);
  (void)v2;
}

TEST_F(SoUpdate, LibraryReplacedWhileAnotherThreadConvertsThroughIt) {
  const std::string lib_dir = kivo_path(KIVO_PATH_LIB_DIR);
  fs::create_directories(lib_dir);
  // V1 is copied straight into place with no update, so no version record exists for 70001.
  fs::copy_file(KIVO_SO_PLUGIN_V1, lib("70001"));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, calls{0};
  // The converter runs without pause until stopped; any answer other than the v1 or v2 output
  // counts as bad, including "<failed>".
  std::thread converter([&] {
    while (!stop.load()) {
      const std::string out = convert("70001");
      if (out != R"({"tag":"v1","hex":"0a0b"})" && out != R"({"tag":"v2","hex":"0a0b"})") bad.fetch_add(1);
      calls.fetch_add(1);
    }
  });
  const std::string src = work_ + "/swap";
  // Twenty swaps alternate the builds: even i installs V2 and odd i installs V1, so the last swap
  // (i = 19) leaves V1, which the final check expects.
  for (int i = 0; i < 20; ++i) {
    fs::remove_all(src);
    fs::create_directories(src);
    fs::copy_file(i % 2 ? KIVO_SO_PLUGIN_V1 : KIVO_SO_PLUGIN_V2, src + "/lib70001.so");
    const std::string archive = work_ + "/swap.tar.gz";
    ASSERT_EQ(kivo_archive_create(src, archive), 0);
    // This installs from a local archive, with no download or MD5 check.
    ASSERT_EQ(so_file_update_handle(archive.c_str(), "70001", ""), 0) << test_log().text();
  }
  // The thread must have made more than 50 conversions before it is stopped.
  ASSERT_TRUE(wait_until([&] { return calls.load() > 50; }));
  stop = true;
  converter.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(convert("70001"), R"({"tag":"v1","hex":"0a0b"})");
}

}  // namespace
