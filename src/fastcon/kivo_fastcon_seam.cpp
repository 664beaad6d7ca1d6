// Placeholder body of the fastcon entry point: the fastcon service is not
// available in this build; the call is logged and fails.
#include "fastcon/kivo_fastcon.h"

#include "runtime/kivo_log.h"

int fastcon_all_refresh_list() {
  KIVO_LOGW("fastcon service is not available (refresh list)\n");
  return -1;
}
