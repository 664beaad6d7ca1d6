// Placeholder bodies of the status-command services: not available in this
// build; each call is logged and fails (null for the extras).
#include "protocol/kivo_handle_status.h"

#include "runtime/kivo_log.h"

cJSON* kivo_sceneTag_extras_res(const char*) {
  KIVO_LOGD("scene-tag extras service is not available\n");
  return nullptr;
}

int dev_checking_handle(void*) {
  KIVO_LOGW("device check service is not available\n");
  return -1;
}

int mqtt_upload_all_devices_status_thread() {
  KIVO_LOGW("device status upload service is not available\n");
  return -1;
}
