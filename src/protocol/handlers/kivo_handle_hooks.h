// Services of other subsystems that the binding and provisioning handlers
// call, installed once at start-up by the daemon's wiring (src/daemon), so the
// handlers do not depend on the folders that depend on them (the bus handlers
// call into the handlers). A hook left unset records its call as a
// placeholder (runtime/kivo_seam_calls.h), logs that the service is not
// available, and the step is skipped (-1 where a result is expected).
#pragma once

#include <cjson/cJSON.h>

#include <functional>

struct kivo_handle_hooks_t {
  // The bus room-change handler: {"subMac": MAC,"roomid": room}.
  std::function<int(const cJSON* payload)> room_change;
  // Wi-Fi manager: joins (ssid, password) on its own thread (supplicant
  // started, network configured, then the network monitor's connection
  // confirmation) and returns at once; 0 when the join was accepted.
  std::function<int(const char* ssid, const char* psw)> wifi_join;
  // The network monitor's host status upload to the cloud.
  std::function<int()> host_status_upload;
  // Starts the subscription to the scene service's creation (true) or
  // deletion answers (kivo_scene_resp_subscribe_start in the daemon).
  std::function<int(bool create)> scene_resp_subscribe;
  // Starts the subscription to the scene service's execution-check answers
  // (kivo_scene_check_subscribe_start in the daemon).
  std::function<int()> scene_check_subscribe;
};

// Installs the hooks (replacing all of them).
void kivo_handle_set_hooks(const kivo_handle_hooks_t& hooks);

// Calls through the hooks in force (placeholder behaviour when unset).
int kivo_hook_room_change(const cJSON* payload);
int kivo_hook_wifi_join(const char* ssid, const char* psw);
int kivo_hook_host_status_upload();
int kivo_hook_scene_resp_subscribe(bool create);
int kivo_hook_scene_check_subscribe();
