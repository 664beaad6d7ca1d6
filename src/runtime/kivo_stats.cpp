// The list of named counters. See kivo_stats.h.
#include "runtime/kivo_stats.h"

namespace {
// Constant-initialised, so stats of any translation unit may join it during
// static initialisation whatever the order.
constinit std::atomic<kivo_stat*> g_head{nullptr};
}  // namespace

kivo_stat::kivo_stat(const char* name, read_fn read) noexcept : name_(name), read_(read) {
  next_ = g_head.load(std::memory_order_relaxed);
  while (!g_head.compare_exchange_weak(next_, this, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

void kivo_stat::raise_to(uint64_t v) noexcept {
  uint64_t seen = value_.load(std::memory_order_relaxed);
  while (v > seen && !value_.compare_exchange_weak(seen, v, std::memory_order_relaxed)) {
  }
}

uint64_t kivo_stat::value() const noexcept { return read_ ? read_() : value_.load(std::memory_order_relaxed); }

void kivo_stat::for_each(void (*fn)(const kivo_stat& stat, void* ctx), void* ctx) {
  for (const kivo_stat* s = g_head.load(std::memory_order_acquire); s; s = s->next_) fn(*s, ctx);
}
