// Software update: download, verification, installer hand-off, version
// query and the start-up package check. See kivo_ota.h.
#include "update/kivo_ota.h"

#include <cjson/cJSON.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "model/identity/kivo_info.h"
#include "platform/kivo_paths.h"
#include "runtime/kivo_file_tools.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_shell.h"
#include "runtime/kivo_system.h"
#include "runtime/kivo_thread.h"
#include "runtime/transfer/kivo_download.h"
#include "update/kivo_so_server.h"

namespace fs = std::filesystem;

namespace {

// Head, header and body failures share one counter, and verification failures have their own. The
// fifth failure of either kind reboots the host.
constexpr int kMaxFailures = 5;          // of one kind; the fifth reboots
// A saved header's name, ": " and value are kept within this length when the name is shorter than
// 1022 characters.
constexpr size_t kHeaderLineMax = 1024;  // a saved header line, as read back by the board's tools
// Headers after the 64th of one answer are dropped from both the saved file and the checks.
constexpr size_t kHeadersMax = 64;       // headers kept from one answer
constexpr int kVersionAttempts = 5;
// The version answer is read into memory, capped at this many bytes.
constexpr int64_t kVersionBodyMax = 1007;
constexpr size_t kServiceUrlMax = 200;
// The product code is appended after the final slash.
constexpr char kVersionPath[] = "/svr/wifiModule/Lastversion/";
// The installer gets thirty minutes before kivo_run_argv stops waiting.
constexpr int kInstallerTimeoutMs = 30 * 60 * 1000;

// Set by the compare-exchange in kivo_ota_thread. It is cleared when kivo_ota returns or when the
// thread cannot be started.
std::atomic<bool> is_upgrading{false};

std::mutex g_settings_lock;
// Guarded by g_settings_lock. Readers always get a copy, so a pass works with one consistent set
// even if the settings change meanwhile.
kivo_ota_settings_t g_settings;

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps std::tolower defined for bytes above 127. The length is
  // unchanged, so offsets in the lowered copy match the original.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The size test comes first, so strings of different lengths are never lowered.
bool iequals(std::string_view a, std::string_view b) { return a.size() == b.size() && lower(a) == lower(b); }

// Exactly 32 hex digits of either case. lower() is applied by the callers that store or compare
// the value.
bool is_md5_hex(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool file_present(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// -1 when stat fails, which never equals a package size of 0 or more.
int64_t file_size(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// A file that is already gone is not reported.
void remove_file(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) KIVO_LOGW("remove %s failed: %s\n", path.c_str(), strerror(errno));
}

// Every update starts with an empty compress directory: its files go (its
// sub-directories, which nothing of the update makes, stay).
void clear_compress_dir() {
  // The directory is created first. If that fails, nothing is cleared.
  const std::string dir = kivo_path(KIVO_PATH_COMPRESS_DIR);
  if (create_directories(dir.c_str()) != 0) {
    KIVO_LOGW("cannot make %s\n", dir.c_str());
    return;
  }
  std::error_code ec;
  // Iteration stops at the first error. An entry whose kind cannot be read counts as not a
  // directory and is removed.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    if (it->is_directory(kind_ec)) continue;
    remove_file(it->path().string());
  }
}

// The expected package size: the number that the URL's last path segment
// starts with (0 when it starts with none).
int64_t url_package_size(const std::string& url, std::string* token) {
  // The token is whatever follows the last slash, or the whole URL when there is none.
  const size_t slash = url.rfind('/');
  *token = slash == std::string::npos ? url : url.substr(slash + 1);
  int64_t size = 0;
  // At most 18 digits are read, so size * 10 cannot overflow int64_t. For example,
  // "1048576_pkg.bin" gives 1048576 and "pkg.bin" gives 0.
  for (size_t i = 0; i < token->size() && i < 18 && std::isdigit(static_cast<unsigned char>((*token)[i])); ++i)
    size = size * 10 + ((*token)[i] - '0');
  return size;
}

// What the header request told about the package.
struct ota_headers_t {
  std::vector<std::pair<std::string, std::string>> lines;  // as received, bounded
  // A later header never clears this flag.
  bool no_resume = false;    // "Accept-Ranges: none"
  // Set once any Content-Disposition file name contains KIVO_OTA_PACKAGE_BASE, and never cleared
  // by a later header.
  bool names_package = false;
  // A later valid Md5 header replaces an earlier one.
  std::string md5;           // 32 lower-case hex digits, or empty
  // Stays set even if a later Md5 header is valid. Only an empty md5 blocks the download.
  bool md5_bad = false;      // an "Md5" header that is not 32 hex digits
};

// The "filename" parameter of a Content-Disposition value (quotes removed).
std::string disposition_filename(std::string_view value) {
  // The parameter is found in a lowered copy and sliced from the original at the same offset, so
  // the name keeps its case. 9 is the length of "filename=".
  const std::string low = lower(value);
  size_t at = low.find("filename=");
  if (at == std::string::npos) return {};
  std::string_view v = value.substr(at + 9);
  // A quoted name runs to the closing quote or the end, so `filename="a;b"` gives a;b. An unquoted
  // name stops at the first ';'.
  if (!v.empty() && v.front() == '"') {
    v.remove_prefix(1);
    return std::string(v.substr(0, v.find('"')));
  }
  return std::string(v.substr(0, v.find(';')));
}

// Every header is logged, and only three names are acted on, compared without regard to case.
void read_headers(ota_headers_t* h) {
  for (const auto& [name, value] : h->lines) {
    KIVO_LOGI("The line is %s: %s\n", name.c_str(), value.c_str());
    if (iequals(name, "Accept-Ranges")) {
      if (iequals(value, "none")) {
        h->no_resume = true;
        KIVO_LOGI("The http server don't support resume download !\n");
      }
    } else if (iequals(name, "Content-Disposition")) {
      const std::string file = disposition_filename(value);
      // The package base name may appear anywhere in the served file name.
      if (file.find(KIVO_OTA_PACKAGE_BASE) != std::string::npos) {
        h->names_package = true;
        KIVO_LOGI("ota_pack_path:%s\n", kivo_path(KIVO_PATH_OTA_PACKAGE));
      } else {
        KIVO_LOGW("the served file \"%s\" is not the update package\n", file.c_str());
      }
    } else if (iequals(name, "Md5")) {
      if (is_md5_hex(value)) {
        h->md5 = lower(value);
      } else {
        h->md5_bad = true;
        KIVO_LOGW("the Md5 header is not 32 hexadecimal digits\n");
      }
    }
  }
}

// The response headers saved as "Name: value" lines.
void save_headers(const ota_headers_t& h) {
  // Lines are saved in the order received, as trimmed by head_request.
  std::string text;
  for (const auto& [name, value] : h.lines) text += name + ": " + value + "\n";
  if (kivo_file_write_atomic(kivo_path(KIVO_PATH_OTA_HEADER), text.data(), text.size()) != 0)
    KIVO_LOGI("open file is fail !\n");
}

// The check file in the form md5sum -c reads: "<md5>  <package path>".
bool write_check_file(const std::string& md5) {
  // Two spaces mark text mode. md5_verify and ota_package_verify both expect the package path to
  // begin at offset 34.
  const std::string line = md5 + "  " + kivo_path(KIVO_PATH_OTA_PACKAGE) + "\n";
  return kivo_file_write_atomic(kivo_path(KIVO_PATH_OTA_PACKAGE_MD5), line.data(), line.size()) == 0;
}

kivo_download_opts_t base_opts(const kivo_ota_settings_t& set, const std::string& url) {
  kivo_download_opts_t o;
  o.url = url;
  o.ca_file = set.ca_file;
  o.log_tag = "ota";
  return o;
}

// Header request. 0 when the server answered; the headers are in `h`.
int head_request(const kivo_ota_settings_t& set, const std::string& url, ota_headers_t* h) {
  // The lambda holds `h`, which the caller keeps alive for the whole kivo_download call.
  kivo_download_opts_t o = base_opts(set, url);
  o.head_only = true;
  o.total_timeout_s = set.head_timeout_s;
  o.on_header = [h](std::string_view name, std::string_view value) {
    if (h->lines.size() >= kHeadersMax) return;
    // The value is trimmed so the saved line fits kHeaderLineMax. A name of 1022 characters or
    // more leaves the value empty.
    const size_t room = kHeaderLineMax > name.size() + 2 ? kHeaderLineMax - name.size() - 2 : 0;
    h->lines.emplace_back(std::string(name.substr(0, kHeaderLineMax)), std::string(value.substr(0, room)));
  };
  kivo_download_result_t r;
  // Only a failed request is an error here. The headers themselves are judged by read_headers.
  if (kivo_download(o, &r) != 0) {
    kivo_log_raw("curl_easy_strerror:%s\n", kivo_download_error_text(r.error));
    return -1;
  }
  return 0;
}

// Body request, resuming the package on disk when the server allows it.
int body_request(const kivo_ota_settings_t& set, const std::string& url, bool no_resume, kivo_download_result_t* r) {
  const std::string pkg = kivo_path(KIVO_PATH_OTA_PACKAGE);
  kivo_download_opts_t o = base_opts(set, url);
  o.dest_path = pkg;
  o.max_bytes = set.max_package_bytes;
  o.total_timeout_s = set.body_timeout_s;
  o.low_speed_bytes = set.low_speed_bytes;
  o.low_speed_time_s = set.low_speed_time_s;
  // The package is started empty when it is absent or when the server answered "Accept-Ranges:
  // none". Otherwise the bytes on disk are kept and resumed.
  if (!file_present(pkg) || no_resume) {
    kivo_log_raw("[OTA_TEST]NO FILE OR SERVER IS NO SUPPORT!!\n");
    o.resume = false;  // the file is started empty
  } else {
    kivo_log_raw("[OTA_TEST]ota_pack_localsize is %" PRId64 "\n", file_size(pkg));
    kivo_log_raw("[OTA_TEST]Keep download the file!!!!!\n");
    o.resume = true;
  }
  kivo_log_raw("ota package download!\n");
  return kivo_download(o, r);
}

// The format attribute lets the compiler check each call's arguments against its format.
void record(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void record(const char* fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  // Output longer than 511 characters is cut. vsnprintf returns the untruncated length, so strnlen
  // gives the length actually stored.
  const int n = vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  // Empty output is not recorded.
  if (n > 0) (void)download_error_record(line, strnlen(line, sizeof line));
}

// Runs the installer under its exclusive, non-blocking lock (the lock closed
// for the installer itself), as an argument vector.
void run_installer() {
  // The lock file's directory is made first, since flock creates the lock file but not its
  // directory.
  const std::string lock = kivo_path(KIVO_PATH_OTA_LOCK);
  const std::string lock_dir = fs::path(lock).parent_path().string();
  if (!lock_dir.empty()) (void)create_directories(lock_dir.c_str());
  // flock's -x takes the lock exclusively, -n fails at once if the lock is held, and -o closes the
  // lock for the installer. A second installer therefore cannot start while one runs.
  const std::vector<std::string> argv = {"flock", "-xno", lock, kivo_path(KIVO_PATH_OTA_INSTALLER), "ota"};
  kivo_log_raw("execute flock -xno %s %s ota\n", lock.c_str(), kivo_path(KIVO_PATH_OTA_INSTALLER));
  // A non-zero status, including a timeout, is only logged. The package is left as it is.
  const int rc = kivo_run_argv(argv, nullptr, kInstallerTimeoutMs);
  if (rc != 0)
    KIVO_LOGW("the installer ended with status %d\n", rc);
  else
    KIVO_LOGI("the installer ended\n");
}

// One pass of the update; returns when the installer ran or the host was
// sent to reboot.
void ota_run(const std::string& url) {
  // One copy of the settings serves every round of this pass.
  const kivo_ota_settings_t set = kivo_ota_settings_get();
  const std::string pkg = kivo_path(KIVO_PATH_OTA_PACKAGE);
  const std::string check = kivo_path(KIVO_PATH_OTA_PACKAGE_MD5);
  KIVO_LOGI("The ota_url size of [%d],info:%s\n\n", static_cast<int>(url.size()), url.c_str());
  // Old files in the compress directory are cleared once per pass, before the first request.
  clear_compress_dir();
  int transfer_failures = 0;
  int verify_failures = 0;
  // The loop only ends by running the installer or by rebooting. Every failure path either reboots
  // or goes round again.
  for (;;) {
    std::string token;
    // The expected size depends only on the URL, so it is the same every round.
    const int64_t expected = url_package_size(url, &token);
    KIVO_LOGI("token is %s,token_size is %" PRId64 "\n\n", token.c_str(), expected);

    ota_headers_t h;
    if (head_request(set, url, &h) != 0) {
      record("ota head request failed at %d times\n", transfer_failures + 1);
      // The fifth head failure is recorded and reboots the host.
      if (++transfer_failures >= kMaxFailures) {
        record("ota failed retry more than 5 times in head_curl\n");
        kivo_reboot();
        return;
      }
      continue;
    }
    // Headers are saved before they are judged, so the saved file also holds those of a refused
    // answer.
    save_headers(h);
    read_headers(&h);
    // Without a file name that is the package's and a well-formed MD5 there is
    // nothing to download into, nor to check it against.
    if (!h.names_package || h.md5.empty()) {
      // The record names what was missing. For example, no package name and a bad Md5 gives "ota
      // headers name no package file and a malformed Md5".
      record("ota headers name %s%s\n", h.names_package ? "the package" : "no package file",
             h.md5.empty() ? (h.md5_bad ? " and a malformed Md5" : " and no Md5") : "");
      if (++transfer_failures >= kMaxFailures) {
        record("ota failed retry more than 5 times in download\n");
        kivo_reboot();
        return;
      }
      continue;
    }
    // A failed write is only logged. The check then fails after the download and counts as a
    // verification failure.
    if (!write_check_file(h.md5)) {
      KIVO_LOGW("%s write failed\n", check.c_str());
    }

    kivo_download_result_t r;
    // Body failures share the counter with head failures, so two head failures and three body
    // failures also reboot.
    if (body_request(set, url, h.no_resume, &r) != 0) {
      kivo_log_raw("%s\n", kivo_download_error_text(r.error));
      record("The res errcode is %d\n", r.curl_code);
      kivo_log_raw("---------ota dowload error at %d times\n", transfer_failures + 1);
      if (++transfer_failures >= kMaxFailures) {
        record("ota failed retry more than 5 times in download\n");
        kivo_reboot();
        return;
      }
      continue;  // the partial file stays: the next attempt resumes it
    }

    const bool present = file_present(pkg);
    const int64_t local = file_size(pkg);
    // The package must exist, be exactly the size given by the URL, and match the check file. A
    // URL with no leading digits expects 0 bytes, so a non-empty package can never pass.
    if (present && local == expected && md5_verify(check.c_str()) == 0) {
      kivo_log_raw("Download ota pack successfully !!!\n");
      // The header and check files are removed before the installer runs. The package stays for
      // the installer.
      remove_file(kivo_path(KIVO_PATH_OTA_HEADER));
      remove_file(check);
      run_installer();
      return;
    }
    kivo_log_raw("OTA pack downloaded error!\n");
    kivo_log_raw("access(ota_pack_path,F_OK):%d\n", present ? 0 : -1);
    kivo_log_raw("ota_pack_localsize is %" PRId64 ";ota_pack_size is %f\n", local, static_cast<double>(expected));
    if (!present)
      record("the OTA package is download,but isn't existed!\n");
    else
      record("ota_pack_localsize is %" PRId64 ";ota_pack_size is %f\n", local, static_cast<double>(expected));
    record("OTA pack downloaded error!\n");
    // After the fifth mismatch, the package is removed before the reboot so it is not resumed
    // afterwards.
    if (++verify_failures >= kMaxFailures) {
      remove_file(pkg);
      kivo_reboot();
      return;
    }
    // A whole file that fails its check cannot be mended by resuming it.
    remove_file(pkg);
  }
}

void* ota_thread_main(void* arg) {
  // Takes ownership of the string released by kivo_ota_thread and frees it when the update ends.
  std::unique_ptr<std::string> url(static_cast<std::string*>(arg));
  kivo_ota(*url);
  return nullptr;
}

// The version service's base address for the distribution host: "kf" names
// the development service, "ts" the test service, anything else production.
std::string version_service_base() {
  // An empty string means no version check: the file is missing, the entry is not an https
  // address, it is longer than kServiceUrlMax, or it contains a space, control character or
  // non-ASCII byte.
  const char* path = kivo_path(KIVO_PATH_OTA_SERVICE_CONFIG);
  std::string text;
  if (kivo_file_read_string(path, &text) != 0) {
    KIVO_LOGW("no version service configured (%s)\n", path);
    return {};
  }
  kivo_cjson_ptr root(cJSON_Parse(text.c_str()));
  const std::string host = product_get_dis_host();
  // "kf" is checked before "ts", so a host containing both counts as development.
  const char* key = host.find("kf") != std::string::npos   ? "development"
                    : host.find("ts") != std::string::npos ? "test"
                                                           : "production";
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(root.get(), key);
  // strnlen stops one character past the limit, so a very long value is not scanned to its end.
  if (!cJSON_IsString(v) || strncmp(v->valuestring, "https://", 8) != 0 ||
      strnlen(v->valuestring, kServiceUrlMax + 1) > kServiceUrlMax) {
    KIVO_LOGW("the %s version service in %s is not an https address\n", key, path);
    return {};
  }
  std::string base = v->valuestring;
  // Characters are compared as plain char, so any byte above 0x7f also fails when char is signed.
  for (char c : base)
    if (c <= 0x20 || c >= 0x7f) return {};
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// The version text of one answer, or "".
std::string version_of(const std::string& body) {
  kivo_cjson_ptr root(cJSON_Parse(body.c_str()));
  if (!root) {
    KIVO_LOGW("cjson parse error RI message is:%s\n\n", body.c_str());
    return {};
  }
  const cJSON* r = cJSON_GetObjectItemCaseSensitive(root.get(), "r");
  const cJSON* ver = cJSON_GetObjectItemCaseSensitive(root.get(), "ver");
  if (!cJSON_IsNumber(r) || !cJSON_IsString(ver)) {
    KIVO_LOGW("request of ota version  data is error\n");
    return {};
  }
  // Only an "r" of 200 yields a version. Any other value is logged and gives "".
  if (r->valueint != 200) {
    KIVO_LOGW("r = %d\n", r->valueint);
    return {};
  }
  KIVO_LOGI("version : %s\n", ver->valuestring);
  return ver->valuestring;
}

}  // namespace

void kivo_ota_settings_set(const kivo_ota_settings_t& s) {
  std::lock_guard<std::mutex> g(g_settings_lock);
  g_settings = s;
}

kivo_ota_settings_t kivo_ota_settings_get() {
  std::lock_guard<std::mutex> g(g_settings_lock);
  return g_settings;
}

// Returns -2 for a null url, -1 when it is not https, an update is already running, or the thread
// cannot start, and 0 once the thread is started.
int kivo_ota_thread(const char* url) {
  if (!url) {
    KIVO_LOG_INVALID_ARG("url");
    return -2;
  }
  auto copy = std::make_unique<std::string>(url);
  KIVO_LOGW("url is %s!\n\n", copy->c_str());
  // The package is run by the installer: it comes over a checked TLS link only.
  if (copy->rfind("https://", 0) != 0) {
    KIVO_LOGW("the update url is not https, refused\n");
    return -1;
  }
  bool idle = false;
  // The compare-exchange lets only one of two concurrent callers start an update. The other is
  // refused without waiting.
  if (!is_upgrading.compare_exchange_strong(idle, true)) {
    KIVO_LOGW("It is upgrade now!!!!!!\n\n");
    KIVO_LOGW("will cancel this upgrade\n\n");
    return -1;
  }
  pthread_t tid;
  // The string is released before the thread is created. On failure it is deleted here and the
  // flag reset. On success the thread owns it.
  std::string* arg = copy.release();
  const int rc = kivo_pthread_create_detach(&tid, nullptr, ota_thread_main, arg, "kivo_ota");
  if (rc != 0) {
    delete arg;
    is_upgrading.store(false);
    return -1;
  }
  KIVO_LOGW("running the upgrade thread!!!\n\n");
  return 0;
}

bool kivo_ota_is_upgrading() { return is_upgrading.load(); }

// Also sets the flag, so a direct call counts as an update, and clears it on return whatever the
// outcome.
void kivo_ota(const std::string& url) {
  is_upgrading.store(true);
  ota_run(url);
  is_upgrading.store(false);
}

std::string kivo_ota_version_check() {
  const std::string base = version_service_base();
  if (base.empty()) return {};
  // The request URL is the base, kVersionPath and SO_PRODUCT_CODE, with no separator added between
  // them.
  const std::string url = base + kVersionPath + SO_PRODUCT_CODE;
  KIVO_LOGI("the target url is %s\n", url.c_str());
  const kivo_ota_settings_t set = kivo_ota_settings_get();
  kivo_download_opts_t o = base_opts(set, url);
  std::string body;
  o.body_out = &body;
  o.max_bytes = kVersionBodyMax;
  o.connect_timeout_s = set.version_timeout_s;
  o.total_timeout_s = set.version_timeout_s;
  o.log_tag = "ota version";
  bool fetched = false;
  // Up to kVersionAttempts tries with no pause between them. The loop stops at the first success.
  for (int attempt = 0; attempt < kVersionAttempts && !fetched; ++attempt) {
    kivo_download_result_t r;
    fetched = kivo_download(o, &r) == 0;
    if (!fetched) KIVO_LOGW("curl_easy_perform() failed: %s\n\n", kivo_download_error_text(r.error));
  }
  if (!fetched) return {};
  const std::string ver = version_of(body);
  // Only a version of exactly four printable ASCII characters is accepted. Anything else gives "".
  if (ver.size() != 4) return {};
  for (char c : ver)
    if (c <= 0x20 || c >= 0x7f) return {};
  KIVO_LOGI("get success;the host version is %s\n", ver.c_str());
  return ver;
}

// Only the first line is read. It needs 32 hex digits, a space, a space or '*', and a path of at
// least one character, so at least 35 characters. Returns 0 only when the file's MD5 matches,
// compared without regard to case.
int md5_verify(const char* md5_path) {
  if (!md5_path) {
    KIVO_LOG_INVALID_ARG("md5_path");
    return -1;
  }
  std::string text;
  if (kivo_file_read_string(md5_path, &text) != 0 || text.size() < 35) return -1;
  const std::string_view line = std::string_view(text).substr(0, text.find('\n'));
  // "<md5>  <path>" (text mode) or "<md5> *<path>" (binary mode).
  if (line.size() < 35 || !is_md5_hex(line.substr(0, 32)) || line[32] != ' ' || (line[33] != ' ' && line[33] != '*'))
    return -1;
  // The path starts at offset 34. Carriage returns at its end are dropped.
  std::string target(line.substr(34));
  while (!target.empty() && target.back() == '\r') target.pop_back();
  std::string actual;
  const bool ok = !target.empty() && kivo_file_md5_hex(target, &actual) == 0 && iequals(actual, line.substr(0, 32));
  kivo_log_raw("read : %s: %s\n", target.c_str(), ok ? "OK" : "FAILED");
  return ok ? 0 : -1;
}

// The start-up check keeps the package only when its check file names exactly this path and the
// MD5 matches. Otherwise the package and the check file are removed and -1 is returned.
int ota_package_verify() {
  const std::string pkg = kivo_path(KIVO_PATH_OTA_PACKAGE);
  const std::string check = kivo_path(KIVO_PATH_OTA_PACKAGE_MD5);
  if (!file_present(pkg)) return -1;
  if (!file_present(check)) {
    KIVO_LOGI("update package without its check file, removed\n");
    remove_file(pkg);
    return -1;
  }
  // The check file must name this package, so a match speaks for it.
  std::string text;
  // After offset 34, the text must be the package path followed by nothing but line-end
  // characters. Both the "  " and " *" forms reach the path at that offset.
  const bool names_pkg = kivo_file_read_string(check.c_str(), &text) == 0 && text.size() > 34 &&
                         text.compare(34, pkg.size(), pkg) == 0 &&
                         text.find_first_not_of("\r\n", 34 + pkg.size()) == std::string::npos;
  if (names_pkg && md5_verify(check.c_str()) == 0) return 0;
  KIVO_LOGI("update package does not match its check file, removed\n");
  remove_file(pkg);
  remove_file(check);
  return -1;
}

// Returns -1 for a null, empty or zero-size record. Otherwise the record goes to both logs, and
// only the system log's result is returned.
int download_error_record(const char* record, size_t size) {
  if (!record || size == 0 || record[0] == '\0') return -1;
  (void)kivo_record_log(kivo_path(KIVO_PATH_OTA_DOWNLOAD_ERROR), record, size);
  return kivo_record_log(kivo_path(KIVO_PATH_SYSTEM_OPER_LOG), record, size);
}
