// Random keys and numbers from the operating system's generator (getrandom).
// Keys guard the host's traffic, so they must not be derivable from the time
// the host drew them; characters are drawn without modulo bias.
#include "runtime/codec/kivo_random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "runtime/kivo_log.h"
#include "runtime/kivo_thread.h"

namespace {

constexpr char kKeyChars[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr unsigned kKeyCharCount = sizeof(kKeyChars) - 1;  // 62
// Largest multiple of 62 that fits a byte: bytes at or above it are redrawn.
constexpr unsigned kByteLimit = 256 / kKeyCharCount * kKeyCharCount;  // 248

// Fills `buf` from the OS generator. A machine without one cannot make keys
// safely, so that is fatal.
void os_random(void* buf, size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    ssize_t got = getrandom(p, len, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      kivo_progress_exit("getrandom failed");
    }
    p += got;
    len -= static_cast<size_t>(got);
  }
}

}  // namespace

int random_key_create(char* dst, int length) {
  if (!dst || length < 0) {
    KIVO_LOG_INVALID_ARG(!dst ? "dst" : "length");
    return -2;
  }
  unsigned char pool[64];
  size_t used = sizeof pool;
  for (int i = 0; i < length;) {
    if (used == sizeof pool) {
      os_random(pool, sizeof pool);
      used = 0;
    }
    unsigned b = pool[used++];
    if (b >= kByteLimit) continue;
    dst[i++] = kKeyChars[b % kKeyCharCount];
  }
  return 0;
}

int kivo_random_32() {
  uint32_t v = 0;
  os_random(&v, sizeof v);
  return static_cast<int>(v & 0x7FFFFFFFu);
}
