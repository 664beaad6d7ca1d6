// MD5 digests as hexadecimal text: of strings (OpenSSL EVP), of files read as
// strings, and of files through the md5sum tool. md5sum runs without a shell
// (argv form), so a path never meets /bin/sh, and a checksum list passes only
// when md5sum itself says so by its exit status.
#include "runtime/codec/kivo_md5.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/kivo_crypto_init.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_shell.h"
#include "runtime/kivo_thread.h"

namespace {

const EVP_MD* md5_digest() {
  kivo_crypto_init();
  const EVP_MD* md = EVP_get_digestbyname("MD5");
  if (!md) {
    kivo_log_raw("Unknown message digest MD5\n");
    kivo_progress_exit("Unknown message digest MD5");
  }
  return md;
}

// Digest of `len` bytes as hex text (33 bytes of `output`). 0 or -1.
int md5_hex(const void* data, size_t len, char* output, bool upper) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  kivo_evp_md_ctx_ptr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md5_digest(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data, len) != 1 || EVP_DigestFinal_ex(ctx.get(), md, &md_len) != 1)
    return -1;
  const char* fmt = upper ? "%02X" : "%02x";
  for (unsigned int i = 0; i < md_len; ++i) std::snprintf(output + 2 * i, 3, fmt, md[i]);
  output[2 * md_len] = '\0';
  return 0;
}

}  // namespace

void md5_to_hex_string(const char* input, char* output) {
  if (!input || !output) {
    KIVO_LOG_INVALID_ARG(!input ? "input" : "output");
    return;
  }
  if (md5_hex(input, std::strlen(input), output, true) != 0) output[0] = '\0';
}

void md5_to_hex_string_small(const char* input, char* output) {
  if (!input || !output) {
    KIVO_LOG_INVALID_ARG(!input ? "input" : "output");
    return;
  }
  if (md5_hex(input, std::strlen(input), output, false) != 0) output[0] = '\0';
}

char* md5_compute_file_string(const char* file_path) {
  if (!file_path) {
    KIVO_LOGW("parameters illegal\n");
    return nullptr;
  }
  kivo_file_ptr f(std::fopen(file_path, "rb"));
  if (!f) {
    kivo_log_raw("Error: Failed to open file '%s' (%s)\n", file_path, std::strerror(errno));
    return nullptr;
  }
  struct stat st {};
  if (fstat(fileno(f.get()), &st) != 0 || st.st_size < 0) {
    kivo_log_raw("read error,read bytes:%ld ,file sizee:%ld \n", 0L, -1L);
    return nullptr;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  kivo_malloc_ptr<char> content(static_cast<char*>(std::calloc(size + 1, 1)));
  if (!content) {
    KIVO_LOGW("calloc failed\n");
    return nullptr;
  }
  size_t got = size ? std::fread(content.get(), 1, size, f.get()) : 0;
  if (got != size) {
    kivo_log_raw("read error,read bytes:%ld ,file sizee:%ld \n", static_cast<long>(got), static_cast<long>(size));
    return nullptr;
  }
  char* out = static_cast<char*>(std::calloc(129, 1));
  if (!out) {
    KIVO_LOGW("calloc failed\n");
    return nullptr;
  }
  // The digest is that of the contents read as a string (up to the first zero).
  if (md5_hex(content.get(), std::strlen(content.get()), out, true) != 0) {
    KIVO_LOGW("md5_compute_string failed!\n");
    std::free(out);
    return nullptr;
  }
  return out;
}

int file_md5sum_get(const char* file_path, char* output) {
  if (!file_path || !output) {
    KIVO_LOG_INVALID_ARG(!file_path ? "file_path" : "output");
    return -1;
  }
  struct stat st {};
  if (stat(file_path, &st) != 0) {
    KIVO_LOGW("file is not exist!\n");
    return -1;
  }
  std::string out;
  // "--": a path that starts with "-" is still a path.
  (void)kivo_run_argv({"md5sum", "--", file_path}, &out);
  // The digest is the first field of md5sum's line ("\\" marks an escaped name).
  size_t begin = (!out.empty() && out[0] == '\\') ? 1 : 0;
  const size_t end = out.find_first_of(" \t\r\n", begin);
  const std::string digest = out.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  if (digest.size() < 32) return -1;
  std::memcpy(output, digest.data(), 32);
  output[32] = '\0';
  return 0;
}

int kivo_file_md5_verify(const char* md5_path) {
  if (!md5_path) {
    KIVO_LOG_INVALID_ARG("md5_path");
    return -1;
  }
  std::string out;
  int status = kivo_run_argv({"md5sum", "-c", "--", md5_path}, &out);
  if (status == 0) {
    KIVO_LOGI("%s modify pass\n", md5_path);
    return 0;
  }
  if (out.empty())
    KIVO_LOGW("md5sum -c failed\n");
  else
    KIVO_LOGW("%s modify failed\n", md5_path);
  return -1;
}
