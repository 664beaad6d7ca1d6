// Services of other subsystems that the bus handlers call: installed once at
// start-up by the daemon's wiring (src/daemon), so the bus does not depend on
// their folders. An unset hook is logged as not available and its step is
// skipped (-1 where a result is expected).
#pragma once

#include <cjson/cJSON.h>

#include <functional>
#include <string>

struct kivo_bus_hooks_t {
  // Tells the mini-app whether activation succeeded (1) or failed (0).
  std::function<void(int)> miniapp_activation_res_push;
  std::function<void()> wifi_off;
  // The standby flag of the host.
  std::function<int()> standby_get;
  std::function<void(int)> standby_set;
  // Forgets the home and reboots (the "reset" key), after the cloud
  // connection was closed.
  std::function<void()> host_reset;
  // A non-blocking backup (kind 2) / web restore.
  std::function<void()> backup_start;
  std::function<void()> web_restore_start;
  // Firmware version check: the version text, "" when there is none.
  std::function<std::string()> firmware_version_check;
  // Web front-end requests handed on with no reply socket (plaintext JSON).
  std::function<int(const cJSON*)> sync_persistent;
  std::function<int(const cJSON*)> activation;
  std::function<int(const cJSON*)> cloud_backup;
  // Answers "host/info/request".
  std::function<int()> host_info_response;
  // Schedules a connection-status upload (several calls close together
  // give one upload).
  std::function<int()> connect_upload_delay;
  // User timers: those of a device emptied; entries restored from the bus
  // (the "list" array of a "Timedat" body); the number of timers held.
  std::function<void(const char* mac)> user_timers_clear;
  std::function<int(const cJSON* list)> user_timers_restore;
  std::function<int()> user_timers_count;
  // Fastcon network: a device removed, moved to a room, newly online.
  std::function<void(const char* mac)> fastcon_remove;
  std::function<void(const char* mac, const char* mid, unsigned room)> fastcon_room_set;
  std::function<void(const char* mac)> fastcon_new_online;
  // A fastcon scene control for the default scene `scene_id`.
  std::function<void(unsigned scene_id)> fastcon_scene_ctrl;
  // Adds the plug-in subscription of model `mid`.
  std::function<void(const char* mid)> so_sub_add;
  // Scene bind (true) / unbind answers of the scene service.
  std::function<int(const cJSON* payload, bool bind)> scene_bind_answer;
};

// Installs the hooks (replacing all of them).
void kivo_bus_set_hooks(const kivo_bus_hooks_t& hooks);
// A copy of the hooks in force.
kivo_bus_hooks_t kivo_bus_hooks();
