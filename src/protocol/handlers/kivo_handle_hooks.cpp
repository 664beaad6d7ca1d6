// The hooks of the binding and provisioning handlers. See kivo_handle_hooks.h.
#include "protocol/handlers/kivo_handle_hooks.h"

#include <mutex>

#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_seam_calls.h"

namespace {

// Guards the installed hook set: kivo_handle_set_hooks replaces it and hooks() copies it, both
// under this mutex.
std::mutex g_lock;
kivo_handle_hooks_t g_hooks;  // guarded by g_lock

// Returns a copy taken under the lock, so each kivo_hook_* call runs its function outside the
// lock. A concurrent kivo_handle_set_hooks cannot swap the function out mid-call, and a hook that
// installs hooks itself does not deadlock.
kivo_handle_hooks_t hooks() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_hooks;
}

// The shared fallback of an unset hook: logs the service name and gives -1, which each kivo_hook_*
// returns as its result.
int unavailable(const char* name) {
  KIVO_LOGW("%s is not available in this build\n", name);
  return -1;
}

}  // namespace

void kivo_handle_set_hooks(const kivo_handle_hooks_t& h) {
  std::lock_guard<std::mutex> g(g_lock);
  g_hooks = h;
}

// With no room_change hook, the payload is printed and recorded as a placeholder call (empty text
// for a null payload or a failed print), and -1 is returned.
int kivo_hook_room_change(const cJSON* payload) {
  auto fn = hooks().room_change;
  if (fn) return fn(payload);
  kivo_cjson_text text(payload ? cJSON_PrintUnformatted(payload) : nullptr);
  kivo_seam_record("env_device_room_set_handle", "%s", text ? text.get() : "");
  return unavailable("the bus room change");
}

int kivo_hook_wifi_join(const char* ssid, const char* psw) {
  auto fn = hooks().wifi_join;
  if (fn) return fn(ssid, psw);
  kivo_seam_record("wifi_join", "%s", ssid ? ssid : "");
  return unavailable("wifi_join");
}

int kivo_hook_host_status_upload() {
  auto fn = hooks().host_status_upload;
  if (fn) return fn();
  kivo_seam_record("kivo_host_status_upload_mqtt");
  return unavailable("kivo_host_status_upload_mqtt");
}

int kivo_hook_scene_check_subscribe() {
  auto fn = hooks().scene_check_subscribe;
  if (fn) return fn();
  kivo_seam_record("start_subscribe_scene_check_rsp");
  return unavailable("the scene check answer subscription");
}

int kivo_hook_scene_resp_subscribe(bool create) {
  auto fn = hooks().scene_resp_subscribe;
  if (fn) return fn(create);
  kivo_seam_record("start_subscribe_scene_resp_service", "%s", create ? "create" : "delete");
  return unavailable("the scene answer subscription");
}
