// The host's software update against a real nginx over HTTPS, with the
// fault-injecting relay in front of it where the transfer must break: cuts
// resumed to the right package, a whole body answering a range request, a
// server without ranges, a stall abandoned after the low-speed window, one
// update at a time, the failure counters ending in a reboot through the
// runner, the version query and the start-up check of a leftover package.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "faultproxy.h"
#include "model/identity/kivo_info.h"
#include "platform/kivo_paths.h"
#include "runtime/kivo_clock.h"
#include "support/fake_clock.h"
#include "support/recording_runner.h"
#include "support/test_env.h"
#include "support/test_https.h"
#include "update/kivo_ota.h"

namespace fs = std::filesystem;

namespace {

// Size of the served package in bytes (204800). Every package URL ends in this number, and the
// failure records show the last path segment is read as the expected size: with "/ota/ok/999999"
// the local size 204800 is compared against 999999.
constexpr size_t kBodySize = 200 * 1024;
const std::string kSize = std::to_string(kBodySize);

// Used both when files are put on the server and when the downloaded package is compared, with the
// same size and seed each time.
std::string body() { return test_pattern_bytes(kBodySize, 7); }

// A location that serves the package with the given extra directives.
std::string package_location(const std::string& prefix, const std::string& md5, const std::string& filename,
                             const std::string& extra = "") {
  // The "^~" prefix match stops nginx from trying regex locations for these paths. Each block
  // sends the Md5 and Content-Disposition filename headers that the update reads, and `extra` is
  // placed inside the block after them.
  return "    location ^~ " + prefix + " { add_header Md5 " + md5 +
         "; add_header Content-Disposition 'attachment; filename=\"" + filename + "\"'; " + extra + " }\n";
}

// The HTTPS server is shared by the whole suite, while the relay exists only for the tests that
// call relay(). log_mark_ limits access-log lookups to the current test.
class Ota : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The server starts once per suite, so its files and its growing access log are shared by
    // every test.
    server_ = std::make_unique<TestHttpsServer>();
    const std::string md5 = test_md5_hex(body());
    const std::string pkg = std::string(KIVO_OTA_PACKAGE_BASE) + ".tar.gz";
    // Each prefix exercises one server behaviour. ok serves normally. none disables ranges and
    // also advertises Accept-Ranges none. whole disables ranges without advertising it, so a range
    // request gets a plain 200. badmd5 sends a wrong digest, noname a wrong filename and malformed
    // an Md5 header that is not a digest.
    const std::string locations =
        package_location("/ota/ok/", md5, pkg) +
        package_location("/ota/none/", md5, pkg, "max_ranges 0; add_header Accept-Ranges none;") +
        package_location("/ota/whole/", md5, pkg, "max_ranges 0;") +
        package_location("/ota/badmd5/", "00112233445566778899aabbccddeeff", pkg) +
        package_location("/ota/noname/", md5, "other.tar.gz") +
        package_location("/ota/malformed/", "not-a-digest", pkg);
    ASSERT_TRUE(server_->start(locations)) << server_->error_log();
    // Each body is stored under its size, so the URL's last segment matches the real length.
    for (const char* dir : {"ok", "none", "whole", "badmd5", "noname", "malformed"})
      server_->put(std::string("ota/") + dir + "/" + kSize, body());
    // A URL whose last segment is not the package's size.
    server_->put("ota/ok/999999", body());
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    // Clears any partial package, header or check file an earlier test left, which would otherwise
    // be resumed or verified.
    fs::remove_all(kivo_path(KIVO_PATH_COMPRESS_DIR));
    fs::create_directories(kivo_path(KIVO_PATH_CONF_DIR));
    fs::remove(kivo_path(KIVO_PATH_SYSTEM_OPER_LOG));
    // Default settings except the test CA, so certificate checks pass, and a 2 s low-speed window,
    // which sets the stall test's lower time bound.
    kivo_ota_settings_t s;
    s.ca_file = server_->ca_file();
    s.low_speed_time_s = 2;
    kivo_ota_settings_set(s);
    // The access log only grows during the suite, so its current length marks where this test's
    // requests begin.
    log_mark_ = server_->access_log().size();
  }
  void TearDown() override {
    proxy_.reset();
    // Settings go back to defaults so a later suite does not inherit the test CA or the short
    // window.
    kivo_ota_settings_set(kivo_ota_settings_t{});
  }

  // The relay in front of the server with `rules`; URLs through it.
  void relay(const faultproxy_rules_t& rules) {
    proxy_ = std::make_unique<FaultProxy>(server_->port(), rules);
    ASSERT_TRUE(proxy_->start());
  }
  // The relay cutting the first `times` body transfers after 60000 bytes.
  void relay_cutting(int times) {
    faultproxy_rules_t r;
    r.cut_after = 60000;
    r.cut_times = times;
    relay(r);
  }
  // The update ended with the served package in place, handed to the installer once.
  static void expect_installed() {
    EXPECT_TRUE(package() == body()) << "the package on disk differs from the served one";
    EXPECT_EQ(installer_runs(), std::vector<std::string>{installer_command()});
  }
  std::string url(const std::string& path) const {
    return proxy_ ? "https://127.0.0.1:" + std::to_string(proxy_->port()) + path : server_->url(path);
  }
  // Access-log lines of this test for `method` requests of `path`.
  std::vector<std::string> requests(const std::string& method, const std::string& path) const {
    std::vector<std::string> out;
    const std::string log = server_->access_log().substr(log_mark_);
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
      if (line.find("\"" + method + " " + path + " ") != std::string::npos) out.push_back(line);
    return out;
  }
  // The status of an access-log line: the three digits after the request's
  // closing quote.
  static int status_of(const std::string& line) {
    // Every `" ` is tried because not every quote closes the request. In `"GET /p HTTP/1.1" 206
    // 143104 ...` the four characters after the first match are "206 ", which gives 206. It
    // returns 0 when no three digits followed by a space are found.
    for (size_t at = line.find("\" "); at != std::string::npos; at = line.find("\" ", at + 1)) {
      const std::string code = line.substr(at + 2, 4);
      if (code.size() == 4 && code[3] == ' ' && std::isdigit(static_cast<unsigned char>(code[0])) &&
          std::isdigit(static_cast<unsigned char>(code[1])) && std::isdigit(static_cast<unsigned char>(code[2])))
        return std::stoi(code.substr(0, 3));
    }
    return 0;
  }
  static std::string package() { return read_file_text(kivo_path(KIVO_PATH_OTA_PACKAGE)); }
  static std::vector<std::string> installer_runs() {
    std::vector<std::string> out;
    for (const std::string& c : test_runner().commands())
      if (c.rfind("flock ", 0) == 0) out.push_back(c);
    return out;
  }
  static std::string installer_command() {
    // flock -x takes an exclusive lock, -n fails instead of waiting and -o closes the lock
    // descriptor before the installer runs. The argument "ota" follows the installer path.
    return std::string("flock -xno ") + kivo_path(KIVO_PATH_OTA_LOCK) + " " + kivo_path(KIVO_PATH_OTA_INSTALLER) +
           " ota";
  }
  // Runs the update on the fake clock, which the reboot's settling wait needs.
  void run_to_reboot(const std::string& u) {
    // The pump exists only for the kivo_ota call. The tests that use this helper switch back with
    // kivo_clock_use_real after each case.
    kivo_clock_use_fake(1700000000);
    ClockPump pump(1000);
    kivo_ota(u);
  }
  // Both commands must appear in the runner's record as whole commands (anchored patterns). Either
  // one alone does not count as a reboot.
  static bool rebooted() { return test_runner().find("^sync$") >= 0 && test_runner().find("^reboot$") >= 0; }

  static std::unique_ptr<TestHttpsServer> server_;
  std::unique_ptr<FaultProxy> proxy_;
  size_t log_mark_ = 0;
};
std::unique_ptr<TestHttpsServer> Ota::server_;

// The relay cuts each of the first two transfers after 60000 bytes, so the package grows
// 0→60000→120000 and the third request fetches the last 84800 bytes of 204800.
TEST_F(Ota, BodyCutTwiceResumesAndCompletesInThreeRequests) {
  relay_cutting(2);
  const std::string path = "/ota/ok/" + kSize;
  kivo_ota(url(path));
  EXPECT_EQ(proxy_->cuts(), 2);
  const auto gets = requests("GET", path);
  ASSERT_EQ(gets.size(), 3u) << server_->access_log();
  EXPECT_EQ(status_of(gets[0]), 200);
  EXPECT_EQ(status_of(gets[1]), 206) << "the second request resumes";
  EXPECT_EQ(status_of(gets[2]), 206) << "the third request resumes";
  expect_installed();
  // The header and check files go before the installer runs; the package stays for it.
  EXPECT_FALSE(file_exists(kivo_path(KIVO_PATH_OTA_HEADER)));
  EXPECT_FALSE(file_exists(kivo_path(KIVO_PATH_OTA_PACKAGE_MD5)));
  EXPECT_FALSE(rebooted());
  EXPECT_FALSE(kivo_ota_is_upgrading());
}

// With max_ranges 0 nginx answers the resume with 200 and the full body. An exact size of 204800,
// rather than 60000+204800=264800, shows the partial file was replaced instead of extended.
TEST_F(Ota, WholeBodyAnsweringARangeRequestReplacesThePartialFile) {
  relay_cutting(1);
  const std::string path = "/ota/whole/" + kSize;
  kivo_ota(url(path));
  const auto gets = requests("GET", path);
  ASSERT_EQ(gets.size(), 2u) << server_->access_log();
  EXPECT_EQ(status_of(gets[1]), 200) << "the server ignores the range";
  EXPECT_EQ(package().size(), kBodySize) << "the whole body was appended to the partial file";
  expect_installed();
}

// With Accept-Ranges none no attempt resumes. The fresh-start line is logged once for each of the
// three requests, and the resume line never appears.
TEST_F(Ota, ServerWithoutRangesStartsEveryAttemptEmpty) {
  relay_cutting(2);
  const std::string path = "/ota/none/" + kSize;
  kivo_ota(url(path));
  ASSERT_EQ(requests("GET", path).size(), 3u) << server_->access_log();
  EXPECT_TRUE(test_log().contains("The http server don't support resume download !"));
  int fresh = 0;
  for (const std::string& line : test_log().lines()) fresh += line.find("NO FILE OR SERVER IS NO SUPPORT") != std::string::npos;
  EXPECT_EQ(fresh, 3);
  EXPECT_FALSE(test_log().contains("Keep download the file"));
  expect_installed();
}

// The relay lets 50000 bytes through and then sends nothing, once. The transfer must last at least
// the 2 s window but be given up well before 30 s, and the second request resumes with 206.
TEST_F(Ota, StalledTransferIsAbandonedAfterTheLowSpeedWindowAndResumed) {
  faultproxy_rules_t r;
  r.stall_after = 50000;
  r.stall_rate = 0;
  r.stall_times = 1;
  relay(r);
  const std::string path = "/ota/ok/" + kSize;
  const auto start = std::chrono::steady_clock::now();
  kivo_ota(url(path));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(test_log().contains("stalled")) << test_log().text();
  EXPECT_GE(took, std::chrono::seconds(2)) << "abandoned before the low-speed window ended";
  EXPECT_LT(took, std::chrono::seconds(30)) << "the stall was not abandoned at the window's end";
  const auto gets = requests("GET", path);
  ASSERT_EQ(gets.size(), 2u) << server_->access_log();
  EXPECT_EQ(status_of(gets[1]), 206);
  expect_installed();
}

// hold keeps the relay from answering, so the first update stays in progress while the second is
// attempted.
TEST_F(Ota, SecondUpgradeIsRefusedWhileOneRuns) {
  relay(faultproxy_rules_t{});
  proxy_->hold(true);
  const std::string path = "/ota/ok/" + kSize;
  ASSERT_EQ(kivo_ota_thread(url(path).c_str()), 0);
  ASSERT_TRUE(wait_until([&] { return proxy_->waiting() >= 1; }, std::chrono::seconds(10)));
  EXPECT_TRUE(kivo_ota_is_upgrading());
  // The refused call returns -1 and logs both lines without disturbing the update already running.
  EXPECT_EQ(kivo_ota_thread(url(path).c_str()), -1);
  EXPECT_TRUE(test_log().contains("It is upgrade now!!!!!!"));
  EXPECT_TRUE(test_log().contains("will cancel this upgrade"));
  proxy_->hold(false);
  ASSERT_TRUE(wait_until([] { return !kivo_ota_is_upgrading(); }, std::chrono::seconds(30)));
  expect_installed();  // the running update went on, the second never ran
  // Not over a link whose certificate nothing checks.
  EXPECT_EQ(kivo_ota_thread("http://127.0.0.1/ota/1"), -1);
  EXPECT_FALSE(kivo_ota_is_upgrading());
}

// Five failed verifications: the package goes and the host reboots through
// the runner; the installer never runs.
TEST_F(Ota, FiveFailedVerificationsRemoveThePackageAndReboot) {
  struct Case {
    const char* what;
    std::string path;
    const char* record;
  } cases[] = {
      {"the URL's last segment is not the size", "/ota/ok/999999",
       "ota_pack_localsize is 204800;ota_pack_size is 999999.000000"},
      {"the MD5 differs", "/ota/badmd5/" + kSize, "ota_pack_localsize is 204800;ota_pack_size is 204800.000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The runner, log, operation log and access-log mark are reset so each case counts only its
    // own commands, records and requests.
    test_runner().clear();
    test_log().clear();
    fs::remove(kivo_path(KIVO_PATH_SYSTEM_OPER_LOG));
    log_mark_ = server_->access_log().size();
    run_to_reboot(server_->url(c.path));
    EXPECT_EQ(requests("GET", c.path).size(), 5u);
    EXPECT_TRUE(installer_runs().empty());
    EXPECT_TRUE(rebooted());
    EXPECT_FALSE(file_exists(kivo_path(KIVO_PATH_OTA_PACKAGE)));
    // Every failure is in both records.
    for (auto id : {KIVO_PATH_OTA_DOWNLOAD_ERROR, KIVO_PATH_SYSTEM_OPER_LOG}) {
      const std::string rec = read_file_text(kivo_path(id));
      size_t n = 0;
      for (size_t at = rec.find(c.record); at != std::string::npos; at = rec.find(c.record, at + 1)) ++n;
      EXPECT_EQ(n, 5u) << kivo_path(id) << ":\n" << rec;
    }
    // Undoes the fake clock set by run_to_reboot before the next case.
    kivo_clock_use_real();
  }
}

// Headers that give no package to download, and a server that cannot be
// reached: five failed transfers reboot, and nothing is written.
TEST_F(Ota, FiveFailedTransfersReboot) {
  struct Case {
    const char* what;
    std::string url;
    const char* last_record;
  } cases[] = {
      {"the file name is not the package's", server_->url("/ota/noname/" + kSize),
       "ota failed retry more than 5 times in download"},
      {"the Md5 header is not a digest", server_->url("/ota/malformed/" + kSize),
       "ota failed retry more than 5 times in download"},
      {"no server", "https://127.0.0.1:1/ota/" + kSize, "ota failed retry more than 5 times in head_curl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_runner().clear();
    fs::remove_all(kivo_path(KIVO_PATH_COMPRESS_DIR));
    log_mark_ = server_->access_log().size();
    run_to_reboot(c.url);
    EXPECT_TRUE(rebooted());
    EXPECT_TRUE(installer_runs().empty());
    EXPECT_TRUE(read_file_text(kivo_path(KIVO_PATH_OTA_DOWNLOAD_ERROR)).find(c.last_record) != std::string::npos);
    EXPECT_FALSE(file_exists(kivo_path(KIVO_PATH_OTA_PACKAGE)));
    EXPECT_FALSE(file_exists(kivo_path(KIVO_PATH_OTA_PACKAGE_MD5)));
    // Only the path from "/ota/" onward is searched in the access log. For the unreachable host
    // that path never reaches the server at all.
    const std::string served = c.url.substr(c.url.find("/ota/"));
    EXPECT_EQ(requests("GET", served).size(), 0u);
    kivo_clock_use_real();
  }
}

// The distribution host picks the configured environment: kf-dis goes to development, ts-dis to
// test and any other host to production. The base URLs are written both without ("/dev") and with
// ("/test/") a trailing slash, and both reach the same path.
TEST_F(Ota, VersionQueryFollowsTheDistributionHostAndChecksTheCertificate) {
  const std::string path = "/svr/wifiModule/Lastversion/481502093317";
  server_->put("dev" + path, R"({"r":200,"ver":"1101"})");
  server_->put("test" + path, R"({"r":200,"ver":"2202"})");
  server_->put("prod" + path, R"({"r":200,"ver":"3303"})");
  server_->put("five" + path, R"({"r":200,"ver":"33031"})");
  server_->put("r500" + path, R"({"r":500,"ver":"3303"})");
  server_->put("junk" + path, "ver=3303");
  const auto config = [&](const std::string& prod) {
    write_file(kivo_path(KIVO_PATH_OTA_SERVICE_CONFIG), R"({"development":")" + server_->url("/dev") +
                                                            R"(","test":")" + server_->url("/test/") +
                                                            R"(","production":")" + prod + R"("})");
  };
  struct Case {
    const char* what;
    const char* dis_host;
    std::string prod;
    bool trusted;
    std::string expect;
  } cases[] = {
      {"development", "kf-dis.example", server_->url("/prod"), true, "1101"},
      {"test", "ts-dis.example", server_->url("/prod"), true, "2202"},
      {"production", "dis.example", server_->url("/prod"), true, "3303"},
      {"a 5-character version", "dis.example", server_->url("/five"), true, ""},
      {"r other than 200", "dis.example", server_->url("/r500"), true, ""},
      {"not JSON", "dis.example", server_->url("/junk"), true, ""},
      {"untrusted certificate", "dis.example", server_->url("/prod"), false, ""},
      {"plain http address", "dis.example", "http://127.0.0.1:1/prod", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(product_set_dis_server_info(c.dis_host, 1885), 0);
    config(c.prod);
    // Only ca_file changes per case, so the 2 s window from SetUp stays. An untrusted CA must
    // yield "" just like a bad reply.
    kivo_ota_settings_t s = kivo_ota_settings_get();
    s.ca_file = c.trusted ? server_->ca_file() : server_->other_ca_file();
    kivo_ota_settings_set(s);
    EXPECT_EQ(kivo_ota_version_check(), c.expect);
  }
  fs::remove(kivo_path(KIVO_PATH_OTA_SERVICE_CONFIG));
  // With no service configuration file the query returns "".
  EXPECT_EQ(kivo_ota_version_check(), "");
}

// The check file uses the md5sum layout: digest, two spaces, path. The package and check file
// stay, with result 0, only when the digest matches the package bytes and the named path is the
// package. Otherwise both are removed and the result is -1.
TEST_F(Ota, StartUpCheckKeepsOnlyAPackageItsCheckFileMatches) {
  const std::string pkg = kivo_path(KIVO_PATH_OTA_PACKAGE);
  const std::string check = kivo_path(KIVO_PATH_OTA_PACKAGE_MD5);
  const std::string other = kivo_path_join(KIVO_PATH_COMPRESS_DIR, "/other");
  const std::string bytes = "package bytes";
  const std::string md5 = test_md5_hex(bytes);
  struct Case {
    const char* what;
    bool package;
    std::string check_text;  // "" : no check file
    int rc;
    bool kept;
  } cases[] = {
      {"nothing there", false, "", -1, false},
      {"package without a check file", true, "", -1, false},
      {"matching check file", true, md5 + "  " + pkg + "\n", 0, true},
      {"check file of other bytes", true, test_md5_hex("other") + "  " + pkg + "\n", -1, false},
      {"check file naming another file", true, md5 + "  " + other + "\n", -1, false},
      {"check file that is not one", true, "garbage\n", -1, false},
      {"short first line", true, "abc\n" + md5 + "  " + pkg + "\n", -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(kivo_path(KIVO_PATH_COMPRESS_DIR));
    // The other file holds the same bytes, so the case naming it would pass on the digest alone.
    // It fails only because the path is wrong.
    write_file(other, bytes);
    if (c.package) write_file(pkg, bytes);
    if (!c.check_text.empty()) write_file(check, c.check_text);
    EXPECT_EQ(ota_package_verify(), c.rc);
    EXPECT_EQ(file_exists(pkg), c.kept);
    EXPECT_EQ(file_exists(check), c.kept);
  }
  // An empty record with 0 is refused with -1.
  EXPECT_EQ(download_error_record("", 0), -1);
}

}  // namespace
