// Services of other subsystems that the bus handlers call: installed once at
// start-up by the daemon's wiring (src/daemon), so the bus does not depend on
// their folders. An unset hook is logged as not available and the step is
// skipped (-1 where a result is expected).
#pragma once

#include <cjson/cJSON.h>

#include <functional>
#include <string>

// Bluetooth provisioning states the pairing flow sets.
enum kivo_bt_state_t : int { BT_TOIDLE = 0, BT_TOADV = 1 };

struct kivo_bus_hooks_t {
  std::function<void(kivo_bt_state_t)> bt_state_set;
  // Tells the mini-app whether activation succeeded (1) or failed (0).
  std::function<void(int)> miniapp_activation_res_push;
  std::function<void()> wifi_off;
  // Resets the host (the "reset" key): forget the home and reboot.
  std::function<void()> host_reset;
  // Starts a backup (kind 2) / a web restore without blocking.
  std::function<void()> backup_start;
  std::function<void()> web_restore_start;
  // Firmware version check; the version text, or "" when there is none.
  std::function<std::string()> firmware_version_check;
  // Uploads the host status to the cloud.
  std::function<void()> host_status_upload;
  // Web front-end requests handed on with no reply socket.
  std::function<int(const char* topic, const cJSON* plaintext)> web_request;
  // Answers "host/info/request".
  std::function<int()> host_info_response;
  // Device deleted or released: its user timers emptied.
  std::function<void(const char* mac)> user_timers_clear;
  // Fastcon: a device left the network / moved room / needs its lists refreshed.
  std::function<void(const char* mac)> fastcon_remove;
  std::function<void(const char* mac, const char* mid, unsigned room)> fastcon_room_set;
  std::function<void(const char* mac)> fastcon_new_online;
  // Adds the plug-in subscription of model `mid`.
  std::function<void(const char* mid)> so_sub_add;
  // Timer entries restored from the bus: {"mac","timeid",...} objects.
  std::function<int(const cJSON* list)> user_timers_restore;
  // A scene touch (payload or plaintext) for the scene and room store.
  std::function<int(const cJSON* data)> scene_touch;
  // Reloads the room table from the scene and room store.
  std::function<int()> room_reload;
  // Scene bind / unbind answers.
  std::function<int(const cJSON* payload, bool bind)> scene_bind_answer;
};

// Installs the hooks (replacing all of them).
void kivo_bus_set_hooks(const kivo_bus_hooks_t& hooks);
// A copy of the hooks in force.
kivo_bus_hooks_t kivo_bus_hooks();
