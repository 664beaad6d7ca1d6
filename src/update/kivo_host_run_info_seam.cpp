// Placeholder body of the host run information: not available in this build.
// Each call is recorded; the refresh fails, the comparison finds no change
// and the fields read empty or 0.
#include "update/kivo_host_run_info.h"

#include <atomic>

#include "runtime/kivo_log.h"
#include "runtime/kivo_seam_calls.h"

int set_host_run_info() {
  kivo_seam_record(__func__);
  KIVO_LOGW("host run information service is not available\n");
  return -1;
}

int compare_host_run_info() {
  kivo_seam_record(__func__);
  return 0;
}

std::string get_host_sover_info() {
  kivo_seam_record(__func__);
  return "";
}

int get_host_can_info() {
  kivo_seam_record(__func__);
  return 0;
}

int get_host_485_info() {
  kivo_seam_record(__func__);
  return 0;
}

namespace {
std::atomic<int> g_cloud_link{0};
}  // namespace

int get_host_net_info() {
  kivo_seam_record(__func__);
  return g_cloud_link.load();
}

void set_host_net(int connected) { g_cloud_link.store(connected ? 1 : 0); }

int get_host_systemStatus_info() {
  kivo_seam_record(__func__);
  return 0;
}
