// Fuzz target: the packet cipher's decryption of network text (Base64 of
// AES-128-ECB with PKCS#7 padding) in place, and the encrypt/decrypt round
// trip of the same bytes taken as a plain text.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "model/identity/kivo_info.h"
#include "fuzz_env.h"
#include "runtime/codec/kivo_aes.h"

namespace {
// The key of the seed envelopes (KIVO_DEFAULT_KEY, as in the tests).
constexpr const char* kKey = KIVO_DEFAULT_KEY;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kivo_fuzz_env_init();
  if (size > 1 << 16) return 0;
  std::vector<char> buf(data, data + size);
  buf.push_back('\0');
  size_t out = 0;
  if (kivo_aes_decrypt(kKey, buf.data(), &out) == 0) {
    if (out > size || buf[out] != '\0') std::abort();
  } else if (std::memcmp(buf.data(), data, size) != 0) {
    std::abort();  // a failed decryption must leave the buffer untouched
  }

  // Round trip of the input up to its first zero.
  size_t len = strnlen(reinterpret_cast<const char*>(data), size);
  std::vector<char> enc(kivo_aes_encrypted_size(len));
  std::memcpy(enc.data(), data, len);
  size_t esize = 0;
  if (kivo_aes_encrypt(kKey, enc.data(), &esize) != 0) std::abort();
  if (esize + 1 > enc.size()) std::abort();
  size_t dsize = 0;
  if (kivo_aes_decrypt(kKey, enc.data(), &dsize) != 0) std::abort();
  // The plain text keeps the "\n" the cipher appends.
  if (dsize != len + 1 || std::memcmp(enc.data(), data, len) != 0 || enc[len] != '\n') std::abort();
  return 0;
}
