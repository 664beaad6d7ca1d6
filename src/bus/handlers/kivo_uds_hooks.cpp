// The hook table of the bus handlers. See kivo_uds_hooks.h.
#include "bus/handlers/kivo_uds_hooks.h"

#include <mutex>

namespace {
std::mutex g_lock;
kivo_bus_hooks_t g_hooks;
}  // namespace

void kivo_bus_set_hooks(const kivo_bus_hooks_t& hooks) {
  std::lock_guard<std::mutex> g(g_lock);
  g_hooks = hooks;
}

kivo_bus_hooks_t kivo_bus_hooks() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_hooks;
}
