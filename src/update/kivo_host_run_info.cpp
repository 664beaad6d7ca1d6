// The host run information reported in the host status: what the host knows
// of itself (its address, its own plug-in version, whether its CAN and
// RS-485 devices answer, the cloud link). Two records: the one last reported
// and a fresh reading; the status republisher compares them and reports
// again when they differ.
#include "update/kivo_host_run_info.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <mutex>

#include "bus/kivo_uds_publish.h"
#include "model/identity/kivo_info.h"
#include "model/registry/kivo_devlist.h"
#include "platform/kivo_paths.h"
#include "runtime/kivo_clock.h"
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

// The board's map and model names in the host information.
constexpr const char* kDevModel = "HC-QX09";

std::mutex g_lock;
run_info_t g_reported;  // guarded
std::atomic<int> g_cloud_link{0};
// When the process started, for the run time of the host information.
const int64_t g_start_ms = kivo_clock_mono_ms();

// "%d天%d时%d分" of the minutes since start (at least one minute).
std::string run_time() {
  const int64_t m = (kivo_clock_mono_ms() - g_start_ms) / 60000;
  const long long days = m / 1440, hours = m / 60 - 24 * days;
  long long minutes = m % 60;
  if (days == 0 && hours == 0 && minutes == 0) minutes = 1;
  return std::to_string(days) + "天" + std::to_string(hours) + "时" + std::to_string(minutes) + "分";
}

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

int get_host_run_minutes() {
  const int m = static_cast<int>((kivo_clock_mono_ms() - g_start_ms) / 60000);
  // At least one once the clock is calibrated: the scheduled restart waits for it.
  return m < 1 && product_get_time_calibration() == 2 ? 1 : m;
}

int hostInfo_response_publish() {
  (void)set_host_run_info();
  run_info_t r;
  {
    std::lock_guard<std::mutex> g(g_lock);
    r = g_reported;
  }
  kivo_cjson_ptr cols(cJSON_CreateArray()), dat(cJSON_CreateArray());
  auto text = [&](const char* name, const std::string& v) {
    cJSON_AddItemToArray(cols.get(), cJSON_CreateString(name));
    cJSON_AddItemToArray(dat.get(), cJSON_CreateString(v.c_str()));
  };
  auto number = [&](const char* name, int v) {
    cJSON_AddItemToArray(cols.get(), cJSON_CreateString(name));
    cJSON_AddItemToArray(dat.get(), cJSON_CreateNumber(v));
  };
  text("devMap", kDevModel);
  text("devModel", kDevModel);
  text("ipv4", r.ipv4);
  text("ver", "V" + product_get_hidver().substr(0, 4));
  text("soVer", r.soVer);
  number("can", r.can);
  number("485", r.unit);
  number("net", get_host_net_info());
  number("systemStatus", get_host_systemStatus_info());
  text("runTime", run_time());
  kivo_cjson_text c(cJSON_PrintUnformatted(cols.get())), d(cJSON_PrintUnformatted(dat.get()));
  if (!c || !d) return -1;
  KIVO_LOGI("[clos] is %s; dat is %s\n", c.get(), d.get());
  return event_type_1_publish("host/info/resp", c.get(), d.get(), 0, nullptr);
}
