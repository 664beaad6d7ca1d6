// The network monitor thread: once a second it keeps the Wi-Fi link up,
// probes Internet reachability, keeps the net status, announces a loss and
// the recovery on the bus and asks for the daily time calibration; while the
// host is not matched into a home it sleeps until it is. Also the DHCP client
// restart and the Ethernet carrier check. See kivo_net_monitor.h.
//
// Probes and the DHCP client go through the command runner with short
// time-outs. A probe is one of four fixed targets (no outside text), so it
// runs through the shell with the pipeline that reads the loss figure.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bus/kivo_uds_publish.h"
#include "model/identity/kivo_info.h"
#include "platform/kivo_paths.h"
#include "protocol/monitor/kivo_net_monitor.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_file_tools.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_shell.h"
#include "runtime/kivo_thread.h"
#include "wifi/kivo_wifi_manager.h"

namespace {

// Reachability probe targets, tried in order: two public DNS resolvers, then
// two public web hosts (deployment values).
constexpr const char* kProbeTargets[] = {"223.5.5.5", "8.8.8.8", "www.example.com", "www.iana.org"};
constexpr int kProbeTimeoutMs = 6000;   // "ping -w 3" and the pipe behind it
constexpr int kDhcpTimeoutMs = 5000;
constexpr uint32_t kCalibrationCycles = 86400;
constexpr uint32_t kWifiRestartEvery = 50;
constexpr uint32_t kWifiRebootNotice = 300;
constexpr const char* kHostname = "KIVO-HC-QX09";
constexpr int64_t kCycleMs = 1000;
constexpr int64_t kUnmatchedWaitMs = 600000;

std::atomic<int> net_loss_retry{0};  // failed probes in a row while the net status was 1
std::atomic<int (*)()> g_factory_query{nullptr};
std::atomic<bool> g_monitor_running{false};

bool factory_mode() {
  int (*q)() = g_factory_query.load();
  return q && q() != 0;
}

// One probe: the loss figure of a 3 s ping, "100%" or nothing when lost.
bool probe_target(const char* target) {
  char cmd[128];
  snprintf(cmd, sizeof cmd, "%s%s%s", "ping -w 3 ", target, "| grep 'loss' | awk '{print $7}'");
  char* out = kivo_executeCommand_timeout(cmd, kProbeTimeoutMs);
  if (!out) return false;
  const std::string loss(out, strnlen(out, 512));
  free(out);
  return loss.find("100%") == std::string::npos && loss.find_first_not_of(" \t\r\n") != std::string::npos;
}

int probe_internet() {
  for (const char* target : kProbeTargets)
    if (probe_target(target)) return 1;
  return 0;
}

// Keeps Wi-Fi connected with the stored credentials; the Wi-Fi state.
int keep_wifi(net_monitor_state_t* st, const std::string& ssid, const std::string& psw) {
  const int state = wifi_get_connection_state();
  if (state == WIFI_STATE_CONNECTED) {
    st->wifi_failures = 0;
    KIVO_LOGI("wifi connected ! \n");
    return state;
  }
  KIVO_LOGW("wifi unconnect!retry at %u times\n", st->wifi_failures);
  (void)wifi_connect(ssid.c_str(), psw.c_str());
  ++st->wifi_failures;
  if (st->wifi_failures % kWifiRestartEvery == 0) {
    KIVO_LOGW("The Wi-Fi connection fails. Restart the service every 50 times.\n");
    (void)kivo_wifi_off();
  } else if (st->wifi_failures >= kWifiRebootNotice) {
    // The host keeps serving its LAN devices without the cloud: no reboot.
    KIVO_LOGW("The Wi-Fi connection fails. Reboot it after 300 times.\n");
  }
  return state;
}

void announce(net_monitor_state_t* st, const char* what, bool loss) {
  if (event_host_publish("net", what, 0) != 0) KIVO_LOGW("net %s could not be published\n", what);
  st->loss_announced = loss;
}

// `eth`: the host has no Wi-Fi credentials and reaches the Internet over
// Ethernet, so DHCP and the stored address are those of eth0.
void net_up(net_monitor_state_t* st, unsigned char eth) {
  net_loss_retry.store(0);
  if (product_get_net_status() == 0) {
    (void)product_set_net_status(1);
    if (st->loss_announced) announce(st, "connected", false);
    exe_udhcpc_restart(eth);
    if (product_set_LwIP_ip(eth) != 0) KIVO_LOGW("host ip set fail!\n");
  }
  if (st->cycles > kCalibrationCycles) {
    KIVO_LOGI("Triggering 24-hour periodic synchronization of system time. \n");
    (void)product_set_time_calibration(0);
    st->cycles = 0;
  }
  KIVO_LOGI("net is connected\n");
}

void net_down(net_monitor_state_t* st, unsigned char eth) {
  KIVO_LOGI("net is loss\n");
  const bool factory = factory_mode();
  if (product_get_net_status() == 1) {
    // One failed cycle is tolerated.
    if (net_loss_retry.fetch_add(1) + 1 <= 1) return;
    (void)product_set_net_status(0);
  } else {
    if (factory) return;
    exe_udhcpc_restart(eth);
  }
  if (!factory && !st->loss_announced) announce(st, "unconnect", true);
}

void* net_monitor_thread(void*) noexcept {
  net_monitor_state_t st;
  for (;;) {
    net_monitor_cycle(&st);
    // A host not matched into a home has nothing to watch: rather than look
    // every second, sleep until it is matched (the first cycle then runs at
    // once). The bound is a safety net.
    if (!factory_mode() && product_get_match_status() != 1)
      (void)product_wait_matched(kUnmatchedWaitMs);
    else
      kivo_clock_sleep_ms(kCycleMs);
  }
  return nullptr;
}

}  // namespace

void net_monitor_cycle(net_monitor_state_t* st) {
  if (!st || factory_mode() || product_get_match_status() != 1) return;
  ++st->cycles;
  (void)kivo_wifi_on();
  const std::string ssid = product_get_ssid();
  const std::string psw = product_get_wifiPsw();
  const bool wifi = !ssid.empty() && !psw.empty();
  if (wifi) {
    st->probe = keep_wifi(st, ssid, psw) == WIFI_STATE_CONNECTED ? probe_internet() : 0;
  } else {
    // Without Wi-Fi credentials the host is on Ethernet: probe over it.
    st->probe = probe_internet();
  }
  if (st->probe == 1)
    net_up(st, wifi ? 0 : 1);
  else
    net_down(st, wifi ? 0 : 1);
}

int net_monitor_server() {
  KIVO_LOGI("Net monitor server!\n\n");
  bool expected = false;
  if (!g_monitor_running.compare_exchange_strong(expected, true)) return -1;
  if (kivo_pthread_create_detach(nullptr, nullptr, net_monitor_thread, nullptr, "net_monitor_thread") != 0) {
    g_monitor_running.store(false);
    return -1;
  }
  return 0;
}

void kivo_net_monitor_set_factory_query(int (*query)()) { g_factory_query.store(query); }

void exe_udhcpc_restart(unsigned char isEth) {
  (void)kivo_system("killall udhcpc", kDhcpTimeoutMs);
  kivo_clock_sleep_ms(1000);
  char cmd[128];
  // The client keeps running: its output goes nowhere, so the runner's pipe
  // closes when the shell returns.
  snprintf(cmd, sizeof cmd, "udhcpc -i %s -x hostname:%s >/dev/null 2>&1 &", isEth ? "eth0" : "wlan0", kHostname);
  if (kivo_system(cmd, kDhcpTimeoutMs) != 0) KIVO_LOGW("%s failed\n", cmd);
  kivo_clock_sleep_ms(5000);
}

int net_eth_connect_status() {
  std::string carrier;
  if (kivo_file_read_string(kivo_path(KIVO_PATH_ETH0_CARRIER), &carrier) != 0) carrier.clear();
  while (!carrier.empty() && (carrier.back() == '\n' || carrier.back() == '\r')) carrier.pop_back();
  KIVO_LOGI("eth status is %s\n", carrier.c_str());
  return carrier.empty() || carrier == "1" ? 1 : 0;
}

void kivo_net_monitor_reset_for_test() {
  net_loss_retry.store(0);
  g_factory_query.store(nullptr);
  kivo_connect_upload_reset_for_test();
}
