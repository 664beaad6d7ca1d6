// Placeholder body of the host run information: not available in this build;
// the call is logged and fails.
#include "update/kivo_host_run_info.h"

#include "runtime/kivo_log.h"
#include "runtime/kivo_seam_calls.h"

int set_host_run_info() {
  kivo_seam_record(__func__);
  KIVO_LOGW("host run information service is not available\n");
  return -1;
}
