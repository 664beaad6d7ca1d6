// Placeholder bodies of the control router: not available in this build;
// each call is logged and fails.
#include "protocol/kivo_ctrl_route.h"

#include "runtime/kivo_log.h"

int product_subdev_ctrl_handle(kivo_subdev_list_t* dev, char*, int size) {
  KIVO_LOGW("control routing service is not available (%s, %d bytes)\n", dev ? dev->mac : "", size);
  return -1;
}

int subdev_ctrl_batch_by_type(int type, const char*) {
  KIVO_LOGW("control routing service is not available (type %d)\n", type);
  return -1;
}

int subdev_ctrl_batch_by_roomid_devType(uint32_t roomId, int type, const char*) {
  KIVO_LOGW("control routing service is not available (room %u, type %d)\n", roomId, type);
  return -1;
}
