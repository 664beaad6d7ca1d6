// Placeholder body of the host run information: not available in this build.
// Each call is recorded; the refresh fails, the comparison finds no change
// and the fields read empty or 0. The run time counts from the first time it
// is asked, which is when the scheduled restart's thread starts.
#include "update/kivo_host_run_info.h"

#include <atomic>

#include "runtime/kivo_clock.h"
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

int get_host_net_info() {
  kivo_seam_record(__func__);
  return 0;
}

int get_host_systemStatus_info() {
  kivo_seam_record(__func__);
  return 0;
}

int get_host_run_minutes() {
  kivo_seam_record(__func__);
  static const int64_t started_ms = kivo_clock_mono_ms();
  return static_cast<int>((kivo_clock_mono_ms() - started_ms) / 60000);
}
