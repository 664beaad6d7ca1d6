// One-time crypto library set-up. See kivo_crypto_init.h.
#include "runtime/kivo_crypto_init.h"

#include <openssl/crypto.h>

#include <mutex>

void kivo_crypto_init() {
  static std::once_flag once;
  std::call_once(once, [] { (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr); });
}
