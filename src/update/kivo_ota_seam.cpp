// Placeholder body of the software update service: not available in this
// build; the call is logged and fails.
#include "update/kivo_ota.h"

#include "runtime/kivo_log.h"

int kivo_ota_thread(const char* url) {
  KIVO_LOGW("update service is not available (url %s)\n", url ? url : "");
  return -1;
}
