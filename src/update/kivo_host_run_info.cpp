// The host run information reported in the host status: what the host knows
// of itself (its address, its own plug-in version, whether its CAN and
// RS-485 devices answer, the cloud link). Two records: the one last reported
// and a fresh reading; the status republisher compares them and reports
// again when they differ.
#include "update/kivo_host_run_info.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <mutex>

#include "model/identity/kivo_info.h"
#include "model/registry/kivo_devlist.h"
#include "platform/kivo_paths.h"
#include "runtime/kivo_file_tools.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"

namespace {

// Reported when the plug-in version record has no entry for the host's model.
constexpr const char* kDefaultSoVer = "V1.00.16";
// Longest plug-in version text kept.
constexpr size_t kSoVerMax = 31;

struct run_info_t {
  std::string ipv4;
  std::string soVer;
  int can = 0;
  int unit = 0;
};

std::mutex g_lock;
run_info_t g_reported;  // guarded
std::atomic<int> g_cloud_link{0};

// The installed version of the host's own model from the plug-in record.
std::string so_version() {
  std::string text;
  if (kivo_file_read_string(kivo_path(KIVO_PATH_SO_CONFIG), &text) != 0) return kDefaultSoVer;
  kivo_cjson_ptr root(cJSON_Parse(text.c_str()));
  const cJSON* entry = cJSON_GetObjectItemCaseSensitive(root.get(), product_get_mid_str().c_str());
  const cJSON* ver = cJSON_GetObjectItemCaseSensitive(entry, "ver");
  if (!cJSON_IsString(ver) || ver->valuestring[0] == '\0') return kDefaultSoVer;
  return std::string(ver->valuestring).substr(0, kSoVerMax);
}

// 1 when devices of the kind are registered and not all are offline.
void bus_health(int* can, int* unit) {
  int can_n = 0, can_on = 0, unit_n = 0, unit_on = 0;
  product_subdev_for_each([&](kivo_subdev_list* d) {
    if (d->dev_type == DEV_TYPE_CAN) {
      ++can_n;
      can_on += d->online ? 1 : 0;
    } else if (d->dev_type == DEV_TYPE_485 || d->dev_type == DEV_TYPE_MJGATEWAY) {
      ++unit_n;
      unit_on += d->online ? 1 : 0;
    }
    return true;
  });
  *can = can_n > 0 && can_on > 0 ? 1 : 0;
  *unit = unit_n > 0 && unit_on > 0 ? 1 : 0;
  if (!*can) KIVO_LOGI("@@@@@@@@@@@@@@@@ can fault! @@@@@@@@@@@@@@@@\n");
  if (!*unit) KIVO_LOGI("485 fault!\n");
}

run_info_t reading() {
  run_info_t r;
  r.ipv4 = product_get_LwIP_ip();
  r.soVer = so_version();
  bus_health(&r.can, &r.unit);
  return r;
}

}  // namespace

int set_host_run_info() {
  run_info_t r = reading();
  std::lock_guard<std::mutex> g(g_lock);
  g_reported = std::move(r);
  return 0;
}

int compare_host_run_info() {
  run_info_t r = reading();
  const char* change = nullptr;
  std::lock_guard<std::mutex> g(g_lock);
  if (r.can != g_reported.can)
    change = "can status change";
  else if (r.unit != g_reported.unit)
    change = "485 status change";
  else if (r.ipv4 != g_reported.ipv4)
    change = "ip change";
  else if (r.soVer != g_reported.soVer)
    change = "soVer change";
  if (!change) {
    KIVO_LOGI("host run info is not change\n");
    return 0;
  }
  KIVO_LOGI("%s\n", change);
  g_reported = std::move(r);
  return 1;
}

std::string get_host_sover_info() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_reported.soVer.empty() ? kDefaultSoVer : g_reported.soVer;
}

int get_host_can_info() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_reported.can;
}

int get_host_485_info() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_reported.unit;
}

int get_host_net_info() { return g_cloud_link.load(); }

int get_host_systemStatus_info() { return 1; }

void set_host_net(int connected) { g_cloud_link.store(connected ? 1 : 0); }
