// Placeholder bodies of the bus publications: the bus publication service is
// not available in this build, so every call is logged and fails.
#include "bus/kivo_uds_publish.h"

#include <cstring>

#include "runtime/kivo_log.h"
#include "runtime/kivo_seam_calls.h"

int uds_subdev_status_check_publish(int type, const char* t, const char* mac) {
  kivo_seam_record(__func__, "%d %s %s", type, t ? t : "", mac ? mac : "");
  KIVO_LOGW("bus publication service is not available (status check %d %s %s)\n", type, t ? t : "",
            mac ? mac : "");
  return -1;
}

int event_subsub_devinfo_publish(const kivo_subdev_list* subdev, const kivo_subdev_list* subsubdev) {
  kivo_seam_record(__func__, "%s %s", subdev ? subdev->mac : "", subsubdev ? subsubdev->mac : "");
  KIVO_LOGW("bus publication service is not available (subsub devinfo %s/%s)\n", subdev ? subdev->mac : "",
            subsubdev ? subsubdev->mac : "");
  return -1;
}

int event_event_persistent_publish(const kivo_subdev_list* subdev, const kivo_subdev_list* subsubdev,
                                   const char* event) {
  kivo_seam_record(__func__, "%s %s %s", subdev ? subdev->mac : "", subsubdev ? subsubdev->mac : "", event ? event : "");
  KIVO_LOGW("bus publication service is not available (persistent event %s/%s %s)\n", subdev ? subdev->mac : "",
            subsubdev ? subsubdev->mac : "", event ? event : "");
  return -1;
}

int event_sub_devinfo_publish(const kivo_subdev_list* subdev, int isnewly) {
  kivo_seam_record(__func__, "%s %d", subdev ? subdev->mac : "", isnewly);
  KIVO_LOGW("bus publication service is not available (devinfo %s newly %d)\n", subdev ? subdev->mac : "", isnewly);
  return -1;
}

int event_pub_http_devinfo_publish(const kivo_subdev_list* subdev, int isnewly) {
  kivo_seam_record(__func__, "%s %d", subdev ? subdev->mac : "", isnewly);
  KIVO_LOGW("bus publication service is not available (http devinfo %s newly %d)\n", subdev ? subdev->mac : "",
            isnewly);
  return -1;
}

int event_roomListInfo_publish(const char* roomlist) {
  kivo_seam_record(__func__, "%s", roomlist ? roomlist : "");
  KIVO_LOGW("bus publication service is not available (room list %zu bytes)\n", roomlist ? strlen(roomlist) : 0);
  return -1;
}

int event_roomInfoHttp_publish(const char* roomlist) {
  kivo_seam_record(__func__, "%s", roomlist ? roomlist : "");
  KIVO_LOGW("bus publication service is not available (room info %zu bytes)\n", roomlist ? strlen(roomlist) : 0);
  return -1;
}

int even_dev_ctrl_publish(void*, uds_type_t pub_type) {
  kivo_seam_record(__func__, "%d", static_cast<int>(pub_type));
  KIVO_LOGW("bus publication service is not available (device relay kind %d)\n", static_cast<int>(pub_type));
  return -1;
}

int event_room_set_delay_publish(const char* submac, int send_now) {
  kivo_seam_record(__func__, "%s %d", submac ? submac : "", send_now);
  KIVO_LOGW("bus publication service is not available (room set %s now %d)\n", submac ? submac : "", send_now);
  return -1;
}

int event_subDevList_publish(const char* cols, const char* dat_str, int dat_int) {
  kivo_seam_record(__func__, "%s %s %d", cols ? cols : "", dat_str ? dat_str : "", dat_int);
  KIVO_LOGW("bus publication service is not available (subDevList %s %s %d)\n", cols ? cols : "",
            dat_str ? dat_str : "", dat_int);
  return -1;
}

int event_host_publish(const char* cols, const char* dat_str, int dat_int) {
  kivo_seam_record(__func__, "%s %s %d", cols ? cols : "", dat_str ? dat_str : "", dat_int);
  KIVO_LOGW("bus publication service is not available (host %s %s %d)\n", cols ? cols : "", dat_str ? dat_str : "",
            dat_int);
  return -1;
}

int event_host_onlinesub_publish() {
  kivo_seam_record(__func__);
  KIVO_LOGW("bus publication service is not available (onlineSub)\n");
  return -1;
}

int event_sub_subdev_status_publish(const kivo_subdev_list* dev, const kivo_subdev_list* subdev) {
  kivo_seam_record(__func__, "%s %s", dev ? dev->mac : "", subdev ? subdev->mac : "");
  KIVO_LOGW("bus publication service is not available (subsub status %s/%s)\n", dev ? dev->mac : "",
            subdev ? subdev->mac : "");
  return -1;
}

int event_device_event_publish(const kivo_subdev_list* dev, const kivo_subdev_list* subdev, const char* event) {
  kivo_seam_record(__func__, "%s %s %s", dev ? dev->mac : "", subdev ? subdev->mac : "", event ? event : "");
  KIVO_LOGW("bus publication service is not available (device event %s/%s %s)\n", dev ? dev->mac : "",
            subdev ? subdev->mac : "", event ? event : "");
  return -1;
}

int event_type_0_publish(const char* topic, const kivo_subdev_list*, const kivo_subdev_list*, const char* plaintext,
                         int retain) {
  kivo_seam_record(__func__, "%s %s %d", topic ? topic : "", plaintext ? plaintext : "", retain);
  KIVO_LOGW("bus publication service is not available (%s %s retain %d)\n", topic ? topic : "",
            plaintext ? plaintext : "", retain);
  return -1;
}

int event_failDevHttp_publish(int kind, const char* requestId) {
  kivo_seam_record(__func__, "%d %s", kind, requestId ? requestId : "");
  KIVO_LOGW("bus publication service is not available (failDevHttp %d %s)\n", kind, requestId ? requestId : "");
  return -1;
}

int event_scene_rsp_publish(const kivo_subdev_list* subdev, int isfail) {
  kivo_seam_record(__func__, "%s %d", subdev ? subdev->mac : "", isfail);
  KIVO_LOGW("bus publication service is not available (scene resp %s fail %d)\n", subdev ? subdev->mac : "", isfail);
  return -1;
}

int publish_groupCtrl_event(const char* cmd) {
  kivo_seam_record(__func__, "%s", cmd ? cmd : "");
  KIVO_LOGW("bus publication service is not available (group control %s)\n", cmd ? cmd : "");
  return -1;
}

int publish_cbackup_restart_event() {
  kivo_seam_record(__func__);
  KIVO_LOGW("bus publication service is not available (backup and restart settings)\n");
  return -1;
}

int event_type_1_publish(const char* topic, const char* cols, const char* dat_str, int dat_int, const char* subdev) {
  kivo_seam_record(__func__, "%s %s %s %d %s", topic ? topic : "", cols ? cols : "", dat_str ? dat_str : "", dat_int,
                   subdev ? subdev : "");
  KIVO_LOGW("bus publication service is not available (%s %s %s %d %s)\n", topic ? topic : "", cols ? cols : "",
            dat_str ? dat_str : "", dat_int, subdev ? subdev : "");
  return -1;
}
