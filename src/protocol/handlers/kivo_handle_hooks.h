// Services above the command handlers that the handlers must reach: the bus
// handlers (which call into the command handlers) and the network monitor
// (which uses the handlers' helpers). The daemon's wiring table installs them
// once at start-up; a hook left unset is a wiring fault, logged as an error,
// and its step fails (-1).
#pragma once

#include <cjson/cJSON.h>

#include <functional>

struct kivo_handle_hooks_t {
  // The bus room-change handler: {"subMac": MAC,"roomid": room}.
  std::function<int(const cJSON* payload)> room_change;
  // The network monitor's confirmation of a Wi-Fi connection to the phone.
  std::function<int()> wifi_connect_confirm;
  // The host status upload to the cloud (through the bus handlers' event).
  std::function<int()> host_status_upload;
};

// Installs the hooks (replacing all of them).
void kivo_handle_set_hooks(const kivo_handle_hooks_t& hooks);
// A copy of the hooks in force.
kivo_handle_hooks_t kivo_handle_hooks();

// Calls through the hooks in force.
int kivo_hook_room_change(const cJSON* payload);
int kivo_hook_wifi_connect_confirm();
int kivo_hook_host_status_upload();
