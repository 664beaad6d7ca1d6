// Everything the host announces on the local event bus: device information,
// rooms and scenes, status and control relays, answers to the web front end,
// check requests to the field-bus services.
//
// Every publication is a package envelope (bus/client/kivo_event_msg.h)
// queued for the local broker by mqtt_event_publish. Unless a function says
// otherwise the envelope's "cid" is the host MAC, "uid" 0 and "i" 0, and the
// bus payload is {"mac": host MAC, "sub": "", "mid": host model}.
//
// Record arguments (`const kivo_subdev_list*`) are read during the call only:
// the caller holds the registry lock or passes a copy (product_subdev_snapshot).
// Results: 0 queued, -1 not built or refused (logged once).
#pragma once

#include <cjson/cJSON.h>

#include "model/registry/kivo_devtypes.h"

// ---- general builders --------------------------------------------------------

// The JSON text `plaintext` on `topic` as a payload of `dev` (its MAC as
// "mac" and "cid"; the host MAC when null) about `subdev` ("sub", "mid"; ""
// and the host model when null). "i" is 1 on "soUpdateRes", else 0.
int event_type_0_publish(const char* topic, const kivo_subdev_list* dev, const kivo_subdev_list* subdev,
                         const char* plaintext, int retain);
// A columns body: `cols` and `dat_str` both JSON array texts, or a name with
// [dat_str] (or [dat_int] when dat_str is null). "sub" is `subdev` or "".
int event_type_1_publish(const char* topic, const char* cols, const char* dat_str, int dat_int, const char* subdev);
// Device information {"t":"devinfo","newly","infolist":[13 items]} of
// `subdev`, "mac" the MAC of `dev` or the home MAC. With a topic: "i" 0;
// without: devinfo/HOME/SUB (the MAC of `dev` for HOME when given), "i" 1.
int event_type_7_publish(const kivo_subdev_list* dev, const kivo_subdev_list* subdev, int isnewly, const char* topic,
                         int retain);

// ---- device relay -------------------------------------------------------------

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

// Device relay: `ctx` is a sub-device record (kinds 1, 2, 4, 5), or JSON
// text (kinds 6 and 7). Kind 3 is not published (0).
int even_dev_ctrl_publish(void* ctx, uds_type_t pub_type);

// ---- publication table -------------------------------------------------------

// Columns bodies on "/host", "/key" (key reset), "/parameter", "/subDevList".
int event_host_publish(const char* cols, const char* dat_str, int dat_int);
int event_host_reset_publish();
int event_parameter_publish(const char* cols, const char* dat_str, int dat_int);
int event_subDevList_publish(const char* cols, const char* dat_str, int dat_int);
// Asks a field-bus service for the `cols` ("online", "status") of `mac`
// ("0" for every device of the type): "can/check" (1), "485/check"
// (2, 14), "fastcon/check" (4), "opGateway/check" (12), "opDevices/check"
// (13); any other type publishes nothing (0).
int uds_subdev_status_check_publish(int type, const char* cols, const char* mac);
// The online sub-devices as one text "mac1|mac2" on "/onlineSub".
int event_host_onlinesub_publish();
// {"mac": home,"subMac","mid","roomid"} on "room/set" ("tcid" submac).
int event_room_set_publish(const char* submid, const char* submac, uint32_t roomId);
// Collects `submac` (when registered); with send_now publishes the room of
// every collected device still registered and empties the list.
int event_room_set_delay_publish(const char* submac, int send_now);
// {"t":"roomList","roomList": roomlist} (a JSON array text) on
// roominfo/HOME and roomInfoHttp/HOME (retained).
int event_roomListInfo_publish(const char* roomlist);
int event_roomInfoHttp_publish(const char* roomlist);
// A copy of `plain` on "switchBindRes".
int event_switch_bind_publish(const cJSON* plain);
// The events held for the sub-sub device `subsubdev` as an array on
// store4massage/event/SUB (retained); `event` is the one just added (already
// in the list; used in the log line only).
int event_event_persistent_publish(const kivo_subdev_list* subdev, const kivo_subdev_list* subsubdev,
                                   const char* event);
// `event` (JSON text, or a word sent as a string) on device/event/SUB, retained.
int event_device_event_publish(const kivo_subdev_list* dev, const kivo_subdev_list* subdev, const char* event);
// Device information: devinfo/HOME/SUB ("i" 1, retained), devInfoHttp/HOME/SUB
// (retained), of a sub-sub device with "mac" the parent, a virtual device
// (newly 1, "i" 1, not retained), an other-brand gateway or device, and the
// answers on syncAckHttp/SUB (not retained).
int event_sub_devinfo_publish(const kivo_subdev_list* subdev, int isnewly);
int event_pub_http_devinfo_publish(const kivo_subdev_list* subdev, int isnewly);
int event_subsub_devinfo_publish(const kivo_subdev_list* subdev, const kivo_subdev_list* subsubdev);
int event_virtual_devinfo_publish(const kivo_subdev_list* subdev);
int event_opDevices_info_publish(const kivo_subdev_list* dev, const kivo_subdev_list* subdev, int devType,
                                 int isNewly);
int event_syncAckHttp_devListPush_publish(const kivo_subdev_list* subdev, int isnewly);
int event_syncAckHttp_subdev_info_publish(const kivo_subdev_info* info, int isnewly);
// For every registered device (isRegisterList non-zero) or every entry of
// `list` whose type is not already paired for `type`, its syncAckHttp answer.
// Number published, or -1.
int event_syncAckHttp_send(int isRegisterList, kivo_subdev_info_list_t* list, int type);
// The status of the sub-sub device `subdev` under `dev` on "lock/status".
int event_sub_subdev_status_publish(const kivo_subdev_list* dev, const kivo_subdev_list* subdev);
// {"reqId": from the record's binCmd,"r": 500 when isfail, else 200} on "scene/resp".
int event_scene_rsp_publish(const kivo_subdev_list* subdev, int isfail);
// `json` on "/updateRoomId".
int event_update_roomId_publish(const cJSON* json);
// The online/offline lists (kind 0) or the failed devices (kind 1) of a
// whole-house device check on "checkDevAckHttp".
int event_failDevHttp_publish(int kind, const char* requestId);
// Activation answer on "activationResHttp".
int event_activationResHttp_send(const char* gnetKey, int r);
// {"r": res} on "soUpdateRes" ("i" 1).
int event_soUpdateRes_publish(int res);
// The stored cloud-backup and restart settings on "/appInsInfo" (retained).
int publish_cbackup_restart_event();
// `cmd` (JSON text) on "/GroupCtrl".
int publish_groupCtrl_event(const char* cmd);
// A heartbeat {"cid": MAC[,"RSSI"]} of a registered UDP device or central
// controller: its beat is noted and {"t":"hbok"}, under its own key ("i" 2),
// goes back on /hbok/HOME/MAC. 0, or -1 (no "cid", unknown device).
int event_hb_handle(const cJSON* payload);
// {"r","fileId","t":"cloudReplaceRes"} on "restore/cloud/result".
int cloud_backup_result(int r, const char* fileId);
