// The thin publication wrappers: each fixes a topic and a body. See
// kivo_uds_publish.h.
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bus/client/kivo_event_msg.h"
#include "bus/kivo_uds_publish.h"
#include "bus/kivo_uds_publish_internal.h"
#include "model/identity/kivo_info.h"
#include "model/registry/kivo_devlist.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_thread.h"

namespace {

// A body on `topic` in the host's own payload ("mac" host, "sub" "", "mid" host model).
int host_body(const char* topic, cJSON* body, int retain) {
  // Callers pass cJSON_Parse or cJSON_Duplicate results straight in, so a failed parse or a null
  // input ends here as -1.
  if (!body) {
    KIVO_LOGW("pload json is null\n");
    return -1;
  }
  // Ownership of the body passes to bus_publish_payload with "i" 0.
  return bus_publish_payload(topic, product_get_host_mac_str(), "", product_get_mid_str(), body, 0, retain);
}

// Maps a device type to its check topic; 485 and MJ gateway types share "485/check". A null result
// makes the caller publish nothing.
const char* check_topic(int type) {
  switch (type) {
    case DEV_TYPE_CAN:
      return "can/check";
    case DEV_TYPE_485:
    case DEV_TYPE_MJGATEWAY:
      return "485/check";
    case DEV_TYPE_FASTCON:
      return "fastcon/check";
    case DEV_TYPE_OPGATEWAY:
      return "opGateway/check";
    case DEV_TYPE_OPDEV:
      return "opDevices/check";
    default:
      return nullptr;
  }
}

// Guards g_room_pending; every read or change of the list holds it.
std::mutex g_room_lock;
// Each MAC appears at most once.
std::vector<std::string> g_room_pending;  // MACs waiting for their room-set publication

int room_list_publish(const char* prefix, const char* roomlist) {
  // A null roomlist is treated like unparseable text. kivo_cjson_ptr frees the parse result on the
  // early return.
  kivo_cjson_ptr list(roomlist ? cJSON_Parse(roomlist) : nullptr);
  if (!cJSON_IsArray(list.get())) {
    KIVO_LOGW("room list is not a JSON array\n");
    return -1;
  }
  cJSON* body = cJSON_CreateObject();
  cJSON_AddStringToObject(body, "t", "roomList");
  // release() hands the array to body, so it is freed with body and not also by the pointer.
  cJSON_AddItemToObject(body, "roomList", list.release());
  return host_body(bus_home_topic(prefix).c_str(), body, 1);
}

}  // namespace

int event_host_publish(const char* cols, const char* dat_str, int dat_int) {
  // A null subdev gives "sub" "".
  return event_type_1_publish("/host", cols, dat_str, dat_int, nullptr);
}

// A columns body with the name "key" and dat ["reset"].
int event_host_reset_publish() { return event_type_1_publish("/key", "key", "reset", 0, nullptr); }

int event_parameter_publish(const char* cols, const char* dat_str, int dat_int) {
  return event_type_1_publish("/parameter", cols, dat_str, dat_int, nullptr);
}

int event_subDevList_publish(const char* cols, const char* dat_str, int dat_int) {
  return event_type_1_publish("/subDevList", cols, dat_str, dat_int, nullptr);
}

int uds_subdev_status_check_publish(int type, const char* cols, const char* mac) {
  const char* topic = check_topic(type);
  // Unsupported types return 0, so the caller sees no failure.
  if (!topic) return 0;
  // dat_str is null, so the body carries [1]. The MAC, "0" for all devices, goes as "sub".
  return event_type_1_publish(topic, cols, nullptr, 1, mac);
}

int event_host_onlinesub_publish() {
  // The host's own record is recognised by the home MAC, not by the host MAC used as the
  // envelope's cid.
  const std::string home = product_get_mac_str();
  std::vector<std::string> macs;
  int index = 0;
  product_subdev_for_each([&](kivo_subdev_list* d) {
    // Offline records and the NONE and MINIPRO types are left out.
    if (d->online && d->dev_type != DEV_TYPE_NONE && d->dev_type != DEV_TYPE_MINIPRO) {
      if (home == d->mac)
        KIVO_LOGW("index %d,type:%d;why the subList have host info %s??????\n", index, d->dev_type, d->mac);
      else
        macs.emplace_back(d->mac);
    }
    // index counts every record visited, not only those kept, so the log shows the record's
    // position in the walk.
    ++index;
    return true;
  });
  std::string text;
  // Example: A, B, C gives "A|B|C". With no online device the empty string is still published, not
  // retained.
  for (const auto& m : macs) text += (text.empty() ? "" : "|") + m;
  return host_body("/onlineSub", cJSON_CreateString(text.c_str()), 0);
}

int event_room_set_publish(const char* submid, const char* submac, uint32_t roomId) {
  if (!submac) {
    KIVO_LOG_INVALID_ARG("submac");
    return -2;
  }
  // Example: submac "X", no submid, roomId 3 gives {"mac": home,"subMac":"X","mid":"","roomid":3},
  // with cid the host MAC and tcid "X".
  cJSON* pack = cJSON_CreateObject();
  cJSON_AddStringToObject(pack, "mac", product_get_mac_str().c_str());
  cJSON_AddStringToObject(pack, "subMac", submac);
  cJSON_AddStringToObject(pack, "mid", submid ? submid : "");
  cJSON_AddNumberToObject(pack, "roomid", roomId);
  return bus_publish_pack("room/set", product_get_host_mac_str(), submac, 0, pack, 0);
}

int event_room_set_delay_publish(const char* submac, int send_now) {
  // The snapshot here only tests registration. An unregistered MAC is logged and not collected,
  // but a flush with send_now still goes ahead. A null submac only flushes.
  if (submac && !product_subdev_snapshot(submac)) {
    KIVO_LOGW("%s is not registered, room set not collected\n", submac);
  } else if (submac) {
    std::lock_guard<std::mutex> g(g_room_lock);
    bool have = false;
    // A MAC already waiting is not added twice.
    for (const auto& m : g_room_pending) have = have || m == submac;
    if (!have) g_room_pending.emplace_back(submac);
  }
  if (!send_now) return 0;
  std::vector<std::string> list;
  {
    std::lock_guard<std::mutex> g(g_room_lock);
    // Swapping under the lock empties the shared list in one step. Publishing happens after the
    // lock is released, so MACs collected meanwhile wait for the next flush.
    list.swap(g_room_pending);
  }
  if (list.empty()) {
    KIVO_LOGI("nothing data to send!\n");
    return 0;
  }
  int rc = 0;
  for (const auto& mac : list) {
    // Registration is checked again at send time: a device removed since collection is skipped,
    // and the room comes from the current record.
    auto snap = product_subdev_snapshot(mac.c_str());
    if (!snap) continue;
    // One failure makes the result -1, but the remaining devices are still sent.
    if (event_room_set_publish(snap->rec.mid, snap->rec.mac, snap->rec.roomId) != 0) rc = -1;
  }
  return rc;
}

int event_roomListInfo_publish(const char* roomlist) { return room_list_publish("roominfo", roomlist); }

int event_roomInfoHttp_publish(const char* roomlist) { return room_list_publish("roomInfoHttp", roomlist); }

int event_switch_bind_publish(const cJSON* plain) {
  if (!plain) {
    KIVO_LOGW("pload json is null\n");
    return -1;
  }
  // Duplicated because host_body takes ownership while the caller keeps `plain`.
  return host_body("switchBindRes", cJSON_Duplicate(plain, 1), 0);
}

int event_event_persistent_publish(const kivo_subdev_list* subdev, const kivo_subdev_list* subsubdev,
                                   const char* event) {
  if (!subdev || !subsubdev) {
    KIVO_LOG_INVALID_ARG("subdev && subsubdev");
    return -2;
  }
  cJSON* body = cJSON_CreateArray();
  // The whole stored list goes out each time, not only the latest event.
  for (const auto& e : product_subsubdev_events(subsubdev)) cJSON_AddItemToArray(body, cJSON_CreateString(e.c_str()));
  KIVO_LOGI("persistent events of %s under %s (latest %s)\n", subsubdev->mac, subdev->mac, event ? event : "");
  const std::string topic = std::string("store4massage/event/") + subsubdev->mac;
  // cid is the parent's MAC; tcid and mid are those of the sub-sub device. Retained, so the broker
  // keeps the latest list.
  return bus_publish_payload(topic.c_str(), subdev->mac, subsubdev->mac, subsubdev->mid, body, 0, 1);
}

int event_device_event_publish(const kivo_subdev_list* dev, const kivo_subdev_list* subdev, const char* event) {
  if (!dev || !subdev || !event) {
    KIVO_LOG_INVALID_ARG("dev && subdev && event");
    return -2;
  }
  cJSON* body = cJSON_Parse(event);
  // Text that is not JSON goes as a string: "open" becomes "open". "true" or "12" parse as a
  // boolean and a number.
  if (!body) body = cJSON_CreateString(event);
  const std::string topic = std::string("device/event/") + subdev->mac;
  return bus_publish_payload(topic.c_str(), dev->mac, subdev->mac, subdev->mid, body, 0, 1);
}

int event_sub_subdev_status_publish(const kivo_subdev_list* dev, const kivo_subdev_list* subdev) {
  if (!dev || !subdev) {
    KIVO_LOG_INVALID_ARG("dev && subdev");
    return -2;
  }
  // The status is the cached data text parsed anew. Absent or unparseable data gives -1 and
  // nothing is published.
  cJSON* body = subdev->data ? cJSON_Parse(subdev->data) : nullptr;
  if (!body) {
    KIVO_LOGW("'%s' dev_info->data is NULL!\n", subdev->mac);
    return -1;
  }
  return bus_publish_payload("lock/status", dev->mac, subdev->mac, subdev->mid, body, 0, 0);
}

int event_scene_rsp_publish(const kivo_subdev_list* subdev, int isfail) {
  if (!subdev) {
    KIVO_LOG_INVALID_ARG("subdev");
    return -2;
  }
  // binCmd is parsed only when its size is positive. A missing or unparseable command leaves cmd
  // null, so no reqId is found; the response is still published without one.
  kivo_cjson_ptr cmd(subdev->binCmd && subdev->binCmd_size > 0 ? cJSON_Parse(subdev->binCmd) : nullptr);
  const cJSON* req = cJSON_GetObjectItemCaseSensitive(cmd.get(), "reqId");
  cJSON* body = cJSON_CreateObject();
  if (req)
    cJSON_AddItemToObject(body, "reqId", cJSON_Duplicate(req, 1));
  else
    KIVO_LOGW("Haven't reqId\n");
  cJSON_AddNumberToObject(body, "r", isfail ? 500 : 200);
  return host_body("scene/resp", body, 0);
}

int event_update_roomId_publish(const cJSON* json) {
  // A null json reaches host_body's null check and returns -1.
  return host_body("/updateRoomId", json ? cJSON_Duplicate(json, 1) : nullptr, 0);
}

int event_failDevHttp_publish(int kind, const char* requestId) {
  const std::string home = product_get_mac_str();
  // Both arrays are built for either kind; whichever is not released is freed by kivo_cjson_ptr.
  kivo_cjson_ptr online(cJSON_CreateArray()), offline(cJSON_CreateArray());
  product_subdev_for_each([&](kivo_subdev_list* d) {
    // Records of the NONE and MINIPRO types and the host's own record are skipped; the online flag
    // picks the array.
    if (d->dev_type != DEV_TYPE_NONE && d->dev_type != DEV_TYPE_MINIPRO && home != d->mac)
      cJSON_AddItemToArray(d->online ? online.get() : offline.get(), cJSON_CreateString(d->mac));
    return true;
  });
  cJSON* body = cJSON_CreateObject();
  cJSON_AddStringToObject(body, "t", "CheckRes");
  // Any non-zero kind sends only the offline list, as "failDev".
  if (kind) {
    cJSON_AddItemToObject(body, "failDev", offline.release());
  } else {
    cJSON_AddItemToObject(body, "online", online.release());
    cJSON_AddItemToObject(body, "offline", offline.release());
  }
  cJSON_AddStringToObject(body, "requestId", requestId ? requestId : "");
  return host_body("checkDevAckHttp", body, 0);
}

int event_activationResHttp_send(const char* gnetKey, int r) {
  cJSON* body = cJSON_CreateObject();
  // Three shapes: with a key, activationResHttp with the key and r; without a key and r other than
  // -1, activationPush with r; without a key and r of -1, an empty object, still published.
  if (gnetKey) {
    cJSON_AddStringToObject(body, "t", "activationResHttp");
    cJSON_AddStringToObject(body, "GnetKey", gnetKey);
    cJSON_AddNumberToObject(body, "r", r);
  } else if (r != -1) {
    cJSON_AddStringToObject(body, "t", "activationPush");
    cJSON_AddNumberToObject(body, "r", r);
  }
  return host_body("activationResHttp", body, 0);
}

int event_soUpdateRes_publish(int res) {
  cJSON* body = cJSON_CreateObject();
  cJSON_AddNumberToObject(body, "r", res);
  // Same as host_body except "i" 1.
  return bus_publish_payload("soUpdateRes", product_get_host_mac_str(), "", product_get_mid_str(), body, 1, 0);
}

int publish_cbackup_restart_event() {
  cJSON* body = cJSON_CreateObject();
  cJSON_AddStringToObject(body, "t", "appInfo");
  cJSON* backup = cJSON_AddObjectToObject(body, "cloudBackup");
  // Each setting is read from its getter at call time; the retained publication keeps the latest
  // for later subscribers.
  cJSON_AddNumberToObject(backup, "cloud_backup_sw", product_get_cloud_backup_sw());
  cJSON_AddStringToObject(backup, "cloud_backup_time", product_get_cloud_backup_time().c_str());
  cJSON* restart = cJSON_AddObjectToObject(body, "restart");
  cJSON_AddNumberToObject(restart, "restart_timer_sw", product_get_restart_sw());
  cJSON* info = cJSON_AddObjectToObject(restart, "restart_timer_info");
  // Each restart time part is fetched by its name.
  cJSON_AddNumberToObject(info, "restart_month", product_get_restart_time_info("month"));
  cJSON_AddNumberToObject(info, "restart_day", product_get_restart_time_info("day"));
  cJSON_AddNumberToObject(info, "restart_hour", product_get_restart_time_info("hour"));
  cJSON_AddNumberToObject(info, "restart_min", product_get_restart_time_info("minutes"));
  cJSON_AddNumberToObject(info, "restart_interval", product_get_restart_interval());
  return host_body("/appInsInfo", body, 1);
}

int publish_groupCtrl_event(const char* cmd) {
  // cmd must be valid JSON; a null or unparseable command gives -1.
  cJSON* body = cmd ? cJSON_Parse(cmd) : nullptr;
  if (!body) {
    KIVO_LOGW("create json failed\n\n");
    return -1;
  }
  return host_body("/GroupCtrl", body, 0);
}

int cloud_backup_result(int r, const char* fileId) {
  cJSON* body = cJSON_CreateObject();
  cJSON_AddNumberToObject(body, "r", r);
  cJSON_AddStringToObject(body, "fileId", fileId ? fileId : "");
  cJSON_AddStringToObject(body, "t", "cloudReplaceRes");
  return host_body("restore/cloud/result", body, 0);
}
