// Placeholder body of the software update service: not available in this
// build; the call is logged and fails.
#include "update/kivo_ota.h"

#include "runtime/kivo_log.h"
#include "runtime/kivo_seam_calls.h"

int kivo_ota_thread(const char* url) {
  kivo_seam_record(__func__, "%s", url ? url : "");
  KIVO_LOGW("update service is not available (url %s)\n", url ? url : "");
  return -1;
}

std::string kivo_ota_version_check() {
  kivo_seam_record(__func__);
  KIVO_LOGW("update service is not available (version check)\n");
  return "";
}
