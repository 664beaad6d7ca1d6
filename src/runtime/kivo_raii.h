// RAII holders for the C handles the daemon uses.
//
// Each is a std::unique_ptr with the library's own release function. On write
// paths, callers check fflush/fsync/fclose results explicitly; the destructor
// is only a safety net.
#pragma once

#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "runtime/kivo_fd.h"

struct kivo_cjson_deleter {
  void operator()(cJSON* p) const { cJSON_Delete(p); }
};
using kivo_cjson_ptr = std::unique_ptr<cJSON, kivo_cjson_deleter>;

// Text printed by cJSON_Print* (released with cJSON_free).
struct kivo_cjson_text_deleter {
  void operator()(char* p) const { cJSON_free(p); }
};
using kivo_cjson_text = std::unique_ptr<char, kivo_cjson_text_deleter>;

// Memory from malloc/calloc/strdup.
struct kivo_free_deleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using kivo_malloc_ptr = std::unique_ptr<T, kivo_free_deleter>;

struct kivo_file_deleter {
  void operator()(FILE* f) const { std::fclose(f); }
};
using kivo_file_ptr = std::unique_ptr<FILE, kivo_file_deleter>;

struct kivo_evp_cipher_ctx_deleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using kivo_evp_cipher_ctx_ptr = std::unique_ptr<EVP_CIPHER_CTX, kivo_evp_cipher_ctx_deleter>;

struct kivo_evp_md_ctx_deleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using kivo_evp_md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, kivo_evp_md_ctx_deleter>;

struct kivo_curl_deleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using kivo_curl_ptr = std::unique_ptr<CURL, kivo_curl_deleter>;

struct kivo_curl_slist_deleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using kivo_curl_slist_ptr = std::unique_ptr<curl_slist, kivo_curl_slist_deleter>;
