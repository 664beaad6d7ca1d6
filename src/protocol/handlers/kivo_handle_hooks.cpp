// The hooks of the command handlers. See kivo_handle_hooks.h.
#include "protocol/handlers/kivo_handle_hooks.h"

#include <mutex>

#include "runtime/kivo_log.h"

namespace {

std::mutex g_lock;
kivo_handle_hooks_t g_hooks;  // guarded by g_lock

int not_wired(const char* name) {
  KIVO_LOGE("hook %s of the command handlers is not wired\n", name);
  return -1;
}

}  // namespace

void kivo_handle_set_hooks(const kivo_handle_hooks_t& h) {
  std::lock_guard<std::mutex> g(g_lock);
  g_hooks = h;
}

kivo_handle_hooks_t kivo_handle_hooks() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_hooks;
}

int kivo_hook_room_change(const cJSON* payload) {
  auto fn = kivo_handle_hooks().room_change;
  return fn ? fn(payload) : not_wired("room_change");
}

int kivo_hook_wifi_connect_confirm() {
  auto fn = kivo_handle_hooks().wifi_connect_confirm;
  return fn ? fn() : not_wired("wifi_connect_confirm");
}

int kivo_hook_host_status_upload() {
  auto fn = kivo_handle_hooks().host_status_upload;
  return fn ? fn() : not_wired("host_status_upload");
}
