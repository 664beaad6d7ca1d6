// The packet cipher: AES-128-ECB with PKCS#7 padding (OpenSSL EVP) over the
// text plus "\n", carried as Base64. The work is done in scratch buffers and
// only the finished result is copied back into the caller's buffer, so a
// failure leaves the caller's text as it was and no input, however malformed,
// makes the cipher read or write outside its buffers.
#include "runtime/codec/kivo_aes.h"

#include <openssl/evp.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/codec/kivo_base64.h"
#include "runtime/kivo_crypto_init.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"

namespace {

constexpr int kBlock = 16;

// Key string -> 16 key bytes (a shorter key string is padded with zeros rather
// than read past its end).
void key_bytes(const char* key, unsigned char out[kBlock]) {
  std::memset(out, 0, kBlock);
  std::memcpy(out, key, strnlen(key, kBlock));
}

// Runs the cipher from `in` to `out` (room for in_len + 16 bytes). Returns the
// output length or -1.
int ecb_run(bool encrypt, const unsigned char* key, const unsigned char* in, int in_len, unsigned char* out) {
  kivo_crypto_init();
  kivo_evp_cipher_ctx_ptr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return -1;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) != 1) return -1;
  if (EVP_CIPHER_CTX_set_padding(ctx.get(), 1) != 1) return -1;
  int len = 0;
  int tail = 0;
  if (EVP_CipherUpdate(ctx.get(), out, &len, in, in_len) != 1) return -1;
  if (EVP_CipherFinal_ex(ctx.get(), out + len, &tail) != 1) return -1;
  return len + tail;
}

}  // namespace

int evp_aes_128_ecb_pck7_encrypt(const unsigned char* key, unsigned char* data, unsigned int data_len) {
  if (!key || !data || data_len > static_cast<unsigned>(INT_MAX - 2 * kBlock)) return -1;
  std::vector<unsigned char> out(data_len + kBlock);
  int n = ecb_run(true, key, data, static_cast<int>(data_len), out.data());
  if (n < 0) return -1;
  std::memcpy(data, out.data(), static_cast<size_t>(n));
  data[n] = 0;
  return n;
}

int evp_aes_128_ecb_pck7_decrypt(const unsigned char* key, unsigned char* data, unsigned int data_len) {
  if (!key || !data || data_len < kBlock || data_len % kBlock != 0 || data_len > static_cast<unsigned>(INT_MAX - kBlock))
    return -1;
  std::vector<unsigned char> out(data_len + kBlock);
  int n = ecb_run(false, key, data, static_cast<int>(data_len), out.data());
  if (n < 0 || static_cast<unsigned>(n) >= data_len) return -1;
  std::memcpy(data, out.data(), static_cast<size_t>(n));
  data[n] = 0;
  return n;
}

int aes_ecb_paks7_encrypt(char* data, unsigned int lenth, unsigned char* key) {
  int ret = evp_aes_128_ecb_pck7_encrypt(key, reinterpret_cast<unsigned char*>(data), lenth);
  if (ret < 0) {
    KIVO_LOGE("in ssl aes encrypt fail code: %d\n\n", ret);
    return -1;
  }
  return ret;
}

int aes_ecb_paks7_decrypt(char* data, unsigned int lenth, unsigned char* key) {
  int ret = evp_aes_128_ecb_pck7_decrypt(key, reinterpret_cast<unsigned char*>(data), lenth);
  if (ret < 0) {
    KIVO_LOGE("in ssl aes decrypt fail code: %d\n\n", ret);
    return -1;
  }
  return ret;
}

int kivo_aes_encrypt(const char* aes_key, char* data, size_t* size) {
  if (!aes_key || !data || !size) {
    KIVO_LOG_INVALID_ARG(!aes_key ? "aes_key" : !data ? "data" : "size");
    return -1;
  }
  const size_t n = std::strlen(data);
  KIVO_LOGD("strlen(kivo_json)->%d\n\n", static_cast<int>(n));
  if (n > static_cast<size_t>(INT_MAX / 2)) {
    KIVO_LOGE("encrypt is fail!\n\n");
    return -1;
  }
  // Plain text = text + "\n", with room for the padding block and a zero.
  std::vector<unsigned char> plain(n + 1 + kBlock + 1);
  std::memcpy(plain.data(), data, n);
  plain[n] = '\n';
  KIVO_LOGD("Lenth->>%d\n\n", static_cast<int>(n + 1));

  unsigned char key[kBlock];
  key_bytes(aes_key, key);
  int c = evp_aes_128_ecb_pck7_encrypt(key, plain.data(), static_cast<unsigned>(n + 1));
  if (c < 0) {
    KIVO_LOGE("encrypt is fail!\n\n");
    return -1;
  }
  const size_t b64_size = static_cast<size_t>(c) / 3 * 4 + 5;
  kivo_malloc_ptr<char> b64(static_cast<char*>(std::calloc(b64_size, 1)));
  if (!b64) {
    KIVO_LOG_NO_MEM_CALLOC(b64_size, b64.get());
    return -1;
  }
  int len = Base64Encode(reinterpret_cast<char*>(plain.data()), b64.get(), c);
  KIVO_LOGD("Base64Encode success!\n\n");
  std::memset(data, 0, n);
  std::memcpy(data, b64.get(), static_cast<size_t>(len) + 1);
  *size = static_cast<size_t>(len);
  return 0;
}

int kivo_aes_decrypt(const char* aes_key, char* data, size_t* size) {
  if (!aes_key || !data || !size) {
    KIVO_LOG_INVALID_ARG(!aes_key ? "aes_key" : !data ? "data" : "size");
    return -1;
  }
  const size_t len = std::strlen(data);
  if (len > static_cast<size_t>(INT_MAX)) {
    KIVO_LOGE("decrypt is fail!\n");
    return -1;
  }
  // Decoding writes len / 4 * 3 bytes plus a zero: len + 1 is always enough.
  kivo_malloc_ptr<char> buf(static_cast<char*>(std::calloc(len + 1, 1)));
  if (!buf) {
    KIVO_LOG_NO_MEM_CALLOC(len + 1, buf.get());
    return -1;
  }
  KIVO_LOGD("lenth -> %d, -> %s\n", static_cast<int>(len), data);
  int decoded = Base64Decode(buf.get(), data, static_cast<int>(len));
  KIVO_LOGD("lenth_decrypt->%d;\n", decoded);

  unsigned char key[kBlock];
  key_bytes(aes_key, key);
  int plain = decoded < kBlock ? -1
                               : evp_aes_128_ecb_pck7_decrypt(key, reinterpret_cast<unsigned char*>(buf.get()),
                                                              static_cast<unsigned>(decoded));
  if (plain < 0) {
    KIVO_LOGE("decrypt is fail!\n");
    return -1;
  }
  // The text ends at the first zero; it is shorter than the Base64 text.
  const size_t text_len = std::strlen(buf.get());
  if (text_len == 0) {
    KIVO_LOGE("decrypt is fail!\n");
    return -1;
  }
  std::memset(data, 0, len);
  std::memcpy(data, buf.get(), text_len + 1);
  *size = text_len;
  return 0;
}
