// Placeholder body of the host run information: not available in this build;
// the call is logged and fails.
#include "update/kivo_host_run_info.h"

#include "runtime/kivo_log.h"

int set_host_run_info() {
  KIVO_LOGW("host run information service is not available\n");
  return -1;
}
