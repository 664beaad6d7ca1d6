// Host states set over the bus. See kivo_bus_state.h.
#include "bus/kivo_bus_state.h"

#include <atomic>
#include <mutex>

namespace {
// The integers are atomics and need no lock. The token text is a std::string, so it has its own
// mutex and is handed out as a copy.
std::atomic<int> g_scene_lock{0};
std::atomic<int> g_standby{0};
std::atomic<int> g_bind_result{2};
std::mutex g_tokens_lock;
// The setter replaces the whole text at once, so a reader never sees a mix of two sets of tokens.
std::string g_tokens;
}  // namespace

int kivo_get_standby_flag() { return g_standby.load(); }
void kivo_set_standby_flag(int flag) { g_standby.store(flag); }
int kivo_bus_scene_lock() { return g_scene_lock.load(); }
void kivo_bus_scene_lock_set(int v) { g_scene_lock.store(v); }
int kivo_bus_bind_result() { return g_bind_result.load(); }
void kivo_bus_bind_result_set(int v) { g_bind_result.store(v); }

std::string kivo_bus_op_tokens() {
  std::lock_guard<std::mutex> g(g_tokens_lock);
  return g_tokens;
}

void kivo_bus_op_tokens_set(const std::string& json) {
  std::lock_guard<std::mutex> g(g_tokens_lock);
  g_tokens = json;
}
