// Control commands addressed to the host itself: group control of a room's
// devices, the scheduled restart and the cloud backup and restore settings.
// The control router hands them here through its host-command hook.
#include "protocol/monitor/kivo_host_cmd.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bus/kivo_uds_publish.h"
#include "fastcon/kivo_fastcon.h"
#include "model/identity/kivo_info.h"
#include "model/registry/kivo_devlist.h"
#include "protocol/control/kivo_ctrl_route.h"
#include "protocol/monitor/kivo_net_monitor.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_secret_log.h"
#include "runtime/kivo_str_tools.h"
#include "update/kivo_restore_record.h"

namespace {

// Position of `name` in the opt array, or -1.
int index_of(const cJSON* opt, const char* name) {
  // Linear search; non-string items are skipped and the first match wins when a name repeats.
  for (int i = 0; i < cJSON_GetArraySize(opt); ++i) {
    const cJSON* o = cJSON_GetArrayItem(opt, i);
    if (cJSON_IsString(o) && strcmp(o->valuestring, name) == 0) return i;
  }
  return -1;
}

// Integer value of p[i]: a number, or a decimal text. False when neither.
bool int_at(const cJSON* p, int i, long* out) {
  // A negative index yields false, so callers pass index_of's result straight in and a missing
  // option is simply skipped.
  const cJSON* v = i >= 0 ? cJSON_GetArrayItem(p, i) : nullptr;
  if (cJSON_IsNumber(v)) {
    *out = static_cast<long>(v->valuedouble);
    return true;
  }
  if (!cJSON_IsString(v) || !*v->valuestring) return false;
  char* end = nullptr;
  *out = strtol(v->valuestring, &end, 10);
  // The whole text must parse: "42" gives true, "42a" and "" give false; on "42a" *out is still
  // written with 42.
  return *end == '\0';
}

// The first registry entry of other makers' gateways gets the command.
void forward_to_opgateway(const cJSON* opt, const cJSON* p) {
  std::string mac, mid;
  // Only MAC and mid are copied inside the walk; the command is built and routed after it.
  product_subdev_for_each([&](kivo_subdev_list* e) {
    if (e->dev_type != DEV_TYPE_OPGATEWAY) return true;
    mac = e->mac;
    mid = e->mid;
    return false;
  });
  if (mac.empty()) {
    KIVO_LOGW("opGateway not found!\n");
    return;
  }
  kivo_cjson_ptr cmd(cJSON_CreateObject());
  cJSON_AddStringToObject(cmd.get(), "t", "cmd");
  // Deep copies, because cmd frees its items while the originals stay owned by the caller's parsed
  // root.
  cJSON_AddItemToObject(cmd.get(), "opt", cJSON_Duplicate(opt, 1));
  cJSON_AddItemToObject(cmd.get(), "p", cJSON_Duplicate(p, 1));
  cJSON_AddStringToObject(cmd.get(), "sub", mac.c_str());
  cJSON_AddStringToObject(cmd.get(), "mid", mid.c_str());
  kivo_cjson_text text(cJSON_PrintUnformatted(cmd.get()));
  if (text) (void)kivo_ctrl_route_mac(mac.c_str(), text.get());
}

void publish_settings() {
  (void)update_host_mqtt_status(product_get_restore_download(), 0);
  (void)publish_cbackup_restart_event();
}

}  // namespace

int cmd_group_ctrl_handle(const char* cmd, const cJSON* opt, const cJSON* p) {
  const int room_i = index_of(opt, "RoomID"), type_i = index_of(opt, "DevType"), pow_i = index_of(opt, "Pow");
  KIVO_LOGI("roomid_index:%d,pow_index:%d,groupid_index:%d\n", room_i, pow_i, type_i);
  if (room_i < 0 || type_i < 0) {
    KIVO_LOGW("The opt array doesn't have roomid and devtype fields. \n");
    return -1;
  }
  const cJSON* room = cJSON_GetArrayItem(p, room_i);
  const cJSON* type = cJSON_GetArrayItem(p, type_i);
  if (!cJSON_IsString(room) || !cJSON_IsNumber(type)) {
    KIVO_LOGW("The roomid  type isn't string or the devtype  type isn't number. \n");
    return -1;
  }
  char* end = nullptr;
  const long room_id = strtol(room->valuestring, &end, 10);
  // The room text must parse completely and be non-negative, otherwise sId becomes 0xFFFFFFFF, the
  // not-found value the lookup's result is checked against.
  uint32_t sId = *end == '\0' && room_id >= 0 ? roomId_to_sId(static_cast<uint32_t>(room_id)) : 0xFFFFFFFFu;
  // Room "0" is accepted as sId 0 even when the lookup finds no such room.
  if (sId == 0xFFFFFFFFu && *end == '\0' && room_id == 0) sId = 0;  // the whole home
  if (sId == 0xFFFFFFFFu) {
    KIVO_LOGW("room %s is not in the room list, group control refused\n", room->valuestring);
    return -1;
  }
  const int dev_type = type->valueint;
  (void)publish_groupCtrl_event(cmd);
  // Device type 8 is additionally forwarded whole to the first other-maker gateway; the broadcasts
  // below still run.
  if (dev_type == 8) forward_to_opgateway(opt, p);
  long v = 0;
  if (pow_i >= 0 && int_at(p, pow_i, &v)) {
    // Bits 16-23 take the low byte of sId, bits 8-15 the low byte of dev_type, plus 1 on / 2 off,
    // or for type 7 100 on / 0 off. Example: sId 2, type 3, Pow 1 gives 0x020300 + 1 = 0x020301.
    uint32_t id = ((sId << 16) & 0xFF0000u) | ((static_cast<uint32_t>(dev_type) << 8) & 0xFFFFu);
    id += dev_type == 7 ? (v ? 100 : 0) : (v ? 1 : 2);
    KIVO_LOGI("sceneid broadcast:0x%x\n", id);
    (void)kivo_fastcon_scene_broadcast(id);
    (void)fastcon_device_all_ctrl(sId, static_cast<int>(v), dev_type, 0, 0, 0);
  }
  // CurPercent, Lum and ColorTemp each get their own call when present and parseable.
  if (int_at(p, index_of(opt, "CurPercent"), &v)) (void)fastcon_device_all_ctrl(sId, 2, dev_type, 0, 0, static_cast<int>(v));
  if (int_at(p, index_of(opt, "Lum"), &v)) (void)fastcon_device_all_ctrl(sId, 2, dev_type, static_cast<int>(v), 0, 0);
  if (int_at(p, index_of(opt, "ColorTemp"), &v)) (void)fastcon_device_all_ctrl(sId, 3, dev_type, 0, static_cast<int>(v), 0);
  return 0;
}

int cmd_restart_handle(const cJSON* opt, const cJSON* p) {
  const int sw_i = index_of(opt, "restart_timer_sw"), time_i = index_of(opt, "restart_timer_time"),
            interval_i = index_of(opt, "restart_interval");
  KIVO_LOGI("timerSW:%d,time:%d,interval:%d\n", sw_i, time_i, interval_i);
  // Nothing happens, not even the settings report, unless the switch is present or both time and
  // interval are.
  if (sw_i < 0 && (time_i < 0 || interval_i < 0)) return 0;
  long sw = 0;
  if (sw_i >= 0 && int_at(p, sw_i, &sw)) (void)product_set_restart_sw(static_cast<int32_t>(sw));
  const cJSON* when = time_i >= 0 ? cJSON_GetArrayItem(p, time_i) : nullptr;
  long interval = 0;
  // The time is applied only when the stored switch, possibly just updated, is 1, the time is a
  // string and the interval parses.
  if (product_get_restart_sw() == 1 && cJSON_IsString(when) && int_at(p, interval_i, &interval)) {
    int month = -1, day = -1, hour = -1, minute = -1;
    extract_time_info(when->valuestring, &month, &day, &hour, &minute);
    // Fields extract_time_info leaves at -1 fail this check, so unparseable text keeps the
    // previous settings, interval included.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 || minute > 59) {
      KIVO_LOGW("restart time '%s' is not valid, previous settings kept\n", when->valuestring);
    } else {
      (void)product_set_restart_interval(static_cast<int32_t>(interval));
      (void)product_set_restart_time("month", month);
      (void)product_set_restart_time("day", day);
      (void)product_set_restart_time("hour", hour);
      (void)product_set_restart_time("minutes", minute);
      KIVO_LOGI("host restart time is %d-%d-%d-%d\n", month, day, hour, minute);
    }
  }
  // Reported on every call past the early return, even when nothing was stored.
  publish_settings();
  KIVO_LOGI("host restart function ---> %d\n", product_get_restart_sw());
  return 0;
}

int cmd_web_backup_restore_handle(const cJSON* opt, const cJSON* p) {
  if (!cJSON_IsArray(opt) || !cJSON_IsArray(p)) {
    KIVO_LOGW("j_opt or j_p is NULL,or type is't jsonArray\n");
    return -1;
  }
  long v = 0;
  if (int_at(p, index_of(opt, "cloud_backup_sw"), &v)) {
    (void)product_set_cloud_backup_sw(static_cast<int32_t>(v));
    publish_settings();
  }
  // The restore id and touch flag are stored before the webRestore key event is published and the
  // download flag is set.
  if (int_at(p, index_of(opt, "restore_id"), &v)) {
    set_restore_file_id(v);
    set_restore_touch_flag(2);
    (void)event_type_1_publish("/key", "key", "webRestore", 0, nullptr);
    (void)update_host_mqtt_status(1, 1);
    (void)product_set_restore_download(1);
  }
  return 0;
}

int host_cloud_cmd_handle(const char* cmd) {
  if (!cmd) {
    KIVO_LOGW("cmd is NULL\n");
    return -1;
  }
  kivo_cjson_ptr root(cJSON_Parse(cmd));
  if (!root) {
    // The payload is logged only in masked form.
    KIVO_LOGW("cmd parse failed:cmd:%s\n", kivo_mask_payload(cmd).c_str());
    return -1;
  }
  const cJSON* sub = cJSON_GetObjectItemCaseSensitive(root.get(), "sub");
  const cJSON* opt = cJSON_GetObjectItemCaseSensitive(root.get(), "opt");
  const cJSON* p = cJSON_GetObjectItemCaseSensitive(root.get(), "p");
  if (!sub || !opt || !p) {
    KIVO_LOGW("jcmd_sub or jcmd_opt or jcmd_p is null\n");
    return -1;
  }
  if (!cJSON_IsArray(opt) || !cJSON_IsArray(p)) {
    KIVO_LOGW("jcmd_opt or jcmd_p isn't array type \n");
    return -1;
  }
  // sub must be a string naming this host by one of its two MAC strings.
  if (!cJSON_IsString(sub) ||
      (product_get_mac_str() != sub->valuestring && product_get_host_mac_str() != sub->valuestring)) {
    KIVO_LOGW("the target is not this host\n");
    return -1;
  }
  const int opt_size = cJSON_GetArraySize(opt), p_size = cJSON_GetArraySize(p);
  // opt and p pair up by position, so they must have the same nonzero length.
  if (opt_size == 0 || opt_size != p_size) {
    KIVO_LOGW("opt size or p size is invalid\n");
    return -1;
  }
  KIVO_LOGI("opt_size : %d , p_size : %d\n", opt_size, p_size);
  int ret = 0;
  // The three groups are checked independently, so one command can run several handlers; results
  // are ORed and every handler runs even after one fails. Example: opt ["Pow","restart_timer_sw"]
  // without RoomID fails group control, yet the restart switch is still stored and the result is
  // -1.
  if (index_of(opt, "RoomID") >= 0 || index_of(opt, "Pow") >= 0 || index_of(opt, "DevType") >= 0)
    ret |= cmd_group_ctrl_handle(cmd, opt, p);
  if (index_of(opt, "restart_timer_sw") >= 0 || index_of(opt, "restart_timer_time") >= 0 ||
      index_of(opt, "restart_interval") >= 0)
    ret |= cmd_restart_handle(opt, p);
  if (index_of(opt, "cloud_backup_sw") >= 0 || index_of(opt, "restore_id") >= 0)
    ret |= cmd_web_backup_restore_handle(opt, p);
  return ret == 0 ? 0 : -1;
}
