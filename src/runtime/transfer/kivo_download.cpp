// HTTPS downloads into a file on libcurl's easy interface. See kivo_download.h.
//
// The body is checked once, at its first bytes (or at the end when it is
// empty): the status must be 200, or 206 with a Content-Range starting at the
// end of the partial file when a range was asked, and the announced length
// must fit the bound. Each chunk is then bounded, written and hashed.
#include "runtime/transfer/kivo_download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/kivo_paths.h"
#include "runtime/kivo_crypto_init.h"
#include "runtime/kivo_fd.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"

namespace {

// Also the size of md5_feed_file's stack buffer.
constexpr size_t kReadChunk = 64 * 1024;
// Progress lines: one per tenth of a known length, else one per this many bytes.
constexpr int64_t kProgressStepUnknown = 1024 * 1024;

// Runs once per process. call_once keeps concurrent first downloads from running curl_global_init
// twice. Its result is ignored.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    kivo_crypto_init();
    (void)curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

// Replaces any earlier context, so a restart discards the digest of earlier bytes.
bool md5_start(kivo_evp_md_ctx_ptr* ctx) {
  kivo_crypto_init();
  ctx->reset(EVP_MD_CTX_new());
  return *ctx && EVP_DigestInit_ex(ctx->get(), EVP_md5(), nullptr) == 1;
}

// Gives lowercase hex, 32 characters for MD5. An empty string signals failure, and every caller
// treats it as an error.
std::string md5_finish(EVP_MD_CTX* ctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, md, &len) != 1) return {};
  std::string hex(2 * len, '0');
  static const char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < len; ++i) {
    hex[2 * i] = kHex[md[i] >> 4];
    hex[2 * i + 1] = kHex[md[i] & 0x0f];
  }
  return hex;
}

// Feeds the file's first `len` bytes to the digest. 0 or -1.
int md5_feed_file(int fd, int64_t len, EVP_MD_CTX* ctx) {
  // pread leaves the descriptor's offset alone. A file shorter than len ends with n == 0 and gives
  // -1.
  char buf[kReadChunk];
  int64_t off = 0;
  while (off < len) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(len - off, kReadChunk));
    const ssize_t n = pread(fd, buf, want, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    if (EVP_DigestUpdate(ctx, buf, static_cast<size_t>(n)) != 1) return -1;
    off += n;
  }
  return 0;
}

// ASCII case-insensitive, for header names.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Only the end loses CR and LF, since a header line ends with CRLF.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// "bytes START-END/TOTAL" → START, or -1.
int64_t content_range_start(std::string_view v) {
  if (v.substr(0, 6) != "bytes ") return -1;
  v.remove_prefix(6);
  int64_t start = 0;
  size_t i = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9' && i < 18; ++i) start = start * 10 + (v[i] - '0');
  return (i > 0 && i < v.size() && v[i] == '-') ? start : -1;
}

// One Transfer is passed as ctx to every libcurl callback for one download. opts and res are
// references to the caller's objects. start is fixed when the range is asked; offset grows with
// each chunk.
struct Transfer {
  Transfer(const kivo_download_opts_t& o, kivo_download_result_t& r) : opts(o), res(r) {}
  const kivo_download_opts_t& opts;
  kivo_download_result_t& res;
  CURL* curl = nullptr;
  kivo_fd_t fd;
  kivo_evp_md_ctx_ptr md;
  int64_t start = 0;          // bytes kept from a partial file (the range asked)
  int64_t offset = 0;         // bytes in the file now
  int64_t range_start = -1;   // start of the answer's Content-Range
  bool body_checked = false;
  kivo_download_error_t fail = KIVO_DL_OK;  // why a callback stopped the transfer
  int64_t next_progress = 0;
};

// Empties the file (or the collected body) and the digest: the transfer
// starts from byte 0.
bool restart_empty(Transfer& t) {
  // Collected-body mode clears the string. File mode truncates and rewinds the descriptor.
  if (t.opts.body_out)
    t.opts.body_out->clear();
  else if (ftruncate(t.fd.get(), 0) != 0 || lseek(t.fd.get(), 0, SEEK_SET) != 0)
    return false;
  t.offset = 0;
  t.start = 0;
  return md5_start(&t.md);
}

// Decides, at the body's first bytes, whether the answer may be written.
bool check_answer(Transfer& t) {
  // Set first, so the check runs once even when it fails.
  t.body_checked = true;
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  t.res.http_status = status;
  // A 206 is taken only when a range was asked and the answer starts exactly there. For example,
  // with a 1000-byte partial file the request is "1000-", and "bytes 1000-…" is accepted while
  // "bytes 0-…" gives KIVO_DL_ERR_RANGE.
  if (status == 206) {
    if (t.start == 0 || t.range_start != t.start) {
      t.fail = KIVO_DL_ERR_RANGE;
      return false;
    }
    t.res.resumed = true;
  } else if (status == 200) {
    if (t.start > 0) {
      t.res.restarted = true;
      if (!restart_empty(t)) {
        t.fail = KIVO_DL_ERR_FILE;
        return false;
      }
    }
  } else {
    t.fail = KIVO_DL_ERR_HTTP;
    return false;
  }
  curl_off_t len = -1;
  // Content length counts only the bytes still to come, so it is added to offset. For example,
  // with max 10 MB, 4 MB kept and 7 MB announced, the answer is refused. An unknown length passes
  // and is bounded per chunk in on_body.
  if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK && len > 0 &&
      t.offset + len > t.opts.max_bytes) {
    t.fail = KIVO_DL_ERR_TOO_BIG;
    return false;
  }
  return true;
}

// Returning anything other than n makes libcurl abort the transfer, and fail records why for
// classify.
size_t on_body(char* data, size_t size, size_t nmemb, void* ctx) {
  Transfer& t = *static_cast<Transfer*>(ctx);
  const size_t n = size * nmemb;
  if (!t.body_checked && !check_answer(t)) return 0;
  // The bound is checked before anything is written, so the file never goes over max_bytes.
  if (t.offset + static_cast<int64_t>(n) > t.opts.max_bytes) {
    t.fail = KIVO_DL_ERR_TOO_BIG;
    return 0;
  }
  if (t.opts.body_out) t.opts.body_out->append(data, n);
  // In collected-body mode done starts at n, which skips the write loop.
  for (size_t done = t.opts.body_out ? n : 0; done < n;) {
    const ssize_t w = write(t.fd.get(), data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      t.fail = KIVO_DL_ERR_FILE;
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  // The digest sees every byte in file order, after the kept part that open_destination fed.
  if (EVP_DigestUpdate(t.md.get(), data, n) != 1) {
    t.fail = KIVO_DL_ERR_FILE;
    return 0;
  }
  t.offset += static_cast<int64_t>(n);
  // received counts only this transfer's bytes. offset also includes the kept part.
  t.res.received += static_cast<int64_t>(n);
  return n;
}

size_t on_header_line(char* data, size_t size, size_t nmemb, void* ctx) {
  Transfer& t = *static_cast<Transfer*>(ctx);
  const size_t n = size * nmemb;
  std::string_view line(data, n);
  // Each status line starts a new answer (for example after a 100 Continue), so a Content-Range
  // from an earlier answer is forgotten.
  if (line.substr(0, 5) == "HTTP/") {
    t.range_start = -1;  // a new answer begins
    return n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  const std::string_view name = trim(line.substr(0, colon));
  const std::string_view value = trim(line.substr(colon + 1));
  if (iequals(name, "Content-Range")) t.range_start = content_range_start(value);
  // The caller's hook sees every header with its trimmed name and value.
  if (t.opts.on_header) t.opts.on_header(name, value);
  return n;
}

int on_progress(void* ctx, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  Transfer& t = *static_cast<Transfer*>(ctx);
  // A nonzero return aborts the transfer. This is the only place cancel is checked, which is why
  // progress reporting is enabled in set_options.
  if (t.opts.cancel && t.opts.cancel->load()) {
    t.fail = KIVO_DL_ERR_CANCELLED;
    return 1;
  }
  // dlnow and dltotal cover only this transfer, so a resumed download adds the kept part. After a
  // restart, start is already 0.
  const int64_t base = t.res.resumed ? t.start : 0;
  const int64_t now = base + dlnow;
  if (dlnow <= 0 || now < t.next_progress) return 0;
  if (dltotal > 0) {
    const int64_t total = base + dltotal;
    KIVO_LOGI("%s: %" PRId64 " of %" PRId64 " bytes (%d%%)\n", t.opts.log_tag, now, total,
              static_cast<int>(now * 100 / total));
    // For example, a 50 MB total logs again after another 5 MB. The max with 1 keeps the step
    // positive for totals under 10 bytes.
    t.next_progress = now + std::max<int64_t>(total / 10, 1);
  } else {
    KIVO_LOGI("%s: %" PRId64 " bytes\n", t.opts.log_tag, now);
    t.next_progress = now + kProgressStepUnknown;
  }
  return 0;
}

kivo_download_error_t classify(const Transfer& t, CURLcode rc) {
  // A callback's own reason wins, since libcurl reports an abort from a callback only as a write
  // or callback error.
  if (t.fail != KIVO_DL_OK) return t.fail;
  switch (rc) {
    case CURLE_OK: return KIVO_DL_OK;
    case CURLE_HTTP_RETURNED_ERROR: return KIVO_DL_ERR_HTTP;
    case CURLE_FILESIZE_EXCEEDED: return KIVO_DL_ERR_TOO_BIG;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return KIVO_DL_ERR_TLS;
    case CURLE_OPERATION_TIMEDOUT: {
      // libcurl reports the low-speed abort and the total time-out alike.
      curl_off_t us = 0;
      curl_easy_getinfo(t.curl, CURLINFO_TOTAL_TIME_T, &us);
      const bool low_speed = t.opts.low_speed_bytes > 0 && t.opts.low_speed_time_s > 0;
      // us is in microseconds. For example, with a 300 s total time-out and a low-speed bound set,
      // an abort at 120 s is STALLED and one at 300 s is TIMEOUT.
      const bool total_passed = t.opts.total_timeout_s > 0 && us >= t.opts.total_timeout_s * 1000000LL;
      return low_speed && !total_passed ? KIVO_DL_ERR_STALLED : KIVO_DL_ERR_TIMEOUT;
    }
    // Every other code, DNS and connection failures included, counts as a connection failure.
    default: return KIVO_DL_ERR_CONNECT;
  }
}

bool options_valid(const kivo_download_opts_t& o) {
  const bool https = o.url.rfind("https://", 0) == 0;
  const bool http = o.url.rfind("http://", 0) == 0;
  // Plain http is allowed only when allow_http is set.
  if (!(https || (o.allow_http && http))) return false;
  if (o.head_only) return true;
  // A head request needs no destination. Otherwise there must be a string or a path, and a
  // positive bound.
  return (o.body_out || !o.dest_path.empty()) && o.max_bytes > 0;
}

// Opens the destination, keeping a partial file when resuming. False on failure.
bool open_destination(Transfer& t) {
  const kivo_download_opts_t& o = t.opts;
  // The string takes precedence: dest_path and resume are ignored.
  if (o.body_out) {
    o.body_out->clear();
    return md5_start(&t.md);
  }
  // Without resume the file is truncated. With resume its contents are kept for the range request.
  t.fd.reset(open(o.dest_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (o.resume ? 0 : O_TRUNC), 0644));
  if (!t.fd.valid() || !md5_start(&t.md)) return false;
  if (!o.resume) return true;
  struct stat st{};
  if (fstat(t.fd.get(), &st) != 0) return false;
  // An empty partial file, or one already at or over the bound, is started over. For example, with
  // max 1000 a 1000-byte partial file could take no more bytes.
  if (st.st_size <= 0 || st.st_size >= o.max_bytes) return restart_empty(t);
  // The digest covers the kept part, read back through a second descriptor.
  kivo_fd_t rd(open(o.dest_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!rd.valid() || md5_feed_file(rd.get(), st.st_size, t.md.get()) != 0) return false;
  // start becomes the range's first byte, so the request asks for "size-".
  t.start = t.offset = st.st_size;
  // The descriptor was opened without O_APPEND, so writing must be moved to the end explicitly.
  return lseek(t.fd.get(), st.st_size, SEEK_SET) == st.st_size;
}

using curl_ptr = kivo_curl_ptr;

void set_options(Transfer& t, char* errbuf, const std::string& ca, const char* range) {
  const kivo_download_opts_t& o = t.opts;
  CURL* c = t.curl;
  curl_easy_setopt(c, CURLOPT_URL, o.url.c_str());
  // Other protocols are refused. With redirects off, a 3xx answer reaches check_answer and fails
  // as an HTTP error.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, o.allow_http ? "http,https" : "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Timeouts must not use signals in a program with other threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 makes libcurl check the certificate's name against the host.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  // Only the board's CA file counts, not a CA directory compiled into libcurl.
  curl_easy_setopt(c, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, o.connect_timeout_s);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, o.total_timeout_s);
  if (o.low_speed_bytes > 0 && o.low_speed_time_s > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, o.low_speed_bytes);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, o.low_speed_time_s);
  }
  // A status of 400 or more fails as CURLE_HTTP_RETURNED_ERROR before any body bytes are written.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  if (o.head_only) {
    // A HEAD request: no body, no write callback, and no range.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    return;
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // A plain range request: the answer is judged here (libcurl's own resume
  // refuses a 200 outright, where a whole body is worth taking).
  if (t.start > 0) curl_easy_setopt(c, CURLOPT_RANGE, range);
}

// After the transfer: the file's final state, the digest. Returns the error.
kivo_download_error_t finish_file(Transfer& t, kivo_download_error_t err) {
  // An empty body never reached on_body, so the answer is checked here. A 200 with no bytes after
  // a range request therefore empties the kept file.
  if (err == KIVO_DL_OK && !t.body_checked && !check_answer(t)) err = t.fail;  // an empty body
  // A wrong range, a refused range or an overflow leave nothing a resume could continue.
  if (err == KIVO_DL_ERR_RANGE || err == KIVO_DL_ERR_TOO_BIG || (err == KIVO_DL_ERR_HTTP && t.res.http_status == 416))
    (void)restart_empty(t);
  if (err == KIVO_DL_OK) {
    // The digest covers the kept part and the new bytes together.
    t.res.md5 = md5_finish(t.md.get());
    if (t.res.md5.empty() || (!t.opts.body_out && fdatasync(t.fd.get()) != 0)) err = KIVO_DL_ERR_FILE;
  }
  // The file is closed even after an error. A close error replaces only a success.
  if (!t.opts.body_out && close(t.fd.release()) != 0 && err == KIVO_DL_OK) err = KIVO_DL_ERR_FILE;
  // The file's length now, which is 0 after restart_empty.
  t.res.file_size = t.offset;
  return err;
}

}  // namespace

const char* kivo_download_error_text(kivo_download_error_t e) {
  switch (e) {
    case KIVO_DL_OK: return "ok";
    case KIVO_DL_ERR_ARG: return "bad options";
    case KIVO_DL_ERR_FILE: return "file error";
    case KIVO_DL_ERR_CONNECT: return "connection failed";
    case KIVO_DL_ERR_TLS: return "TLS failed";
    case KIVO_DL_ERR_HTTP: return "HTTP error";
    case KIVO_DL_ERR_TOO_BIG: return "over the size bound";
    case KIVO_DL_ERR_RANGE: return "range answer mismatch";
    case KIVO_DL_ERR_TIMEOUT: return "timed out";
    case KIVO_DL_ERR_STALLED: return "stalled";
    case KIVO_DL_ERR_CANCELLED: return "cancelled";
  }
  return "?";
}

int kivo_download(const kivo_download_opts_t& opts, kivo_download_result_t* result) {
  kivo_download_result_t local;
  // With a null result a local one is filled. It is reset either way, so no field is left from an
  // earlier call.
  kivo_download_result_t& res = result ? *result : local;
  res = kivo_download_result_t{};
  if (!options_valid(opts)) {
    res.error = KIVO_DL_ERR_ARG;
    KIVO_LOG_INVALID_ARG("opts");
    return -2;
  }
  global_init();
  Transfer t(opts, res);
  // A head request opens no destination.
  if (!opts.head_only && !open_destination(t)) {
    res.error = KIVO_DL_ERR_FILE;
    KIVO_LOGW("%s: cannot open %s: %s\n", opts.log_tag, opts.dest_path.c_str(), std::strerror(errno));
    return -1;
  }
  curl_ptr curl(curl_easy_init());
  if (!curl) {
    res.error = KIVO_DL_ERR_CONNECT;
    KIVO_LOGW("%s: curl_easy_init failed\n", opts.log_tag);
    return -1;
  }
  t.curl = curl.get();
  char errbuf[CURL_ERROR_SIZE] = "";
  const std::string ca = opts.ca_file.empty() ? std::string(kivo_path(KIVO_PATH_CA_FILE)) : opts.ca_file;
  // An open-ended range "N-". set_options uses it only when start > 0.
  const std::string range = std::to_string(t.start) + "-";
  set_options(t, errbuf, ca, range.c_str());
  const CURLcode rc = curl_easy_perform(t.curl);
  res.curl_code = rc;
  long status = 0;
  // Read again here because a head request, or a transfer with no body, never ran check_answer.
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  res.http_status = status;
  kivo_download_error_t err = classify(t, rc);
  if (opts.head_only) {
    // A head request counts only 200 as success.
    if (err == KIVO_DL_OK && status != 200) err = KIVO_DL_ERR_HTTP;
  } else {
    err = finish_file(t, err);
  }
  res.error = err;
  if (err != KIVO_DL_OK) {
    // libcurl's own detail text is preferred over its generic text for the code.
    KIVO_LOGW("%s: %s failed: %s (%s; curl %d, http %ld, %" PRId64 " bytes)\n", opts.log_tag, opts.url.c_str(),
              kivo_download_error_text(err), errbuf[0] ? errbuf : curl_easy_strerror(rc), static_cast<int>(rc),
              status, res.file_size);
    return -1;
  }
  return 0;
}

// Hashes exactly the size seen by fstat: bytes appended later are ignored, and a file that shrinks
// meanwhile gives -1.
int kivo_file_md5_hex(const std::string& path, std::string* md5) {
  if (!md5) return -1;
  kivo_fd_t fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st{};
  kivo_evp_md_ctx_ptr ctx;
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || !md5_start(&ctx) || md5_feed_file(fd.get(), st.st_size, ctx.get()) != 0)
    return -1;
  *md5 = md5_finish(ctx.get());
  return md5->empty() ? -1 : 0;
}
