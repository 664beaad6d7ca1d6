// The wiring table. See kivo_wiring.h.
//
// Read top to bottom: each group names the module that calls its hooks and
// why it cannot call the service directly; each row names one hook and the
// function that serves it.
#include "daemon/kivo_wiring.h"

#include "bus/handlers/kivo_uds_handlers_internal.h"
#include "bus/kivo_uds_publish.h"
#include "daemon/kivo_event_cb.h"
#include "factory/kivo_factory.h"
#include "model/registry/kivo_devlist.h"
#include "model/registry/kivo_linkinglist.h"
#include "panel/kivo_key.h"
#include "panel/kivo_leds.h"
#include "panel/kivo_panel_hooks.h"
#include "protocol/handlers/kivo_handle_table.h"
#include "protocol/monitor/kivo_default_scene.h"
#include "protocol/monitor/kivo_host_cmd.h"
#include "protocol/monitor/kivo_host_status.h"
#include "protocol/monitor/kivo_net_monitor.h"
#include "protocol/monitor/kivo_wifi_confirm.h"
#include "protocol/outbound/kivo_outbound.h"
#include "protocol/sockets/kivo_socket.h"
#include "runtime/kivo_log.h"
#include "update/kivo_backup.h"
#include "update/kivo_host_run_info.h"

namespace {

// Sets one hook and reports whether it is now set.
#define KIVO_HOOK(group, member, ...)                     \
  {                                                       \
    #group "." #member, [](kivo_wiring_t& w) {            \
      w.group.member = __VA_ARGS__;                       \
      return static_cast<bool>(w.group.member);           \
    }                                                     \
  }

kivo_wiring_t g_installed;  // written once at start-up, before any thread reads it

const kivo_wiring_row_t kRows[] = {
    // The event loop (runtime) runs the daemon's table of numbered events,
    // whose handlers reach every layer.
    KIVO_HOOK(event_loop, handler, kivo_event_loop_cb),

    // The registry (model) announces changes on the bus, which reads the
    // registry: wired devices asked for their status, sub-sub devices and
    // their persisted events published.
    KIVO_HOOK(registry, status_check, uds_subdev_status_check_publish),
    KIVO_HOOK(registry, subsub_devinfo, event_subsub_devinfo_publish),
    KIVO_HOOK(registry, event_persistent, event_event_persistent_publish),

    // The identity store, read by the registry and the user timers, hands
    // them the network key, the linking lists and the first clock fix.
    KIVO_HOOK(identity, host_gnetkey_set, [](const char* key) { return product_set_host_info_gnetkey(key); }),
    KIVO_HOOK(identity, linking_list_create,
              [](int which, uint32_t capacity) { return product_linkinglist_create(which, capacity); }),
    KIVO_HOOK(identity, timers_refresh_all, [] { timer_execute_time_refresh_all(&timer_app_list); }),

    // The request pipeline runs the command handlers and outbound builders
    // above it and writes replies through the sockets, which queue requests
    // into it.
    KIVO_HOOK(pipeline, handles, kivo_handles_built()),
    KIVO_HOOK(pipeline, send_handles, kivo_send_handles_built()),
    KIVO_HOOK(pipeline, writer, socket_connect_write),
    KIVO_HOOK(pipeline, on_exit, [] { (void)socket_connect_stop(); }),

    // The command handlers reach the bus handlers (which call the command
    // handlers) and the network monitor (which uses the handlers' helpers).
    KIVO_HOOK(handlers, room_change, [](const cJSON* payload) { return env_device_room_set_handle(payload, ""); }),
    KIVO_HOOK(handlers, wifi_connect_confirm, [] { return kivo_wifi_connect_confirm(); }),
    KIVO_HOOK(handlers, host_status_upload,
              [] {
                bus_host_status_upload(1);
                return 0;
              }),

    // The control router hands commands addressed to the host itself to the
    // host's command handling, which routes its group controls through it.
    KIVO_HOOK(control, host_cmd, host_cloud_cmd_handle),

    // The network monitor pauses while the factory test runs.
    KIVO_HOOK(monitor, factory_mode, status_factory_mode),

    // The fastcon service hands a panel's scene to the host's default-scene
    // handling (which drives the fastcon service) and a test key to the
    // factory test.
    KIVO_HOOK(fastcon, default_scene, [](uint32_t id) { (void)kivo_send_default_scene(id); }),
    KIVO_HOOK(fastcon, factory_scene, test_send_default_scene),

    // The factory test shows its mode on the front panel's LED and starts
    // the radio pairing through the panel's key announcement.
    KIVO_HOOK(factory, led_factory_enter, host_led_factory_enter_api),
    KIVO_HOOK(factory, led_factory_exit, host_led_factory_exit_api),
    KIVO_HOOK(factory, pair_net_state, [] { (void)enter_pair_net_state(); }),

    // The scheduled restart reads the run time and the backup state of the
    // backup service, which stops and restores the user timers.
    KIVO_HOOK(restart, run_minutes, get_host_run_minutes),
    KIVO_HOOK(restart, backup_status, get_backup_status),

    // The backup service reports a cloud command's restore in the host
    // status, which the network monitor above it publishes.
    KIVO_HOOK(backup, host_status, update_host_mqtt_status),
    // The front panel's key asks the factory test (which drives the panel's
    // LED and pairing announcement) whether it runs, and enters its mode.
    KIVO_HOOK(panel, factory_mode, status_factory_mode),
    KIVO_HOOK(panel, test_node_state, flag_test_node_get),
    KIVO_HOOK(panel, factory_enter, factory_mode_enter_test_node),
};

#undef KIVO_HOOK

// Whether every hook of a group is set. The bindings name each member, so a
// hook added to a group without a row here stops the build until it is
// counted, and one without a row is found unset at start-up.
bool all_set(const kivo_event_loop_wiring_t& h) {
  const auto& [a] = h;
  return a != nullptr;
}
bool all_set(const kivo_registry_hooks_t& h) {
  const auto& [a, b, c] = h;
  return a && b && c;
}
bool all_set(const kivo_info_hooks_t& h) {
  const auto& [a, b, c] = h;
  return a && b && c;
}
bool all_set(const kivo_pipeline_wiring_t& h) {
  const auto& [a, b, c, d] = h;
  return a && b && c && d;
}
bool all_set(const kivo_handle_hooks_t& h) {
  const auto& [a, b, c] = h;
  return a && b && c;
}
bool all_set(const kivo_control_wiring_t& h) {
  const auto& [a] = h;
  return a != nullptr;
}
bool all_set(const kivo_monitor_wiring_t& h) {
  const auto& [a] = h;
  return a != nullptr;
}
bool all_set(const fastcon_hooks_t& h) {
  const auto& [a, b] = h;
  return a && b;
}
bool all_set(const kivo_factory_hooks_t& h) {
  const auto& [a, b, c] = h;
  return a && b && c;
}
bool all_set(const timer_app_restart_hooks_t& h) {
  const auto& [a, b] = h;
  return a && b;
}
bool all_set(const kivo_backup_hooks_t& h) {
  const auto& [a] = h;
  return static_cast<bool>(a);
}
bool all_set(const kivo_panel_hooks_t& h) {
  const auto& [a, b, c] = h;
  return a && b && c;
}

}  // namespace

const kivo_wiring_row_t* kivo_wiring_table(size_t* count) {
  if (count) *count = sizeof kRows / sizeof kRows[0];
  return kRows;
}

std::vector<std::string> kivo_wiring_fill(kivo_wiring_t* w) {
  std::vector<std::string> unset;
  for (const kivo_wiring_row_t& row : kRows)
    if (!row.wire(*w)) unset.emplace_back(row.hook);
  return unset;
}

std::vector<std::string> kivo_wiring_unset(const kivo_wiring_t& wiring) {
  const kivo_wiring_t* w = &wiring;
  std::vector<std::string> unset;
  if (!all_set(w->event_loop)) unset.emplace_back("event_loop.*");
  if (!all_set(w->registry)) unset.emplace_back("registry.*");
  if (!all_set(w->identity)) unset.emplace_back("identity.*");
  if (!all_set(w->pipeline)) unset.emplace_back("pipeline.*");
  if (!all_set(w->handlers)) unset.emplace_back("handlers.*");
  if (!all_set(w->control)) unset.emplace_back("control.*");
  if (!all_set(w->monitor)) unset.emplace_back("monitor.*");
  if (!all_set(w->fastcon)) unset.emplace_back("fastcon.*");
  if (!all_set(w->restart)) unset.emplace_back("restart.*");
  if (!all_set(w->backup)) unset.emplace_back("backup.*");
  if (!all_set(w->panel)) unset.emplace_back("panel.*");
  if (!all_set(w->factory)) unset.emplace_back("factory.*");
  return unset;
}

int kivo_wiring_install() {
  kivo_wiring_t w;
  std::vector<std::string> unset = kivo_wiring_fill(&w);
  for (std::string& group : kivo_wiring_unset(w)) unset.push_back(std::move(group));
  for (const std::string& hook : unset) KIVO_LOGE("hook %s is not wired\n", hook.c_str());
  if (!unset.empty()) return -1;
  product_registry_set_hooks(w.registry);
  product_info_set_hooks(w.identity);
  kivo_pipeline_set_handles(w.pipeline.handles);
  kivo_pipeline_set_send_handles(w.pipeline.send_handles);
  kivo_pipeline_set_writer(w.pipeline.writer);
  kivo_pipeline_set_on_exit(w.pipeline.on_exit);
  kivo_handle_set_hooks(w.handlers);
  kivo_ctrl_route_set_host_hook(w.control.host_cmd);
  kivo_net_monitor_set_factory_query(w.monitor.factory_mode);
  fastcon_hooks_set(w.fastcon);
  timer_app_restart_set_hooks(w.restart);
  kivo_backup_set_hooks(w.backup);
  kivo_panel_set_hooks(w.panel);
  kivo_factory_set_hooks(w.factory);
  g_installed = w;
  return 0;
}

const kivo_wiring_t& kivo_wiring_installed() { return g_installed; }
