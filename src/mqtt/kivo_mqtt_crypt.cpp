// The packet cipher on std::string. See kivo_mqtt_crypt.h.
#include "mqtt/kivo_mqtt_crypt.h"

#include <vector>

#include "runtime/codec/kivo_aes.h"

bool kivo_mqtt_encrypt(const std::string& key, const std::string& text, std::string* out) {
  if (key.size() < 16) return false;
  // kivo_aes_encrypt works in place, so the buffer is sized for the encrypted output plus a NUL
  // and zero-filled, which terminates the copied text; n receives the output length.
  std::vector<char> buf(kivo_aes_encrypted_size(text.size()) + 1, '\0');
  text.copy(buf.data(), text.size());
  size_t n = 0;
  if (kivo_aes_encrypt(key.c_str(), buf.data(), &n) != 0) return false;
  out->assign(buf.data(), n);
  return true;
}

bool kivo_mqtt_decrypt(const std::string& key, const std::string& text, std::string* out) {
  if (key.size() < 16 || text.empty()) return false;
  std::vector<char> buf(text.size() + 1, '\0');
  text.copy(buf.data(), text.size());
  size_t n = 0;
  if (kivo_aes_decrypt(key.c_str(), buf.data(), &n) != 0) return false;
  // Trailing newlines and NUL padding are stripped, so a decrypted "ok\n\0\0" becomes "ok".
  out->assign(buf.data(), n);
  while (!out->empty() && (out->back() == '\n' || out->back() == '\0')) out->pop_back();
  return true;
}
