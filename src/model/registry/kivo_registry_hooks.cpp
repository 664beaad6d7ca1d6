// The registry's notification hooks. See kivo_registry_hooks.h.
#include "model/registry/kivo_registry_hooks.h"

#include <mutex>

#include "runtime/kivo_log.h"

namespace {

// Guards g_hooks only; it is never held while a hook runs.
std::mutex g_lock;
kivo_registry_hooks_t g_hooks;

// Returns a copy so the caller runs the hook after g_lock is released. A hook may then install new
// hooks without deadlock, but a hook replaced meanwhile can still be called once.
kivo_registry_hooks_t hooks() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_hooks;
}

}  // namespace

void product_registry_set_hooks(const kivo_registry_hooks_t& h) {
  std::lock_guard<std::mutex> g(g_lock);
  g_hooks = h;
}

int product_registry_notify_status_check(int type, const char* t, const char* mac) {
  auto fn = hooks().status_check;
  if (!fn) {
    // A null mac is only replaced here for the log; the hook itself still receives it as given.
    KIVO_LOGW("no bus hook: status check of %s not asked\n", mac ? mac : "");
    return -1;
  }
  return fn(type, t, mac);
}

int product_registry_notify_subsub_devinfo(const kivo_subdev_list* parent, const kivo_subdev_list* child) {
  auto fn = hooks().subsub_devinfo;
  if (!fn) {
    KIVO_LOGW("no bus hook: new sub-sub device not announced\n");
    return -1;
  }
  return fn(parent, child);
}

int product_registry_notify_event_persistent(const kivo_subdev_list* parent, const kivo_subdev_list* child,
                                             const char* event) {
  auto fn = hooks().event_persistent;
  if (!fn) {
    KIVO_LOGW("no bus hook: sub-sub device event not published\n");
    return -1;
  }
  return fn(parent, child, event);
}
