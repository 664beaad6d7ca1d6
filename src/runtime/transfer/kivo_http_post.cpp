// HTTPS POST with a short answer. See kivo_http_post.h.
#include "runtime/transfer/kivo_http_post.h"

#include <curl/curl.h>
#include <unistd.h>

#include <memory>

#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/transfer/kivo_transfer_internal.h"

namespace {

struct curl_mime_deleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
using curl_mime_ptr = std::unique_ptr<curl_mime, curl_mime_deleter>;

// The answer buffer and its bound, handed to on_answer through CURLOPT_WRITEDATA for the length of
// one perform.
struct Answer {
  std::string* text;
  size_t max;
  bool too_big = false;
};

// Returning fewer bytes than were given makes libcurl abort the transfer with a write error, and
// too_big lets the caller tell that apart from a network failure. For example, with max 65536,
// 65000 bytes already held and a 1000-byte chunk, 66000 is over the bound, so nothing of the chunk
// is kept.
size_t on_answer(char* data, size_t size, size_t nmemb, void* ctx) {
  Answer& a = *static_cast<Answer*>(ctx);
  const size_t n = size * nmemb;
  if (a.text->size() + n > a.max) {
    a.too_big = true;
    return 0;
  }
  a.text->append(data, n);
  return n;
}

bool options_valid(const kivo_http_post_opts_t& o) {
  const bool https = o.url.rfind("https://", 0) == 0;
  const bool http = o.url.rfind("http://", 0) == 0;
  return (https || (o.allow_http && http)) && o.max_answer_bytes > 0;
}

}  // namespace

int kivo_http_post(const kivo_http_post_opts_t& opts, kivo_http_post_result_t* result) {
  kivo_http_post_result_t local;
  kivo_http_post_result_t& res = result ? *result : local;
  // The result is cleared first, so even a -2 return leaves no earlier values behind.
  res = kivo_http_post_result_t{};
  if (!options_valid(opts)) {
    KIVO_LOG_INVALID_ARG("opts");
    return -2;
  }
  // Files are checked before any handle exists, so a missing file fails without connecting.
  for (const kivo_http_part_t& p : opts.parts) {
    if (!p.file_path.empty() && access(p.file_path.c_str(), R_OK) != 0) {
      res.error = "cannot read " + p.file_path;
      KIVO_LOGW("%s: %s\n", opts.log_tag, res.error.c_str());
      return -1;
    }
  }
  kivo_transfer_global_init();
  kivo_curl_ptr curl(curl_easy_init());
  if (!curl) {
    res.error = "curl_easy_init failed";
    KIVO_LOGW("%s: %s\n", opts.log_tag, res.error.c_str());
    return -1;
  }
  CURL* c = curl.get();
  char errbuf[CURL_ERROR_SIZE] = "";
  kivo_transfer_common_options(c, opts.url, opts.allow_http, opts.ca_file, opts.connect_timeout_s,
                               opts.total_timeout_s, errbuf);
  kivo_curl_slist_ptr headers = kivo_transfer_header_list(opts.headers);
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // Declared after the easy handle and the header list, so the form is freed before both when the
  // function returns.
  curl_mime_ptr mime;
  if (!opts.parts.empty()) {
    mime.reset(curl_mime_init(c));
    for (const kivo_http_part_t& p : opts.parts) {
      // A failed curl_mime_init leaves mime null, and that is caught here as a missing part.
      curl_mimepart* part = mime ? curl_mime_addpart(mime.get()) : nullptr;
      if (!part || curl_mime_name(part, p.name.c_str()) != CURLE_OK ||
          (p.file_path.empty() ? curl_mime_data(part, p.value.data(), p.value.size())
                               : curl_mime_filedata(part, p.file_path.c_str())) != CURLE_OK) {
        res.error = "cannot build the form";
        KIVO_LOGW("%s: %s\n", opts.log_tag, res.error.c_str());
        return -1;
      }
    }
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
  } else {
    // The explicit size sends bodies containing NUL bytes whole. The body is not copied, and opts
    // outlives the perform.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(opts.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, opts.body.c_str());
  }
  Answer answer{&res.answer, opts.max_answer_bytes};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_answer);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  const CURLcode rc = curl_easy_perform(c);
  res.curl_code = rc;
  // Read even after a failure; 0 when no answer came.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &res.http_status);
  if (rc != CURLE_OK || answer.too_big) {
    // too_big is tested first because rc is then libcurl's write error, whose text would not name
    // the bound.
    res.error = answer.too_big ? "answer over the size bound" : (errbuf[0] ? errbuf : curl_easy_strerror(rc));
    KIVO_LOGW("%s: %s failed: %s (curl %d, http %ld)\n", opts.log_tag, opts.url.c_str(), res.error.c_str(),
              static_cast<int>(rc), res.http_status);
    return -1;
  }
  return 0;
}
