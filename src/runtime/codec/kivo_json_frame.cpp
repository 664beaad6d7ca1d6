// Brace framing: finds complete JSON objects in a byte stream (TCP links, BLE
// chunks, bus payloads that carry several objects) by counting braces. Quotes
// are deliberately not considered, so braces inside string values count; the
// parser that follows rejects what does not parse. Copies are always bounded
// by the destination's size.
#include "runtime/codec/kivo_json_frame.h"

#include <cstring>

#include "runtime/kivo_log.h"
#include "runtime/kivo_thread.h"

namespace {

// Finds the first complete object of `src`: sets `*start` to its "{" and
// returns its closing "}", or null when no object is complete.
const char* find_object(const char* src, const char** start) {
  int depth = 0;
  const char* first = nullptr;
  for (const char* p = src; *p; ++p) {
    if (*p == '{') {
      if (!first) first = p;
      ++depth;
    } else if (*p == '}' && first) {
      if (--depth == 0) {
        *start = first;
        return p;
      }
    }
  }
  return nullptr;
}

}  // namespace

char* kivo_json_package_get(char* src, char* dest, int dest_size) {
  if (!src || !dest || dest_size <= 0) {
    kivo_log_raw("[%s]parameter illegal\n", __func__);
    return nullptr;
  }
  std::memset(dest, 0, static_cast<size_t>(dest_size));
  if (src[0] == '\0') {
    kivo_log_raw("[%s]source date length is deficincy\n", __func__);
    return nullptr;
  }
  const char* start = nullptr;
  const char* end = find_object(src, &start);
  if (!end) {
    kivo_log_raw("[%s]haven't total json package!\n", __func__);
    return nullptr;
  }
  const size_t len = static_cast<size_t>(end - start) + 1;
  if (len >= static_cast<size_t>(dest_size)) {
    kivo_log_raw("[%s]dest buffer is deficincy\n", __func__);
    return nullptr;
  }
  std::memcpy(dest, start, len);
  return src + (end - src);
}

int get_json_item_iter_str(char** source, char** dest) {
  if (!source || !*source || !dest) {
    kivo_log_raw("[%s]parameter illegal\n", __func__);
    return -1;
  }
  const char* start = nullptr;
  const char* end = find_object(*source, &start);
  if (!end) return -1;
  const size_t len = static_cast<size_t>(end - start) + 1;
  char* copy = static_cast<char*>(kivo_malloc_or_die(len + 2));
  std::memcpy(copy, start, len);
  std::memset(copy + len, 0, 2);
  *dest = copy;
  *source += (end - *source) + 1;
  return 0;
}

bool kivo_json_object_complete(const char* text, size_t len) {
  if (!text) return false;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t i = 0;
  while (i < len && space(text[i])) ++i;
  if (i == len || text[i] != '{') return false;
  int depth = 0;
  bool in_string = false;
  for (; i < len; ++i) {
    const char c = text[i];
    if (c == '\0') return false;
    if (in_string) {
      if (c == '\\')
        ++i;  // the escaped character is skipped
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      for (++i; i < len; ++i)
        if (!space(text[i])) return false;
      return true;
    }
  }
  return false;
}

int array_contains_string(cJSON* array, const char* str) {
  if (!cJSON_IsArray(array) || !str) return -1;
  int index = 0;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, array) {
    if (cJSON_IsString(item) && item->valuestring && std::strcmp(item->valuestring, str) == 0) return index;
    ++index;
  }
  return -1;
}
