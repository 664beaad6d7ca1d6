// The start-up sequence and the service table. See kivo_startup.h.
//
// Services that belong to subsystems not present in this build are simply not
// in the table; each subsystem adds its row at its place in the order.
#include "daemon/kivo_startup.h"
#include "daemon/kivo_health.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "ble/kivo_combo.h"
#include "bus/client/kivo_event_uds.h"
#include "bus/handlers/kivo_uds_handle.h"
#include "factory/kivo_factory.h"
#include "bus/store/kivo_redis.h"
#include "daemon/kivo_wiring.h"
#include "fastcon/fastcon_service.h"
#include "platform/kivo_paths.h"
#include "model/config/kivo_flash.h"
#include "model/identity/kivo_info.h"
#include "model/registry/kivo_registry_store.h"
#include "mqtt/kivo_mqtt_cloud.h"
#include "mqtt/local_mqtt_event.h"
#include "panel/kivo_key.h"
#include "panel/kivo_leds.h"
#include "protocol/control/kivo_bincmd_retry.h"
#include "protocol/monitor/kivo_device_monitor.h"
#include "daemon/kivo_event_cb.h"
#include "protocol/monitor/kivo_host_status.h"
#include "protocol/monitor/kivo_net_monitor.h"
#include "protocol/monitor/kivo_net_periodic.h"
#include "protocol/pipeline/kivo_pipeline.h"
#include "protocol/sockets/kivo_socket.h"
#include "protocol/sockets/kivo_subdev_tcp.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_event_loop.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_log_level_file.h"
#include "runtime/kivo_mid_config.h"
#include "runtime/kivo_queue.h"
#include "runtime/kivo_secret_log.h"
#include "runtime/kivo_system.h"
#include "runtime/kivo_thread.h"
#include "runtime/kivo_timer.h"
#include "schedule/kivo_timer_app.h"
#include "update/kivo_backup.h"
#include "update/kivo_ota.h"
#include "update/kivo_restore_swap.h"
#include "update/kivo_so_config.h"
#include "update/kivo_so_server.h"

namespace {

constexpr const char* kImageName = "481502093317+QMX27C6V1.100.img";

int start_socket_reader() {
  int rc = kivo_socket_handle();
  if (rc == 0) KIVO_LOGI("kivo_socket_handle is success!\n");
  return rc;
}

int start_request_pipeline() {
  int rc = kivo_request_service_start();
  if (rc == 0) KIVO_LOGI("device_handle_create is success!\n");
  return rc;
}

// The bus receive thread and the sender of the event broker's publish queue.
int start_bus_receive() {
  const int rc = kivo_uds_init();
  if (event_publish_service_start() != 0) KIVO_LOGW("event broker sender could not start\n");
  return rc;
}

// The BLE provisioning service (a board without a controller runs on).
int start_combo_server() {
  KIVO_LOGI("combo server running....\n");
  return kivo_combo_server();
}

// The fixed start order of the services present in this build.
constexpr kivo_service_t kServices[] = {
    {"local_mqtt_service", local_mqtt_service},
    {"server_log_module", server_log_module},
    {"server_timer_app", server_timer_app},
    {"kivo_uds_init", start_bus_receive},
    {"server_key", server_key},
    {"server_leds", server_leds},
    {"bincmd_retry_thread", bincmd_retry_thread},
    {"kivo_socket_handle", start_socket_reader},
    {"device_handle_create", start_request_pipeline},
    {"service_mqtt", service_mqtt},
    {"kivo_so_refresh_server", kivo_so_refresh_server},
    {"kivo_local_mqtt_sub", kivo_local_mqtt_sub},
    {"net_monitor_server", net_monitor_server},
    {"fastcon_thread_main_init", fastcon_thread_main_init},
    {"local_device_monitor_thread", local_device_monitor_thread},
    // The scheduled restart and the host status republisher, started here
    // until the app service that owns them is built.
    {"server_timer_app_restart", server_timer_app_restart},
    {"update_host_jsonstatus_timer_pthread", update_host_jsonstatus_timer_pthread},
    {"record_host_run_time_pthread", record_host_run_time_pthread},
    {"false_status_push_thread", false_status_push_thread},
    // The health snapshot on its root-only socket.
    {"kivo_health_server_start", kivo_health_server_start},
    {"kivo_combo_server", start_combo_server},
};

void print_banner() {
  kivo_log_raw("\n\n");
  kivo_log_raw(
      "  _  _  ___  ___  _____  ___   ___    _   \n"
      " | || || __|/ __||_   _|/ _ \\ | _ \\  /_\\  \n"
      " | __ || _| \\__ \\  | | | (_) ||   / / _ \\ \n"
      " |_||_||___||___/  |_|  \\___/ |_|_\\/_/ \\_\\\n\n");
  kivo_log_raw("----------------------%s---------------------\n\n", kImageName);
}

// The product identity defaults; every other field is zero.
kivo_dev_info_t identity_defaults() {
  kivo_dev_info_t info;
  std::memset(&info, 0, sizeof info);
  snprintf(info.hid, sizeof info.hid, "%s", kImageName);
  snprintf(info.default_key, sizeof info.default_key, "%s", KIVO_DEFAULT_KEY);
  snprintf(info.protocol_ver, sizeof info.protocol_ver, "%s", "V3.2.MF");
  snprintf(info.mid_str, sizeof info.mid_str, "%s", "70503");
  snprintf(info.homeHostMid_str, sizeof info.homeHostMid_str, "%s", "70502_01");
  snprintf(info.version, sizeof info.version, "%s", "1");
  return info;
}


// The periodic-timer thread: the first scan broadcast 2 s after start, the
// scan-period and watchdog timers, then it only waits.
void* kivo_basictimer_create(void*) noexcept {
  if (kivo_event_loop_delay_send(KIVO_EVENT_SCAN, nullptr, 2000) != 0)
    KIVO_LOGW("first scan broadcast could not be scheduled\n");
  (void)scan_period_timer_start();
  (void)wdt_timer_start();
  for (;;) kivo_clock_sleep_ms(100000);
  return nullptr;
}

}  // namespace

int kivo_request_service_start() {
  if (device_handle_create() != 0) return -1;
  (void)kivo_event_loop_init(kivo_wiring_installed().event_loop.handler);
  const int hb_timeout_timer = kivo_timer_create("hb_timeout", hb_timeout_timer_cb, 46000, nullptr, 1);
  if (hb_timeout_timer < 0) {
    KIVO_LOGW("hb_timeout timer is fail!\n");
    return -1;
  }
  KIVO_LOGI("hb_timeout timer is success, id : %d\n", hb_timeout_timer);
  return 0;
}

const kivo_service_t* kivo_service_table(size_t* count) {
  if (count) *count = sizeof kServices / sizeof kServices[0];
  return kServices;
}

int kivo_init() {
  int rc = 0;
  for (const kivo_service_t& service : kServices) {
    rc = service.start();
    if (rc != 0) KIVO_LOGW("service %s failed to start: %d\n", service.name, rc);
  }
  return rc;
}

namespace {

// One foundation step of the start: its name for the log, the call, and
// whether the daemon can go on without it. The timer tick and the message
// queues carry every service, so the daemon ends when they cannot start;
// the other steps leave a service degraded (no model table, no TCP server)
// and start-up goes on with a warning.
struct foundation_step_t {
  const char* name;
  int (*run)();
  bool essential;
};

int install_identity_defaults() {
  kivo_dev_info_t defaults = identity_defaults();
  return product_set_info(&defaults);
}

int open_local_sockets() { return socket_connect_start(nullptr, 0); }

// Packages left for this start: a device configuration package is installed,
// then a leftover update package is kept only when its check file matches.
// Neither outcome stops the start.
int check_pending_packages() {
  if (kivo_subdev_config_upgrade_from_package() != 0) KIVO_LOGW("device configuration package not installed\n");
  if (ota_package_verify() == 0) KIVO_LOGI("the update package in place matches its check file\n");
  return 0;
}

// The registry kept across restarts, then the saver that keeps the file in
// step.
int restore_registry() {
  const int restored = product_registry_load();
  const int rc = product_registry_store_start();
  return restored < 0 ? -1 : rc;
}

// A restore killed half-way is finished or undone before anything reads the
// data directory.
int restore_swap_recover() {
  (void)kivo_restore_swap_recover();
  return 0;
}

constexpr foundation_step_t kFoundation[] = {
    {"kivo_restore_swap_recover", restore_swap_recover, false},
    {"kivo_flash_init", kivo_flash_init, false},
    {"kivo_timer_init", kivo_timer_init, true},
    {"second_period_timer_start", second_period_timer_start, false},
    {"kivo_queue_init", kivo_queue_init, true},
    {"ota_package_verify", check_pending_packages, false},
    {"redis_checking", redis_checking, false},
    {"product_set_info", install_identity_defaults, false},
    {"kivo_mid_config_init", kivo_mid_config_init, false},
    {"kivo_so_config_load", kivo_so_config_load, false},
    {"product_registry_load", restore_registry, false},
    {"socket_connect_start", open_local_sockets, false},
    {"kivo_subdev_tcp_server_init", kivo_subdev_tcp_server_init, false},
};

}  // namespace

int kivo_main() {
  setvbuf(stdout, nullptr, _IONBF, 0);
  kivo_install_oom_handler();
  kivo_time_refresh();
  print_banner();
  uImage_Verify();
  kivo_log_level_set(KIVO_LOG_INFO);
  // Every hook before the first step that may call one; a daemon missing one
  // would fail at the first use, so it does not start.
  if (kivo_wiring_install() != 0) {
    KIVO_LOGE("the wiring table leaves a hook unset, the host cannot run\n");
    return 1;
  }
  for (const foundation_step_t& step : kFoundation) {
    const int rc = step.run();
    if (rc == 0) continue;
    if (step.essential) {
      KIVO_LOGE("start-up step %s failed: %d, the host cannot run without it\n", step.name, rc);
      return 1;
    }
    KIVO_LOGW("start-up step %s failed: %d, going on without it\n", step.name, rc);
  }
  (void)kivo_init();
  host_led_started_api();
  // The LED shows the pairing state announced next; its subscription is
  // awaited here, after the services run, so nothing else waits for it.
  (void)leds_subscription_wait();
  // The board's other processes learn the pairing state at every start, not
  // only after a pairing; on the production line the host stays quiet.
  if (status_factory_mode() == 0) (void)evn_host_match_status_sync();
  (void)kivo_FactoryTest_init();

  pthread_t timertid;
  if (pthread_create(&timertid, nullptr, kivo_basictimer_create, nullptr) != 0) {
    KIVO_LOGW("create kivo_basictimer_create thread failed!!!\n\n");
    return 1;
  }
  KIVO_LOGI("create kivo_basictimer_create thread success!!!\n");
  KIVO_LOGI("randomkey -> %s\n", kivo_mask_secret(product_get_random_key()).c_str());
  pthread_join(timertid, nullptr);
  return 0;
}
