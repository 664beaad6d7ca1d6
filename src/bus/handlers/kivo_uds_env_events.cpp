// Bus handlers of device events: status reports, control requests, answers
// of UDP devices, frames for the request pipeline, persistent events, timers,
// rooms and scenes, heartbeats, notices and the mini-app's requests.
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
#include "model/registry/kivo_linkinglist.h"
#include "protocol/control/kivo_bincmd_retry.h"
#include "protocol/control/kivo_ctrl_route.h"
#include "runtime/kivo_event_loop.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_secret_log.h"
#include "runtime/kivo_thread.h"

namespace {

// The registry type of `mac`, DEV_TYPE_NONE when not registered.
dev_type_t type_of(const char* mac) {
  // A null MAC, or one with no snapshot, counts as not registered.
  auto snap = mac ? product_subdev_snapshot(mac) : std::nullopt;
  return snap ? snap->rec.dev_type : DEV_TYPE_NONE;
}

// A field-bus device reporting status that is not linked yet joins its
// linking list, is announced to a running synchronisation and gets an online
// check.
void link_wired_device(const char* mac, const char* mid, int kind) {
  // Only CAN and 485 lists exist; any `kind` other than CAN goes to the 485 list.
  const bool can = kind == DEV_TYPE_CAN;
  // Already in the linking list: nothing more is done.
  if (product_linkinglist_dev_get(mac, can ? DEV_TYPE_CAN : DEV_TYPE_485, 0, nullptr) == 0) return;
  KIVO_LOGI("the %s device [%s] is not exit in linkinglist\n", can ? "can" : "485", mac);
  const int idx = can ? product_linkinglist_candev_add(mac, mid) : product_linkinglist_485dev_add(mac, mid);
  // A negative index means the add was refused, and the rest is skipped.
  if (idx < 0) return;
  dev_type_t syncing;
  {
    auto lock = product_registry_lock();
    // Read under the registry lock; only the synchronisation type is needed afterwards.
    syncing = product_get_host_list()->t_syncPersistent;
  }
  kivo_subdev_info_t entry{};
  // Announced only while no synchronisation runs or one of this same kind runs.
  if (product_linkinglist_dev_get(mac, can ? DEV_TYPE_CAN : DEV_TYPE_485, 0, &entry) == 0 &&
      (syncing == kind || syncing == DEV_TYPE_NONE))
    (void)event_syncAckHttp_subdev_info_publish(&entry, 0);
  (void)sub_dev_online_sync_delay(5000, kind);
}

}  // namespace

int evnt_handler_cb_jsonStatus(const char* topic, const cJSON* payload) {
  const char* mac = bus_str(payload, "mac");
  const char* mid = bus_str(payload, "mid");
  // A MAC longer than 16 characters is refused as if it were missing.
  if (!mac || !mid || strlen(mac) > 16) {
    KIVO_LOGW("mac_json or mid_json is NULL\n");
    return -1;
  }
  // The kind comes from the model's configuration, not from the registry, so an unregistered
  // device can still be linked.
  const int kind = product_get_subdev_type_by_config(mid);
  if (kind == DEV_TYPE_CAN) link_wired_device(mac, mid, DEV_TYPE_CAN);
  // An MJ gateway joins the 485 list.
  if (kind == DEV_TYPE_485 || kind == DEV_TYPE_MJGATEWAY) link_wired_device(mac, mid, DEV_TYPE_485);
  // Status reports from UDP models are not processed here; the report still counts as handled.
  if (kind == DEV_TYPE_UDP) return 0;
  return dev_status_handle(payload, mac, topic);
}

int evnt_handler_cb_frames(const char* topic, const cJSON* payload) {
  const cJSON* plaintext = payload ? cJSON_GetObjectItemCaseSensitive(payload, "plaintext") : nullptr;
  const char* sub = bus_str(payload, "sub");
  if (!plaintext || !sub) {
    KIVO_LOGW("plaintext_json or sub_json is null\n");
    return -1;
  }
  // The plaintext is serialised again for the request pipeline; a failed print ends the process.
  kivo_cjson_text text(cJSON_PrintUnformatted(plaintext));
  if (!text) kivo_progress_exit("malloc failed!!!");
  KIVO_LOGI("[%s] frame for the request pipeline: %s\n", topic, kivo_mask_payload(text.get()).c_str());
  // An empty "sub" is passed on as null.
  return bus_request_queue(text.get(), *sub ? sub : nullptr, SOCKET_CONNECT_TYPE_UDS);
}

int evnt_handler_cb_jsonReq(const char* topic, const cJSON* payload) {
  const char* mac = bus_str(payload, "sub");
  // Falls back to "mac" when "sub" is missing or empty.
  if (!mac || !*mac) mac = bus_str(payload, "mac");
  const dev_type_t t = type_of(mac);
  if (t == DEV_TYPE_NONE) {
    KIVO_LOGW("dev is NULL\n");
    return -1;
  }
  if (t != DEV_TYPE_UDP && t != DEV_TYPE_WIFI) return 0;  // they take the request directly
  KIVO_LOGI("UDP devices and Wi-Fi devices need to be converted.\n");
  return dev_status_handle(payload, mac, topic);
}

int evnt_handler_cb_binStatus(const char* topic, const cJSON* payload) {
  const char* mac = bus_str(payload, "mac");
  // Only registered UDP devices have their binary status converted; every other device returns 0.
  if (type_of(mac) != DEV_TYPE_UDP) return 0;
  KIVO_LOGI("binstatus switch to jsonstatus\n");
  return dev_status_handle(payload, mac, topic);
}

int evnt_handler_cb_jsonResp(const char* topic, const cJSON*) {
  const char* last = strrchr(topic, '/');
  const std::string mac = last ? last + 1 : "";
  // The last topic segment must be 12 to 16 characters long; for example, a 12-character segment
  // passes, while an 11-character one fails.
  if (mac.size() < 12 || mac.size() > 16) {
    KIVO_LOGW("mac extra fail , length isn't between 12 and 16 , %s\n", topic);
    return -1;
  }
  if (type_of(mac.c_str()) != DEV_TYPE_UDP) return 0;
  return bincmd_res_handle(kivo_bincmd_retry_list(), mac.c_str(), 1);
}

int evnt_handler_cb_linkBroc(const char*, const cJSON* payload) {
  const cJSON* plaintext = payload ? cJSON_GetObjectItemCaseSensitive(payload, "plaintext") : nullptr;
  if (!cJSON_IsObject(plaintext)) {
    KIVO_LOGW("plaintext_json is null\n");
    return -1;
  }
  // The scene status comes from the plaintext object here, whereas scene/broadcast passes its
  // whole payload.
  return scene_touch_status_push_handle(plaintext);
}

int evnt_handler_cb_sceneBroc(const char*, const cJSON* payload) { return scene_touch_status_push_handle(payload); }

int evnt_handler_cb_envPersist(const char*, const cJSON* payload) {
  const cJSON* names = bus_arr(payload, "plaintext");
  const char* parent_mac = bus_str(payload, "mac");
  const char* child_mac = bus_str(payload, "sub");
  if (!names || !parent_mac || !child_mac) {
    KIVO_LOGW("plaintext, mac or sub is missing\n");
    return -1;
  }
  // The lock is held from the lookups through every insert.
  auto lock = product_registry_lock();
  kivo_subdev_list* parent = product_get_subdev_form_host(parent_mac);
  if (!parent) {
    KIVO_LOGW("the parent device [%s] isn't exist\n", parent_mac);
    return -1;
  }
  kivo_subdev_list* child = product_get_subsubdev_form_host(parent_mac, child_mac);
  if (!child) {
    KIVO_LOGW("Under %s, %s is not exist\n", parent_mac, child_mac);
    return -1;
  }
  // A child that already has events keeps them, and the whole list is skipped.
  if (product_subsubdev_event_count(child) > 0) {
    KIVO_LOGI("ignore [store4massage] duplicate subscriptions\n");
    return 0;
  }
  const cJSON* n = nullptr;
  cJSON_ArrayForEach(n, names) {
    // Names that are not strings are skipped.
    if (cJSON_IsString(n)) (void)product_subsubdev_event_insert(parent, child, n->valuestring, 0);
  }
  return 0;
}

int evnt_handler_cb_timeInfo(const char*, const cJSON* payload) {
  const cJSON* plaintext = payload ? cJSON_GetObjectItemCaseSensitive(payload, "plaintext") : nullptr;
  const char* t = bus_str(plaintext, "t");
  const cJSON* list = bus_arr(plaintext, "list");
  if (!t || strcmp(t, "Timedat") != 0 || !list) {
    KIVO_LOGW("timer information is not a Timedat list\n");
    return -1;
  }
  auto h = kivo_bus_hooks();
  if (!h.user_timers_restore || !h.user_timers_count) {
    KIVO_LOGW("user timer service is not available\n");
    return -1;
  }
  // Stored timers already exist, so the list is left alone and the call succeeds.
  if (h.user_timers_count() > 0) return 0;
  // Only complete entries of registered devices are handed on.
  kivo_cjson_ptr kept(cJSON_CreateArray());
  const cJSON* e = nullptr;
  cJSON_ArrayForEach(e, list) {
    const char* mac = bus_str(e, "mac");
    // An entry missing any field, or belonging to an unregistered device, is dropped without a
    // message.
    if (!mac || !bus_num(e, "timeid") || !bus_obj(e, "action") || !bus_num(e, "mday") || !bus_num(e, "hour") ||
        !bus_num(e, "min") || !bus_num(e, "enable") || type_of(mac) == DEV_TYPE_NONE)
      continue;
    // A deep copy, because the source list belongs to the payload.
    cJSON_AddItemToArray(kept.get(), cJSON_Duplicate(e, 1));
  }
  return h.user_timers_restore(kept.get());
}

int evnt_handler_cb_roomSet(const char* topic, const cJSON* payload) {
  // Success returns 1, not 0.
  return env_device_room_set_handle(payload, topic) == 0 ? 1 : -1;
}

int evnt_handler_cb_soUpdate(const char*, const cJSON*) {
  (void)event_soUpdateRes_publish(200);
  return 1;
}

int evnt_handler_cb_hb(const char*, const cJSON* payload) {
  (void)event_hb_handle(payload);
  return 1;
}

int evnt_handler_cb_BindRsp(const char* topic, const cJSON* payload) {
  auto h = kivo_bus_hooks();
  if (!h.scene_bind_answer) {
    KIVO_LOGW("scene binding service is not available\n");
    return -1;
  }
  // True for a bind answer, false for an unbind answer.
  return h.scene_bind_answer(payload, strcmp(topic, "scene/bind/resp") == 0);
}

int evnt_handler_cb_mAppResore(const char*, const cJSON* payload) {
  const cJSON* plaintext = payload ? cJSON_GetObjectItemCaseSensitive(payload, "plaintext") : nullptr;
  // A missing plaintext is passed on as null.
  return bus_cloud_restore_touch(plaintext);
}

int evnt_handler_cb_mAppRequest(const char*, const cJSON*) {
  auto h = kivo_bus_hooks();
  if (!h.host_info_response) {
    KIVO_LOGW("host information service is not available\n");
    return -1;
  }
  return h.host_info_response();
}

int evnt_handler_cb_udpDevCheck(const char*, const cJSON* payload) {
  const char* mac = bus_str(payload, "sub");
  const cJSON* plaintext = payload ? cJSON_GetObjectItemCaseSensitive(payload, "plaintext") : nullptr;
  const cJSON* cols = bus_arr(plaintext, "cols");
  // The device must be registered as UDP and "cols" must be an array.
  if (!mac || !cols || type_of(mac) != DEV_TYPE_UDP) {
    KIVO_LOGW("udpdev/check needs a registered UDP device and cols\n");
    return -1;
  }
  const cJSON* c = nullptr;
  cJSON_ArrayForEach(c, cols) {
    if (!cJSON_IsString(c) || strcmp(c->valuestring, "status") != 0) continue;
    // Each "status" entry posts one event owning its own copy of the MAC, so a repeated "status"
    // posts it twice. A post that fails frees its copy.
    char* ctx = strdup(mac);
    if (!ctx) kivo_progress_exit("malloc failed!!!");
    if (kivo_event_loop_send(KIVO_BUS_EVENT_JSON_STATUS, ctx) != 0) {
      free(ctx);
      KIVO_LOGW("status check of %s could not be posted\n", mac);
    }
  }
  return 0;
}

int evnt_handler_cb_appInfo(const char*, const cJSON* payload) {
  const cJSON* plaintext = payload ? cJSON_GetObjectItemCaseSensitive(payload, "plaintext") : nullptr;
  const cJSON* backup = bus_obj(plaintext, "cloudBackup");
  if (!backup) {
    KIVO_LOGW("jcloudBackup is null \n");
  } else {
    // The cloud backup settings are applied on their own, before the restart part is looked at.
    const cJSON* sw = bus_num(backup, "cloud_backup_sw");
    const char* time = bus_str(backup, "cloud_backup_time");
    if (sw) (void)product_set_cloud_backup_sw(sw->valueint);
    if (time) (void)product_set_cloud_backup_timer(time);
  }
  const cJSON* restart = bus_obj(plaintext, "restart");
  if (!restart) {
    KIVO_LOGW("jrestart is null \n");
    return 0;
  }
  const cJSON* sw = bus_num(restart, "restart_timer_sw");
  if (sw) (void)product_set_restart_sw(sw->valueint);
  const cJSON* info = bus_obj(restart, "restart_timer_info");
  if (!info) {
    KIVO_LOGW("json_restart_timer_info is null\n");
    return 0;
  }
  const cJSON* month = bus_num(info, "restart_month");
  const cJSON* day = bus_num(info, "restart_day");
  const cJSON* hour = bus_num(info, "restart_hour");
  const cJSON* min = bus_num(info, "restart_min");
  const cJSON* interval = bus_num(info, "restart_interval");
  // The restart time is set only when all five fields are present; the switch above has already
  // been applied either way.
  if (!month || !day || !hour || !min || !interval) {
    KIVO_LOGW("restart_month or restart_day or restart_hour or restart_min or restart_interval is null\n");
    return 0;
  }
  (void)product_set_restart_time("month", month->valueint);
  (void)product_set_restart_time("day", day->valueint);
  (void)product_set_restart_time("hour", hour->valueint);
  (void)product_set_restart_time("minutes", min->valueint);
  (void)product_set_restart_interval(interval->valueint);
  // Every path past the cloud backup part returns 0, even when the restart data is missing.
  return 0;
}
