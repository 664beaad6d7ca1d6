// Fuzz target: Base64 decoding of network text, and the encode/decode round
// trip of arbitrary bytes.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_env.h"
#include "runtime/codec/kivo_base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kivo_fuzz_env_init();
  if (size > 1 << 16) return 0;
  // Decode the input as a text (the decoder's buffer contract: len / 4 * 3 + 1).
  std::string text = kivo_fuzz_text(data, size);
  std::vector<char> plain(size / 4 * 3 + 1);
  int n = Base64Decode(plain.data(), text.data(), static_cast<int>(size));
  if (n < 0 || static_cast<size_t>(n) > size / 4 * 3) std::abort();

  // Encode the bytes, decode them back: the same bytes must return.
  std::vector<char> b64((size + 2) / 3 * 4 + 1);
  std::vector<char> in(data, data + size);
  in.push_back('\0');
  int m = Base64Encode(in.data(), b64.data(), static_cast<int>(size));
  if (m != static_cast<int>((size + 2) / 3 * 4) || std::strlen(b64.data()) != static_cast<size_t>(m)) std::abort();
  std::vector<char> back(static_cast<size_t>(m) / 4 * 3 + 1);
  int k = Base64Decode(back.data(), b64.data(), m);
  if (k != static_cast<int>(size) || std::memcmp(back.data(), data, size) != 0) std::abort();
  return 0;
}
