// Placeholder bodies of the bus publications: the bus publication service is
// not available in this build, so every call is logged and fails.
#include "bus/kivo_uds_publish.h"

#include "runtime/kivo_log.h"

int uds_subdev_status_check_publish(int type, const char* t, const char* mac) {
  KIVO_LOGW("bus publication service is not available (status check %d %s %s)\n", type, t ? t : "",
            mac ? mac : "");
  return -1;
}

int event_subsub_devinfo_publish(const kivo_subdev_list* subdev, const kivo_subdev_list* subsubdev) {
  KIVO_LOGW("bus publication service is not available (subsub devinfo %s/%s)\n", subdev ? subdev->mac : "",
            subsubdev ? subsubdev->mac : "");
  return -1;
}

int event_event_persistent_publish(const kivo_subdev_list* subdev, const kivo_subdev_list* subsubdev,
                                   const char* event) {
  KIVO_LOGW("bus publication service is not available (persistent event %s/%s %s)\n", subdev ? subdev->mac : "",
            subsubdev ? subsubdev->mac : "", event ? event : "");
  return -1;
}
