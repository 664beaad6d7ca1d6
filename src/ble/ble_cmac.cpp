// AES-CMAC through libcrypto's MAC interface ("CMAC" with AES-128-CBC as its
// cipher, which is how the algorithm is defined over the block cipher).
#include "ble/ble_cmac.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>

#include "runtime/kivo_log.h"

namespace {

struct mac_deleter {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct mac_ctx_deleter {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

}  // namespace

// A null msg is allowed only with len 0, which computes the CMAC of the empty message; the update
// step below is then skipped.
int ble_aes_cmac(const uint8_t key[16], const uint8_t* msg, size_t len, uint8_t mac[BLE_CMAC_SIZE]) {
  if (key == nullptr || mac == nullptr || (msg == nullptr && len != 0)) {
    KIVO_LOG_INVALID_ARG("key && mac && (msg || !len)");
    return -2;
  }
  // The fetch uses the default library context; the deleters above free the algorithm and the
  // context on every return path.
  std::unique_ptr<EVP_MAC, mac_deleter> alg(EVP_MAC_fetch(nullptr, "CMAC", nullptr));
  if (!alg) {
    KIVO_LOGW("CMAC is not available\n");
    return -1;
  }
  std::unique_ptr<EVP_MAC_CTX, mac_ctx_deleter> ctx(EVP_MAC_CTX_new(alg.get()));
  char cipher[] = "AES-128-CBC";
  // A length of 0 lets OpenSSL take the cipher name's length from its terminating NUL.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0), OSSL_PARAM_construct_end()};
  size_t out_len = 0;
  // Any failing step, or an output length other than 16 bytes, yields -1.
  if (!ctx || EVP_MAC_init(ctx.get(), key, 16, params) != 1 || (len != 0 && EVP_MAC_update(ctx.get(), msg, len) != 1) ||
      EVP_MAC_final(ctx.get(), mac, &out_len, BLE_CMAC_SIZE) != 1 || out_len != BLE_CMAC_SIZE) {
    KIVO_LOGW("CMAC computation failed\n");
    return -1;
  }
  return 0;
}
