// Placeholder body of the plug-in service: not available in this build.
#include "update/kivo_so.h"

#include "runtime/kivo_log.h"
#include "runtime/kivo_seam_calls.h"

void so_mqtt_sub_list_add(const char* mid) {
  kivo_seam_record(__func__, "%s", mid ? mid : "");
  KIVO_LOGW("plug-in service is not available (model %s)\n", mid ? mid : "");
}
