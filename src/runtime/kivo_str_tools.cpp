// Small string and path helpers shared by the protocol and file code.
#include "runtime/kivo_str_tools.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/kivo_log.h"

// strtoll reads leading decimal digits. Text with none counts as 0, so "abc" and "0" compare
// equal, and values out of range saturate.
int compare_numeric_strings(const char* str1, const char* str2) {
  if (!str1 || !str2) return -2;
  long long a = std::strtoll(str1, nullptr, 10);
  long long b = std::strtoll(str2, nullptr, 10);
  return a < b ? -1 : (a > b ? 1 : 0);
}

int string_char_filter(const char* src, char* dest, char filtChar) {
  if (!src || !dest) return -1;
  // `dest` must hold every kept character of `src`.
  for (; *src; ++src)
    if (*src != filtChar) *dest++ = *src;
  return 0;
}

int path_extraction(const char* full_path, char* path) {
  if (!full_path || !path) return -1;
  const char* slash = std::strrchr(full_path, '/');
  if (!slash) {
    // No "/" at all: the path is the current directory. The 3 bytes copy the terminator too.
    std::memcpy(path, "./", 3);
    return 0;
  }
  // Keeps the last "/". Example: "/a/b.txt" gives len 3 and "/a/". memmove lets `path` be
  // `full_path` itself.
  const size_t len = static_cast<size_t>(slash - full_path) + 1;
  std::memmove(path, full_path, len);
  path[len] = '\0';
  return 0;
}

void extract_time_info(const char* datetime_str, int* month, int* day, int* hour, int* minute) {
  if (!datetime_str || !month || !day || !hour || !minute) {
    KIVO_LOG_INVALID_ARG("datetime_str");
    return;
  }
  // The count sscanf returns is ignored. Numbers it cannot match keep the caller's values.
  std::sscanf(datetime_str, "%d月%d日%d时%d分", month, day, hour, minute);
}

size_t kivo_strlcpy_utf8(char* dest, const char* src, size_t dest_size) {
  if (!dest || dest_size == 0) return 0;
  if (!src) {
    dest[0] = '\0';
    return 0;
  }
  // Example: dest_size 4 and "ab" followed by a three-byte character: len is 4, the cut at 3 lands
  // on a continuation byte and backs up to 2, so "ab" is copied.
  size_t len = strnlen(src, dest_size);
  if (len >= dest_size) {
    // Cut: back up over continuation bytes (10xxxxxx) so that the text ends on
    // a character boundary.
    len = dest_size - 1;
    while (len > 0 && (static_cast<unsigned char>(src[len]) & 0xC0) == 0x80) --len;
  }
  std::memcpy(dest, src, len);
  dest[len] = '\0';
  return len;
}

int kivo_strcpy_checked(char* dest, size_t dest_size, const char* src) {
  if (!dest || !src) return -1;
  // Bounded at dest_size, so `src` is scanned no further. Example: dest_size 4 takes "abc" and
  // refuses "abcd".
  const size_t len = strnlen(src, dest_size);
  if (len >= dest_size) return -1;
  std::memcpy(dest, src, len + 1);
  return 0;
}
