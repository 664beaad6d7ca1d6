// HTTPS POST requests whose answer is a short text: a multipart form (text
// fields and files, the files streamed from disk) or a plain body, with the
// caller's header lines. The server's certificate is checked against the
// board's CA file as for downloads; the answer is bounded in size.
#pragma once

#include <string>
#include <vector>

struct kivo_http_part_t {
  std::string name;
  std::string value;      // a text field...
  std::string file_path;  // ...or, when set, this file's contents
};

struct kivo_http_post_opts_t {
  std::string url;                   // https://... (http only with allow_http)
  std::string ca_file;               // empty: the board's
  std::vector<std::string> headers;  // "Name: value" lines
  std::vector<kivo_http_part_t> parts;  // a multipart form when not empty...
  std::string body;                  // ...else this body
  long connect_timeout_s = 30;
  long total_timeout_s = 600;
  size_t max_answer_bytes = 64 * 1024;
  bool allow_http = false;
  const char* log_tag = "post";
};

struct kivo_http_post_result_t {
  long http_status = 0;
  int curl_code = 0;
  std::string answer;  // the answer's body, whatever the status
  std::string error;   // libcurl's reason of a failed transfer
};

// Runs one request. 0 when an answer came (any status: the caller judges
// it), -1 when the transfer failed (no answer, TLS, time-out, a missing
// file, an answer over the bound); -2 on bad options.
[[nodiscard]] int kivo_http_post(const kivo_http_post_opts_t& opts, kivo_http_post_result_t* result);
