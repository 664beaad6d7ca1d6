// Placeholder bodies of the binary command retry service: not available in
// this build; each call is logged and fails.
#include "protocol/control/kivo_bincmd_retry.h"

#include "runtime/kivo_log.h"

kivo_bincmd_list_t* kivo_bincmd_retry_list() { return nullptr; }

int bincmd_res_handle(kivo_bincmd_list_t*, const char* mac, int isSuccess) {
  KIVO_LOGW("binary command retry service is not available (answer %s success %d)\n", mac ? mac : "", isSuccess);
  return -1;
}

int subdev_udp_reset_command_send(kivo_subdev_list_t* dev) {
  KIVO_LOGW("binary command retry service is not available (reset %s)\n", dev ? dev->mac : "");
  return -1;
}

int subdev_udp_statusCheck_send(kivo_subdev_list_t* dev) {
  KIVO_LOGW("binary command retry service is not available (status check %s)\n", dev ? dev->mac : "");
  return -1;
}
