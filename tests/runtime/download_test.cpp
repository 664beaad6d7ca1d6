// Downloads against a real nginx on 127.0.0.1 with a certificate from a
// throw-away CA: the file and its MD5, certificate checks, the size bound,
// resuming by range (and a server that ignores ranges), a stalled transfer.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "platform/kivo_paths.h"
#include "runtime/transfer/kivo_download.h"
#include "support/recording_runner.h"
#include "support/test_env.h"
#include "support/test_https.h"

namespace {

// One HTTPS server is started once for the whole suite. It serves the same 300 KiB pattern at
// three paths: the normal one, one that ignores ranges and a slow one. The tests share this
// server, and its access log builds up across them.
class Download : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<TestHttpsServer>();
    ASSERT_TRUE(server_->start()) << server_->error_log();
    body_ = test_pattern_bytes(300 * 1024, 7);
    server_->put("pkg.bin", body_);
    server_->put("norange/pkg.bin", body_);
    server_->put("slow/pkg.bin", body_);
  }
  static void TearDownTestSuite() { server_.reset(); }
  // The destination is removed before each test, so no earlier test's file is taken as a partial
  // file to resume.
  void SetUp() override {
    dest_ = test_board_root() + "/dl/pkg.bin";
    std::filesystem::create_directories(test_board_root() + "/dl");
    std::filesystem::remove(dest_);
  }
  // The default bound of 1 MiB lies well above the 307200-byte body, so only the tests that lower
  // it hit the size limit.
  kivo_download_opts_t opts(const std::string& path) const {
    kivo_download_opts_t o;
    o.url = server_->url(path);
    o.dest_path = dest_;
    o.ca_file = server_->ca_file();
    o.max_bytes = 1024 * 1024;
    o.total_timeout_s = 60;
    return o;
  }
  static std::unique_ptr<TestHttpsServer> server_;
  static std::string body_;
  std::string dest_;
};
std::unique_ptr<TestHttpsServer> Download::server_;
std::string Download::body_;

TEST_F(Download, WholeFileWithItsMd5AndHeadersThroughTheBoardCaFile) {
  // The board's CA file is the default.
  write_file(kivo_path(KIVO_PATH_CA_FILE), read_file_text(server_->ca_file()));
  kivo_download_opts_t o = opts("/pkg.bin");
  // With ca_file cleared, the download falls back to the board's CA file, which was written just
  // above with the test CA.
  o.ca_file.clear();
  o.log_tag = "pkg";
  std::map<std::string, std::string> headers;
  o.on_header = [&](std::string_view n, std::string_view v) { headers[std::string(n)] = std::string(v); };
  kivo_download_result_t r;
  ASSERT_EQ(kivo_download(o, &r), 0) << test_log().text();
  EXPECT_EQ(r.error, KIVO_DL_OK);
  EXPECT_EQ(r.http_status, 200);
  EXPECT_EQ(r.md5, test_md5_hex(body_));
  EXPECT_EQ(r.file_size, static_cast<int64_t>(body_.size()));
  EXPECT_EQ(read_file_text(dest_), body_);
  EXPECT_FALSE(r.resumed);
  EXPECT_EQ(headers["Content-Length"], std::to_string(body_.size()));
  EXPECT_EQ(headers["Accept-Ranges"], "bytes");
  // The progress line uses log_tag as its prefix, and 307200 is 300 * 1024.
  EXPECT_TRUE(test_log().contains("pkg: 307200 of 307200 bytes (100%)")) << test_log().text();

  // A header request writes no file.
  std::filesystem::remove(dest_);
  headers.clear();
  // With head_only set, the headers still reach on_header, but no destination file is created.
  o.head_only = true;
  ASSERT_EQ(kivo_download(o, &r), 0);
  EXPECT_EQ(headers["Content-Length"], std::to_string(body_.size()));
  EXPECT_FALSE(file_exists(dest_));
}

TEST_F(Download, CertificateNotFromTheTrustedCaIsRefused) {
  // Two cases are checked: a CA from another authority, and a CA path that does not exist. Both
  // end as a TLS error with nothing received and an empty destination.
  for (const std::string& ca : {server_->other_ca_file(), test_board_root() + "/no-such-ca.pem"}) {
    kivo_download_opts_t o = opts("/pkg.bin");
    o.ca_file = ca;
    kivo_download_result_t r;
    EXPECT_EQ(kivo_download(o, &r), -1) << ca;
    EXPECT_EQ(r.error, KIVO_DL_ERR_TLS) << ca << " " << r.curl_code;
    EXPECT_EQ(r.received, 0);
    EXPECT_EQ(read_file_text(dest_), "");
  }
  // find equals rfind only when the request appears at most once.
  EXPECT_EQ(server_->access_log().find("GET /pkg.bin"), server_->access_log().rfind("GET /pkg.bin"))
      << "at most the trusted test's request reached the server";
}

TEST_F(Download, BadOptionsAndHttpErrors) {
  kivo_download_opts_t o = opts("/pkg.bin");
  // A plain http URL is refused as a bad option (-2), and a null result pointer is accepted in
  // that case.
  o.url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/pkg.bin";
  EXPECT_EQ(kivo_download(o, nullptr), -2);
  o = opts("/pkg.bin");
  o.max_bytes = 0;
  EXPECT_EQ(kivo_download(o, nullptr), -2);

  // A 404 response is reported as an HTTP error with its status, and the destination is left
  // empty.
  o = opts("/missing.bin");
  kivo_download_result_t r;
  EXPECT_EQ(kivo_download(o, &r), -1);
  EXPECT_EQ(r.error, KIVO_DL_ERR_HTTP);
  EXPECT_EQ(r.http_status, 404);
  EXPECT_EQ(read_file_text(dest_), "");
}

TEST_F(Download, SizeBoundCoversTheWholeFile) {
  struct Case {
    int64_t bound;
    int64_t kept;  // bytes of a partial file resumed
    int rc;
  };
  const int64_t size = static_cast<int64_t>(body_.size());
  // The bound counts kept bytes plus new ones. With 1000 kept and a bound of 307199, the remaining
  // 306200 bytes would fit on their own, yet the download fails.
  for (const Case& c : {Case{size - 1, 0, -1}, Case{size, 0, 0}, Case{size - 1, 1000, -1}, Case{size, 1000, 0}}) {
    SCOPED_TRACE(testing::Message() << "bound " << c.bound << " kept " << c.kept);
    write_file(dest_, body_.substr(0, static_cast<size_t>(c.kept)));
    kivo_download_opts_t o = opts("/pkg.bin");
    o.max_bytes = c.bound;
    o.resume = c.kept > 0;
    kivo_download_result_t r;
    EXPECT_EQ(kivo_download(o, &r), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(r.md5, test_md5_hex(body_));
    } else {
      EXPECT_EQ(r.error, KIVO_DL_ERR_TOO_BIG);
      // On overflow the file is emptied, so a later resume starts from zero.
      EXPECT_EQ(read_file_text(dest_), "") << "nothing left that a resume would continue";
    }
  }
}

// A short answer collected in memory: bounded like a file, no file written.
TEST_F(Download, BodyIntoMemoryIsBounded) {
  const int64_t size = static_cast<int64_t>(body_.size());
  for (const int64_t bound : {size, size - 1}) {
    SCOPED_TRACE(bound);
    kivo_download_opts_t o = opts("/pkg.bin");
    o.dest_path.clear();
    std::string got = "stale";
    // When dest_path is empty, the body is collected into body_out. The "stale" value shows
    // whether that string is replaced or cleared.
    o.body_out = &got;
    o.max_bytes = bound;
    kivo_download_result_t r;
    const int rc = kivo_download(o, &r);
    if (bound == size) {
      EXPECT_EQ(rc, 0);
      EXPECT_TRUE(got == body_);
      EXPECT_EQ(r.md5, test_md5_hex(body_));
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(r.error, KIVO_DL_ERR_TOO_BIG);
      EXPECT_TRUE(got.empty());
    }
  }
  EXPECT_FALSE(file_exists(dest_));
}

TEST_F(Download, ResumesACutFileByRange) {
  // After the 206 response, received is 307200 - 100000 = 207200, while the MD5 and file_size
  // cover the whole file.
  const size_t kept = 100000;
  write_file(dest_, body_.substr(0, kept));
  kivo_download_opts_t o = opts("/pkg.bin");
  o.resume = true;
  kivo_download_result_t r;
  ASSERT_EQ(kivo_download(o, &r), 0) << test_log().text();
  EXPECT_EQ(r.http_status, 206);
  EXPECT_TRUE(r.resumed);
  EXPECT_EQ(r.received, static_cast<int64_t>(body_.size() - kept));
  EXPECT_EQ(r.md5, test_md5_hex(body_)) << "the digest covers the kept part too";
  EXPECT_EQ(read_file_text(dest_), body_);
}

TEST_F(Download, WholeBodyAnswerToARangeStartsFromEmpty) {
  // The kept part is wrong on purpose: appending the whole body to it would
  // make a file that is neither.
  write_file(dest_, std::string(5000, 'x'));
  // This path answers a range request with 200 and the whole body. The kept part is therefore
  // discarded (restarted) instead of appended to.
  kivo_download_opts_t o = opts("/norange/pkg.bin");
  o.resume = true;
  kivo_download_result_t r;
  ASSERT_EQ(kivo_download(o, &r), 0) << test_log().text();
  EXPECT_EQ(r.http_status, 200);
  EXPECT_TRUE(r.restarted);
  EXPECT_FALSE(r.resumed);
  EXPECT_EQ(r.md5, test_md5_hex(body_));
  EXPECT_EQ(read_file_text(dest_), body_);
}

TEST_F(Download, PartialFileLongerThanTheServersStartsAgain) {
  // The server refuses the range (416): the file is emptied, so the next
  // attempt fetches it whole.
  const std::string small = "0123456789";
  server_->put("small.bin", small);
  // The 20-byte partial file is longer than the 10-byte resource, so the range starts past its
  // end.
  write_file(dest_, std::string(20, 'y'));
  kivo_download_opts_t o = opts("/small.bin");
  o.resume = true;
  kivo_download_result_t r;
  EXPECT_EQ(kivo_download(o, &r), -1);
  EXPECT_EQ(r.http_status, 416);
  EXPECT_EQ(read_file_text(dest_), "");
  ASSERT_EQ(kivo_download(o, &r), 0);
  EXPECT_EQ(read_file_text(dest_), small);
}

TEST_F(Download, StalledTransferIsAbandonedAfterTheLowSpeedWindow) {
  kivo_download_opts_t o = opts("/slow/pkg.bin");
  // The transfer is abandoned once it stays below 10000 bytes per second for 2 seconds. Finishing
  // in under 20 s shows that this window fired, not the 60 s total time-out.
  o.low_speed_bytes = 10000;
  o.low_speed_time_s = 2;
  kivo_download_result_t r;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(kivo_download(o, &r), -1);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.error, KIVO_DL_ERR_STALLED);
  EXPECT_LT(took, std::chrono::seconds(20)) << "abandoned by the low-speed window, not the total time-out";
  // What arrived stays for a resume.
  EXPECT_GE(r.file_size, 3 * 1024);  // the fast part, less the headers
  EXPECT_EQ(read_file_text(dest_), body_.substr(0, static_cast<size_t>(r.file_size)));
  // The resume uses the normal path and continues from the file the stalled transfer left behind.
  o = opts("/pkg.bin");
  o.resume = true;
  ASSERT_EQ(kivo_download(o, &r), 0);
  EXPECT_TRUE(r.resumed);
  EXPECT_EQ(r.md5, test_md5_hex(body_));
}

}  // namespace
