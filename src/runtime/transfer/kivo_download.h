// Downloads over HTTPS into a file, for plug-in libraries, the host's update
// package and restore packages, or into memory for short service answers.
//
// One transfer per call, on the caller's thread (callers run it on their own
// worker): the server's certificate is checked against the board's CA file,
// the body goes straight to the destination file while its MD5 is computed
// (no whole-file buffer), the file is bounded in size, and the caller chooses
// the time-outs and the low-speed abort. A transfer can resume a partial file
// by byte range; the bytes are appended only when the server answers 206
// starting exactly at the end of the partial file. A 200 answer starts the
// file again from empty; any other range answer fails the attempt and empties
// the file, so the next attempt starts clean. Retries are the caller's.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

enum kivo_download_error_t {
  KIVO_DL_OK = 0,
  KIVO_DL_ERR_ARG,       // bad options (no URL, not https, no bound)
  KIVO_DL_ERR_FILE,      // the destination could not be opened, read or written
  KIVO_DL_ERR_CONNECT,   // name, connection or transfer failure
  KIVO_DL_ERR_TLS,       // certificate not trusted or TLS failure
  KIVO_DL_ERR_HTTP,      // an answer other than 200/206 (status in http_status)
  KIVO_DL_ERR_TOO_BIG,   // the file would pass max_bytes
  KIVO_DL_ERR_RANGE,     // a 206 that does not start where the partial file ends
  KIVO_DL_ERR_TIMEOUT,   // the total time-out passed
  KIVO_DL_ERR_STALLED,   // below the low-speed limit for the whole window
  KIVO_DL_ERR_CANCELLED, // the caller's cancel flag was set
};

// One response header: name as sent (compare without case), value with the
// surrounding blanks and the line end removed.
using kivo_download_header_cb = std::function<void(std::string_view name, std::string_view value)>;

struct kivo_download_opts_t {
  std::string url;          // https://... (http only with allow_http)
  std::string dest_path;    // the file written; unused for a header request or with body_out
  std::string ca_file;      // CA bundle; empty: the board's (KIVO_PATH_CA_FILE)
  int64_t max_bytes = 0;    // bound on the whole file, resumed part included (> 0)
  long connect_timeout_s = 30;
  long total_timeout_s = 0; // 0: no bound on the whole transfer
  long low_speed_bytes = 0; // abort when slower than this many bytes per second...
  long low_speed_time_s = 0;// ...for this many seconds (either 0: no abort)
  bool resume = false;      // continue a partial dest_path by byte range
  bool head_only = false;   // header request (no body, no file)
  bool allow_http = false;  // plain http accepted too (for local tools only)
  // When set, the body is collected here (bounded by max_bytes) instead of a
  // file; resume does not apply.
  std::string* body_out = nullptr;
  const char* log_tag = "download";  // names the transfer in the log lines
  // Every header of the final answer, called on the transfer's thread.
  kivo_download_header_cb on_header;
  // Set by another thread to abandon the transfer.
  const std::atomic<bool>* cancel = nullptr;
};

struct kivo_download_result_t {
  kivo_download_error_t error = KIVO_DL_OK;
  long http_status = 0;     // status of the last answer (0: none)
  int curl_code = 0;        // libcurl's result code
  int64_t file_size = 0;    // bytes in dest_path afterwards
  int64_t received = 0;     // body bytes of this transfer
  bool resumed = false;     // the body was appended to a partial file
  bool restarted = false;   // a range was asked but the server sent the whole body
  std::string md5;          // 32 lower-case hex digits of the whole file (on success)
};

// Runs one transfer. 0 on success (200 or 206, file complete as the server
// sent it, md5 set), -1 on failure (result->error says which; one log line),
// -2 on bad options. `result` may be null.
[[nodiscard]] int kivo_download(const kivo_download_opts_t& opts, kivo_download_result_t* result);

// Short text of an error value, for log lines.
const char* kivo_download_error_text(kivo_download_error_t e);

// Lower-case MD5 of the file's bytes, streamed; 0 or -1.
[[nodiscard]] int kivo_file_md5_hex(const std::string& path, std::string* md5);
