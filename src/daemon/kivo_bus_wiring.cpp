// The bus handlers' hooks: each is wired to the service of this build that
// does the work; services not built yet stay unset, and the handlers log
// that they are not available.
#include "daemon/kivo_bus_wiring.h"

#include "bus/handlers/kivo_uds_hooks.h"
#include "daemon/kivo_startup.h"
#include "fastcon/kivo_fastcon.h"
#include "protocol/handlers/kivo_handle_bind.h"
#include "protocol/miniapp/kivo_miniapp_push.h"
#include "protocol/monitor/kivo_net_monitor.h"
#include "schedule/kivo_timer_app.h"
#include "update/kivo_host_run_info.h"
#include "wifi/kivo_wifi_manager.h"

void kivo_bus_wiring_install() {
  kivo_bus_hooks_t h;
  h.standby_get = [] { return kivo_get_standby_flag(); };
  h.standby_set = [](int v) { kivo_set_standby_flag(v); };
  h.host_reset = [] { kivo_host_reset(host_delete_preHanle, host_delete_postHanle, 1, "reset"); };
  h.fastcon_new_online = [](const char* mac) {
    (void)new_online_device_list(mac);
    (void)fastcon_all_refresh_list();
  };
  h.fastcon_remove = [](const char* mac) { (void)fastcon_device_applet_delete_handle(mac); };
  h.fastcon_room_set = [](const char* mac, const char* mid, unsigned room) {
    (void)fastcon_room_set_handle(mac, mid, static_cast<int>(room));
  };
  h.wifi_off = [] { (void)kivo_wifi_off(); };
  h.miniapp_activation_res_push = [](int isSuccess) { (void)miniApp_activation_res_push(isSuccess); };
  h.activation = [](const cJSON* plaintext) { return kivo_activation_handle(plaintext); };
  h.sync_persistent = [](const cJSON* plaintext) { return kivo_syncPersistent_handle(plaintext); };
  h.host_info_response = [] { return hostInfo_response_publish(); };
  h.scene_bind_answer = [](const cJSON* payload, bool bind) {
    return bind ? magic_bind_resp_payload_handle(payload) : magic_unbind_resp_payload_handle(payload);
  };
  h.connect_upload_delay = kivo_connect_upload_delay;
  // A removed device's timers go, and the bus's copy of the list follows.
  h.user_timers_clear = [](const char* mac) {
    if (kivo_timer_app_empty(&timer_app_list, mac) > 0) timer_app_notify_list(&timer_app_list);
  };
  h.user_timers_restore = [](const cJSON* list) { return timer_app_restore(&timer_app_list, list); };
  h.user_timers_count = [] { return timer_app_count(&timer_app_list); };
  kivo_bus_set_hooks(h);
}
