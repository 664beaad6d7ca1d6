// Bus handlers of scene settings for UDP devices and of notices (room
// changes, device deletions, room-list reloads).
#include <cstdlib>
#include <cstring>
#include <string>

#include "bus/handlers/kivo_uds_handle.h"
#include "bus/handlers/kivo_uds_handlers.h"
#include "bus/handlers/kivo_uds_handlers_internal.h"
#include "bus/handlers/kivo_uds_hooks.h"
#include "bus/kivo_uds_publish.h"
#include "bus/store/kivo_redis.h"
#include "model/identity/kivo_info.h"
#include "model/registry/kivo_devlist.h"
#include "protocol/control/kivo_ctrl_route.h"
#include "runtime/kivo_event_loop.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_thread.h"

namespace {

// Size of the binCmd buffer allocated for a device that has none yet.
constexpr size_t kBinCmdSize = 1024;

// "cmd" and "reqId" as texts (a JSON value is printed).
std::string as_text(const cJSON* v) {
  if (cJSON_IsString(v)) return v->valuestring;
  kivo_cjson_text t(v ? cJSON_PrintUnformatted(v) : nullptr);
  return t ? t.get() : "";
}

// Keeps {"reqId": reqId} in the device's binCmd buffer and answers the scene
// request as failed.
void scene_failed(const char* mac, const cJSON* reqId) {
  kivo_cjson_ptr o(cJSON_CreateObject());
  cJSON_AddItemToObject(o.get(), "reqId", cJSON_Duplicate(reqId, 1));
  kivo_cjson_text text(cJSON_PrintUnformatted(o.get()));
  if (!text) kivo_progress_exit("malloc failed!!!");
  std::string stored;
  kivo_subdev_list copy{};
  {
    auto lock = product_registry_lock();
    kivo_subdev_list* d = product_get_subdev_form_host(mac);
    // A device removed from the registry since the request gets no reply.
    if (!d) return;
    if (!d->binCmd) {
      d->binCmd = static_cast<char*>(kivo_calloc_or_die(1, kBinCmdSize));
      d->binCmd_size = kBinCmdSize;
    }
    (void)bus_copy(d->binCmd, static_cast<size_t>(d->binCmd_size), text.get());
    stored = d->binCmd;
    product_subdev_copy_plain(d, &copy);
  }
  // The publish runs after the lock is released, on a plain copy whose binCmd points at the local
  // string.
  copy.binCmd = stored.data();
  copy.binCmd_size = static_cast<int32_t>(stored.size() + 1);
  (void)event_scene_rsp_publish(&copy, 1);
}

}  // namespace

// Handles only scenes aimed at UDP sub-devices of this host; the scene id must fit in 32 bits.
int evnt_handler_cb_sceneSet(const char*, const cJSON* payload) {
  const char* mac = bus_str(payload, "mac");
  const char* sub = bus_str(payload, "subMac");
  const cJSON* type = payload ? cJSON_GetObjectItemCaseSensitive(payload, "type") : nullptr;
  const cJSON* cmd = payload ? cJSON_GetObjectItemCaseSensitive(payload, "cmd") : nullptr;
  const cJSON* scene = bus_num(payload, "subSceneID");
  if (!mac || !sub || !type || !cmd || !scene || scene->valuedouble < 0 || scene->valuedouble > 4294967295.0) {
    KIVO_LOGW("mac_json or subMac_json or type_json or cmd_json  or sceneId_json is null!\n");
    return -1;
  }
  // Only messages addressed to this host's MAC are handled.
  if (product_get_mac_str() != mac) {
    KIVO_LOGW("mac isn't this host:%s!\n", mac);
    return -1;
  }
  auto snap = product_subdev_snapshot(sub);
  if (!snap) {
    KIVO_LOGW("the target device [%s] isn't exit!\n", sub);
    return -1;
  }
  if (snap->rec.dev_type != DEV_TYPE_UDP) {
    KIVO_LOGI("the target device isn't UDP,ignore!\n");
    // A non-UDP target returns 1, the same as a handled request.
    return 1;
  }
  const cJSON* reqId = payload ? cJSON_GetObjectItemCaseSensitive(payload, "reqId") : nullptr;
  const std::string cmd_text = as_text(cmd);
  const std::string req_text = as_text(reqId);
  // A failure reply is sent only when the scene call returns -1 and the request carried a reqId.
  if (kivo_udpdev_set_scene(&snap->rec, 0, static_cast<unsigned>(scene->valuedouble), 1, cmd_text.c_str(),
                            reqId ? req_text.c_str() : nullptr) == -1 &&
      reqId)
    scene_failed(sub, reqId);
  return 1;
}

namespace {

// The room id is turned into an sId and the move is handed to env_device_room_set_handle; an
// unknown device or an unchanged room returns 0.
int notice_room_change(const cJSON* detail, const char* topic) {
  const cJSON* inner = bus_obj(detail, "detail");
  const char* mac = bus_str(inner, "mac");
  const cJSON* room = bus_num(inner, "roomId");
  if (!mac || !room || room->valuedouble < 0 || room->valuedouble > 4294967295.0) {
    KIVO_LOGW("notice detail has no mac or roomId\n");
    return -1;
  }
  const uint32_t sid = roomId_to_sId(static_cast<uint32_t>(room->valuedouble));
  auto snap = product_subdev_snapshot(mac);
  if (!snap) return 0;
  if (snap->rec.roomId == sid) {
    KIVO_LOGI("%s dev roomid is equal -->%u\n", mac, sid);
    return 0;
  }
  kivo_cjson_ptr move(cJSON_CreateObject());
  cJSON_AddStringToObject(move.get(), "subMac", mac);
  cJSON_AddNumberToObject(move.get(), "roomid", sid);
  // The topic is passed through, so a "/notice" topic also makes the room setter publish the
  // device info.
  return env_device_room_set_handle(move.get(), topic);
}

int notice_delete(const cJSON* detail) {
  const char* mac = bus_str(detail, "mac");
  // A MAC longer than 16 characters is rejected.
  if (!mac || strlen(mac) > 16) {
    KIVO_LOGW("notice detail has no mac\n");
    return -1;
  }
  const bool own = product_get_mac_str() == mac || product_get_host_mac_str() == mac;
  // The snapshot is taken before the device is forgotten, so its type is still known for the
  // deletion post below.
  const auto snap = product_subdev_snapshot(mac);
  // A MAC that is neither this host nor a known sub-device is ignored.
  if (!snap && !own) return 0;
  auto h = kivo_bus_hooks();
  if (h.user_timers_clear)
    h.user_timers_clear(mac);
  else
    KIVO_LOGW("user timer service is not available (timers of %s)\n", mac);
  (void)bus_device_forget(mac, true);
  // The event loop takes the copied MAC only when the post succeeds; otherwise it is freed here.
  if (snap && snap->rec.dev_type != DEV_TYPE_UDP && snap->rec.dev_type != DEV_TYPE_CENTCTRL) {
    char* ctx = strdup(mac);
    if (!ctx) kivo_progress_exit("malloc failed!!!");
    if (kivo_event_loop_send(KIVO_BUS_EVENT_HTTP_DEL_DEVINFO, ctx) != 0) {
      free(ctx);
      KIVO_LOGW("deletion of %s could not be posted\n", mac);
    }
  }
  // A deletion naming this host ends in a host reset notice.
  if (own) {
    KIVO_LOGI("the host itself [%s] was deleted, resetting\n", mac);
    (void)event_host_reset_publish();
  }
  return 0;
}

}  // namespace

// "type", "action" and a "detail" object are required even for type 1, which reloads the room list
// whatever the action.
int evnt_handler_cb_notive(const char* topic, const cJSON* payload) {
  const cJSON* type = payload ? cJSON_GetObjectItemCaseSensitive(payload, "type") : nullptr;
  const cJSON* action = payload ? cJSON_GetObjectItemCaseSensitive(payload, "action") : nullptr;
  const cJSON* detail = bus_obj(payload, "detail");
  if (!type || !action || !detail) {
    KIVO_LOGW("type_json or action_json or detail_json is null\n");
    return -1;
  }
  if (!cJSON_IsNumber(type)) return 0;
  if (type->valueint == 1) return get_roomlist_from_reids();
  // Type 0 with action 0 is a room change and with action 1 a deletion; any other type or action
  // returns 0.
  if (type->valueint != 0 || !cJSON_IsNumber(action)) return 0;
  if (action->valueint == 0) return notice_room_change(detail, topic);
  if (action->valueint == 1) return notice_delete(detail);
  return 0;
}
