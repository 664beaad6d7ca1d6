// Line formatting and the three level schemes. See kivo_log.h.
#include "runtime/kivo_log.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/kivo_clock.h"

namespace {

// The main level starts at INFO, so DEBUG and VERBOSE lines are dropped until kivo_log_level_set
// raises it. Both masks start at 0, so no panel or fastcon line prints until some bit is set.
std::atomic<int32_t> g_main_level{KIVO_LOG_INFO};
std::atomic<int32_t> g_panel_mask{0};
std::atomic<uint8_t> g_fastcon_mask{0};

// The cached broken-down time of the stamp. Written by the 1-second timer,
// read by every logger; kept under a small lock so a stamp never mixes fields.
std::mutex g_time_lock;
// Zero-initialised, so a stamp taken before the first kivo_time_refresh shows year 1900, month 1,
// day 0.
struct tm g_real_time {};

std::mutex g_sink_lock;
kivo_log_sink_t g_sink;

void emit(const char* text, size_t len) {
  {
    std::lock_guard<std::mutex> g(g_sink_lock);
    // The sink is called with g_sink_lock held, so lines reach it one at a time, and
    // kivo_log_set_sink waits until a running sink call returns.
    if (g_sink) {
      g_sink(std::string_view(text, len));
      return;
    }
  }
  // write(2) may take fewer bytes than asked. The loop resumes after the written part and gives up
  // on an error or a zero return, which drops the rest of the line.
  while (len > 0) {
    ssize_t n = ::write(STDOUT_FILENO, text, len);
    if (n <= 0) return;
    text += n;
    len -= static_cast<size_t>(n);
  }
}

// The last warning and error lines, kept for the health snapshot in fixed
// slots (no allocation on the logging path), each cut to its slot.
constexpr size_t kRecentSlots = 16;
constexpr size_t kRecentLineMax = 200;
std::mutex g_recent_lock;
char g_recent[kRecentSlots][kRecentLineMax + 1];
size_t g_recent_next = 0;   // slot written next
size_t g_recent_count = 0;  // slots in use

void remember(const char* text, size_t len) {
  while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) --len;
  if (len > kRecentLineMax) len = kRecentLineMax;
  std::lock_guard<std::mutex> g(g_recent_lock);
  std::memcpy(g_recent[g_recent_next], text, len);
  g_recent[g_recent_next][len] = '\0';
  // The slots form a ring. After 16 lines g_recent_next wraps to 0 and overwrites the oldest slot,
  // while g_recent_count stays at 16.
  g_recent_next = (g_recent_next + 1) % kRecentSlots;
  if (g_recent_count < kRecentSlots) ++g_recent_count;
}

void emit_kept(bool keep, const char* text, size_t len) {
  if (keep) remember(text, len);
  emit(text, len);
}

// Formats stamp (optional) + message into one buffer and emits it whole;
// `keep` also remembers it among the recent warnings.
void emit_formatted(bool with_stamp, const char* prefix, const char* fmt, va_list ap, bool keep = false) {
  char small[1024];
  size_t head = 0;
  // kivo_time_stamp returns at most sizeof small - 1, so head stays inside the buffer.
  if (with_stamp) head = static_cast<size_t>(kivo_time_stamp(small, sizeof small));
  if (prefix) {
    int n = snprintf(small + head, sizeof small - head, "%s", prefix);
    // snprintf reports the length it wanted. head advances only by what was really written, at
    // most the room left minus the zero, so an overflowing prefix leaves head on the last byte.
    if (n > 0) head += static_cast<size_t>(n) < sizeof small - head ? static_cast<size_t>(n) : sizeof small - head - 1;
  }
  va_list copy;
  // The first vsnprintf consumes `ap`, so a copy is kept for the second pass when the text does
  // not fit.
  va_copy(copy, ap);
  int n = vsnprintf(small + head, sizeof small - head, fmt, ap);
  if (n < 0) {
    va_end(copy);
    return;
  }
  // For example, a 20-byte stamp and a 2000-byte message give n = 2000, which is not below 1004,
  // so the line is rebuilt on the heap. Shorter lines go out straight from the stack buffer.
  if (static_cast<size_t>(n) < sizeof small - head) {
    emit_kept(keep, small, head + static_cast<size_t>(n));
    va_end(copy);
    return;
  }
  std::string big(small, head);
  // One extra byte is reserved for the zero that vsnprintf writes, then trimmed so the emitted
  // length is head + n.
  big.resize(head + static_cast<size_t>(n) + 1);
  vsnprintf(big.data() + head, static_cast<size_t>(n) + 1, fmt, copy);
  va_end(copy);
  big.resize(head + static_cast<size_t>(n));
  emit_kept(keep, big.data(), big.size());
}

}  // namespace

void kivo_log_level_set(kivo_log_level_t level) { g_main_level.store(level); }
kivo_log_level_t kivo_log_level_get() { return static_cast<kivo_log_level_t>(g_main_level.load()); }

void panel_log_mask_set(int32_t mask) { g_panel_mask.store(mask); }
int32_t panel_log_mask_get() { return g_panel_mask.load(); }
void fastcon_log_mask_set(debug_t mask) { g_fastcon_mask.store(mask); }
debug_t fastcon_log_mask_get() { return g_fastcon_mask.load(); }

void kivo_time_refresh() {
  // Stamps show the board's time zone (UTC+8) whatever the process's TZ is.
  time_t now = kivo_clock_wall() + 28800;
  struct tm t {};
  localtime_r(&now, &t);
  std::lock_guard<std::mutex> g(g_time_lock);
  g_real_time = t;
}

int kivo_time_stamp(char* buf, size_t size) {
  struct tm t;
  {
    std::lock_guard<std::mutex> g(g_time_lock);
    t = g_real_time;
  }
  int n = snprintf(buf, size, "[%4d-%2d-%2d %2d:%2d:%2d]", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                   t.tm_min, t.tm_sec);
  if (n < 0) return 0;
  // snprintf reports the untruncated length, and the return is clamped to what fits. With size 10
  // and a 21-character stamp it returns 9.
  return static_cast<size_t>(n) < size ? n : static_cast<int>(size) - 1;
}

void kivo_time_display() {
  char buf[64];
  int n = kivo_time_stamp(buf, sizeof buf);
  emit(buf, static_cast<size_t>(n));
}

void kivo_log_write(kivo_log_level_t level, const char* fmt, ...) {
  // A line passes when its level is at most the main level. At INFO (3), ERROR, WARN and INFO
  // print, and NONE never prints.
  if (level <= KIVO_LOG_NONE || g_main_level.load() < level) return;
  va_list ap;
  va_start(ap, fmt);
  // ERROR (1) and WARN (2) lines are also remembered for kivo_log_recent_warnings.
  emit_formatted(true, nullptr, fmt, ap, level <= KIVO_LOG_WARN);
  va_end(ap);
}

std::vector<std::string> kivo_log_recent_warnings() {
  std::vector<std::string> out;
  std::lock_guard<std::mutex> g(g_recent_lock);
  out.reserve(g_recent_count);
  // With 5 lines written, next = 5 and count = 5 give first = 0. With the ring full and next = 3,
  // first = (3 + 16 - 16) % 16 = 3, the oldest slot.
  const size_t first = (g_recent_next + kRecentSlots - g_recent_count) % kRecentSlots;
  for (size_t i = 0; i < g_recent_count; ++i) out.emplace_back(g_recent[(first + i) % kRecentSlots]);
  return out;
}

void kivo_log_recent_warnings_clear() {
  std::lock_guard<std::mutex> g(g_recent_lock);
  // Resetting both indices empties the ring without touching the slot text.
  g_recent_next = g_recent_count = 0;
}

void kivo_log_raw(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  emit_formatted(false, nullptr, fmt, ap);
  va_end(ap);
}

void panel_log_write(int32_t category, const char* func, int line, const char* fmt, ...) {
  // A line prints when any bit of `category` is also set in the mask.
  if ((g_panel_mask.load() & category) == 0) return;
  char prefix[256];
  snprintf(prefix, sizeof prefix, "[%s %d]__func__[%s]:\n", func, line, func);
  va_list ap;
  va_start(ap, fmt);
  emit_formatted(true, prefix, fmt, ap);
  va_end(ap);
}

void fastcon_log_write(debug_t category, const char* fmt, ...) {
  if ((g_fastcon_mask.load() & category) == 0) return;
  va_list ap;
  va_start(ap, fmt);
  emit_formatted(true, nullptr, fmt, ap);
  va_end(ap);
}

void kivo_log_set_sink(kivo_log_sink_t sink) {
  std::lock_guard<std::mutex> g(g_sink_lock);
  // Moving in an empty function leaves g_sink false, so emit goes back to writing standard output.
  g_sink = std::move(sink);
}
