// Set-up shared by the transfer layer's downloads and posts.
#pragma once

#include <curl/curl.h>

#include <string>
#include <vector>

#include "runtime/kivo_raii.h"

// libcurl's and OpenSSL's one-time set-up.
void kivo_transfer_global_init();
// URL, protocols (https only unless `allow_http`), no redirects, no signals,
// the server's certificate checked against `ca_file` alone (empty: the
// board's CA file), and the two time-outs.
void kivo_transfer_common_options(CURL* c, const std::string& url, bool allow_http, const std::string& ca_file,
                                  long connect_timeout_s, long total_timeout_s, char* errbuf);
// The header lines as libcurl's list; null for none or on failure.
kivo_curl_slist_ptr kivo_transfer_header_list(const std::vector<std::string>& headers);
