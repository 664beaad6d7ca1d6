// Fuzz target: brace framing of JSON objects out of a byte stream, both the
// single-object copy into a fixed buffer and the iterator over a stream.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_env.h"
#include "runtime/codec/kivo_json_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kivo_fuzz_env_init();
  if (size < 1 || size > 1 << 16) return 0;
  // The first byte picks the destination size, so short buffers are hit too.
  int dest_size = 1 + data[0] * 8;
  std::string text = kivo_fuzz_text(data + 1, size - 1);
  std::vector<char> dest(static_cast<size_t>(dest_size), 'x');
  char* end = kivo_json_package_get(text.data(), dest.data(), dest_size);
  if (end) {
    if (end < text.data() || end >= text.data() + text.size() || *end != '}') std::abort();
    if (strnlen(dest.data(), dest.size()) >= dest.size() || dest[0] != '{') std::abort();
  }

  char* src = text.data();
  const char* text_end = text.data() + std::strlen(text.data());
  for (int guard = 0; guard <= static_cast<int>(size); ++guard) {
    char* obj = nullptr;
    if (get_json_item_iter_str(&src, &obj) != 0) break;
    if (!obj || obj[0] != '{' || src < text.data() || src > text_end) std::abort();
    std::free(obj);
  }
  return 0;
}
