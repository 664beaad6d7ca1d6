// Placeholder bodies of the mini-app push service: not available in this
// build; each call is logged and fails.
#include "protocol/miniapp/kivo_miniapp_push.h"

#include "runtime/kivo_log.h"
#include "runtime/kivo_seam_calls.h"

int miniApp_retry_response_send(kivo_subdev_list_t* dev, const char* str) {
  kivo_seam_record(__func__, "%s %s", dev ? dev->mac : "", str ? str : "");
  KIVO_LOGW("mini-app push service is not available (%s: %s)\n", dev ? dev->mac : "", str ? str : "");
  return -1;
}

void checkRes_send_retry_cansle() {
  kivo_seam_record(__func__);
  KIVO_LOGW("mini-app push service is not available (cancel)\n");
}
