// Placeholder bodies of the control router: not available in this build;
// each call is logged and fails.
#include "protocol/control/kivo_ctrl_route.h"

#include "runtime/kivo_log.h"

// Logs the MAC (empty for a null device) and the size, then returns -1; the command text is never
// read, so a null command is accepted.
int product_subdev_ctrl_handle(kivo_subdev_list_t* dev, char*, int size) {
  KIVO_LOGW("control routing service is not available (%s, %d bytes)\n", dev ? dev->mac : "", size);
  return -1;
}

int subdev_ctrl_batch_by_type(int type, const char*) {
  KIVO_LOGW("control routing service is not available (type %d)\n", type);
  return -1;
}

// Only the room and type reach the log; the command is not read and no device is looked up.
int subdev_ctrl_batch_by_roomid_devType(uint32_t roomId, int type, const char*) {
  KIVO_LOGW("control routing service is not available (room %u, type %d)\n", roomId, type);
  return -1;
}

// Returns -1 without touching dev->scene, so a pending default scene stays pending.
int kivo_udpdev_set_scene(kivo_subdev_list_t* dev, int if_default, unsigned int sceneId, int operType, const char*,
                          const char*) {
  KIVO_LOGW("control routing service is not available (scene %s default %d id %u oper %d)\n", dev ? dev->mac : "",
            if_default, sceneId, operType);
  return -1;
}

// Neither JSON argument is read.
int kivo_update_shadow_data(const cJSON*, const cJSON*, kivo_subdev_list_t* dev) {
  KIVO_LOGW("control routing service is not available (shadow %s)\n", dev ? dev->mac : "");
  return -1;
}

int kivo_fastcon_scene_broadcast(unsigned int sceneId) {
  KIVO_LOGW("control routing service is not available (fastcon scene %u)\n", sceneId);
  return -1;
}
