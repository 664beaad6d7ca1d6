// Bus publications used by the registry. The bus publication service is not
// built yet: these entry points log that it is not available and fail (-1).
#pragma once

#include "model/registry/kivo_devtypes.h"

// Asks the bus for the status of a wired device (`type` 1 CAN, 2/14 RS-485).
int uds_subdev_status_check_publish(int type, const char* t, const char* mac);
// Announces a new sub-sub device under its parent.
int event_subsub_devinfo_publish(const kivo_subdev_list* subdev, const kivo_subdev_list* subsubdev);
// Publishes a persisted event of a sub-sub device.
int event_event_persistent_publish(const kivo_subdev_list* subdev, const kivo_subdev_list* subsubdev,
                                   const char* event);

// Publication kinds of even_dev_ctrl_publish.
enum uds_type_t : int32_t {
  UDS_TYPE_NONE = 0,
  UDS_TYPE_STATUS = 1,
  UDS_TYPE_CTRL = 2,
  UDS_TYPE_DELETEDEVINFO = 3,
  UDS_TYPE_CALCULATIONSTATUS = 4,
  UDS_TYPE_STATUS_MQTT = 5,
  UDS_TYPE_TIMER_BROACSAST = 6,
  UDS_TYPE_TIMERINFO = 7,
};

// Device information on devinfo/HOME/SUB (isnewly 1 for a new device).
int event_sub_devinfo_publish(const kivo_subdev_list* subdev, int isnewly);
// Device information on devInfoHttp/HOME/SUB.
int event_pub_http_devinfo_publish(const kivo_subdev_list* subdev, int isnewly);
// The room list (JSON array text) on roominfo/HOME and roomInfoHttp/HOME.
int event_roomListInfo_publish(const char* roomlist);
int event_roomInfoHttp_publish(const char* roomlist);
// Device relay: `ctx` is a sub-device record, or JSON text for kinds 6 and 7.
int even_dev_ctrl_publish(void* ctx, uds_type_t pub_type);
// Collects `submac` in the pending room-set list; with send_now publishes it.
int event_room_set_delay_publish(const char* submac, int send_now);
// Columns body on "/subDevList".
int event_subDevList_publish(const char* cols, const char* dat_str, int dat_int);

// Host event on "/host": cols [cols], dat [dat_str] (or [dat_int] when
// dat_str is null).
int event_host_publish(const char* cols, const char* dat_str, int dat_int);
// The current online sub-device list on "/onlineSub".
int event_host_onlinesub_publish();
// The status of a sub-sub device (`subdev`) under `dev` on "lock/status".
int event_sub_subdev_status_publish(const kivo_subdev_list* dev, const kivo_subdev_list* subdev);
// An event of `subdev` under `dev` on device/event/SUB (retained).
int event_device_event_publish(const kivo_subdev_list* dev, const kivo_subdev_list* subdev, const char* event);
// Publishes the JSON text `plaintext` on `topic` as a payload of `dev`/`subdev`.
int event_type_0_publish(const char* topic, const kivo_subdev_list* dev, const kivo_subdev_list* subdev,
                         const char* plaintext, int retain);
// The group-control command text on "/GroupCtrl".
int publish_groupCtrl_event(const char* cmd);
// The backup and restart settings on "/appInsInfo" (retained).
int publish_cbackup_restart_event();
// A columns body on `topic` from the host (see the bus publications).
int event_type_1_publish(const char* topic, const char* cols, const char* dat_str, int dat_int, const char* subdev);
// The result of a scene command on "scene/resp": {"reqId": from the record's
// binCmd JSON, "r": 500 when isfail, else 200}.
int event_scene_rsp_publish(const kivo_subdev_list* subdev, int isfail);
// The online/offline lists (kind 0) or the failed devices (kind 1) of a
// whole-house device check on "checkDevAckHttp".
int event_failDevHttp_publish(int kind, const char* requestId);
