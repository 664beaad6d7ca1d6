// The Wi-Fi connection confirmation after provisioning: a short-lived thread
// polls the Wi-Fi state once a second for up to 60 s and answers the phone
// with "bleinfo" over BLE (connected, failed or the last state at the
// time-out); then, with the Ethernet carrier up, Wi-Fi is switched off. See
// kivo_net_monitor.h.
#include <atomic>

#include "protocol/monitor/kivo_net_monitor.h"
#include "protocol/monitor/kivo_wifi_confirm.h"
#include "protocol/outbound/kivo_outbound.h"
#include "protocol/pipeline/kivo_pipeline.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_thread.h"
#include "wifi/kivo_wifi_manager.h"

namespace {

constexpr int kConfirmCycles = 60;
// The state the confirmation reads as a refused connection.
constexpr int kWifiStateFailed = 3;

std::atomic<bool> g_running{false};

void send_bleinfo(int status) {
  if (kivo_send_packet("bleinfo", SOCKET_CONNECT_TYPE_BLE, kivo_bleinfo_ctx(status)) != 0)
    KIVO_LOGW("bleinfo could not be queued\n");
}

void* confirm_task(void*) noexcept {
  int status = kWifiStateFailed;
  bool answered = false;
  for (int cycle = 0; cycle < kConfirmCycles && !answered; ++cycle) {
    status = wifi_get_connection_state();
    if (status == WIFI_STATE_CONNECTED) {
      KIVO_LOGI("wifi connected\n");
      answered = true;
    } else if (status == kWifiStateFailed) {
      KIVO_LOGW("wifi connect  failed !\n");
      answered = true;
    } else {
      kivo_clock_sleep_ms(1000);
    }
  }
  if (!answered) KIVO_LOGW("wifi connect  time-out!\n");
  send_bleinfo(status);
  if (net_eth_connect_status()) (void)kivo_wifi_off();
  g_running.store(false);
  return nullptr;
}

}  // namespace

int kivo_wifi_connect_confirm() {
  bool expected = false;
  if (!g_running.compare_exchange_strong(expected, true)) {
    KIVO_LOGW("wifi connect confirm now!\n");
    return 0;
  }
  if (kivo_pthread_create_detach(nullptr, nullptr, confirm_task, nullptr, "kivo_wifi_connect_confirm_task") != 0) {
    g_running.store(false);
    return -1;
  }
  return 0;
}

bool kivo_wifi_connect_confirm_running() { return g_running.load(); }
