// Bus handlers of host commands and lists: the columns form (key presses,
// parameters, connection notices, host state, checks, tokens), the online
// and offline lists of the field-bus services, the fastcon pairing result and
// the web front end's room list and requests.
#include <atomic>
#include <cstring>
#include <string>

#include "ble/kivo_bt_data.h"
#include "ble/kivo_combo.h"
#include "bus/handlers/kivo_uds_handle.h"
#include "bus/handlers/kivo_uds_handlers.h"
#include "bus/handlers/kivo_uds_handlers_internal.h"
#include "bus/kivo_bus_state.h"
#include "bus/kivo_uds_publish.h"
#include "model/identity/kivo_info.h"
#include "model/registry/kivo_devlist.h"
#include "model/registry/kivo_host_reset.h"
#include "model/registry/kivo_linkinglist.h"
#include "mqtt/kivo_mqtt_cloud.h"
#include "protocol/handlers/kivo_handle_bind.h"
#include "protocol/handlers/kivo_handle_status.h"
#include "protocol/miniapp/kivo_miniapp_push.h"
#include "protocol/monitor/kivo_dev_check.h"
#include "runtime/kivo_event_loop.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_thread.h"
#include "update/kivo_host_run_info.h"
#include "update/kivo_restore_record.h"
#include "update/kivo_backup.h"
#include "update/kivo_ota.h"
#include "wifi/kivo_wifi_manager.h"

namespace {

// Only logs the missing feature; each caller below still publishes its own failure result.
void not_available(const char* what) { KIVO_LOGW("%s is not available in this build\n", what); }

// ---- "key" values -------------------------------------------------------------

void key_matching() {
  // Match status 0, 3 or 4 moves to 3 with Wi-Fi left alone; any other status moves to 2 and Wi-Fi
  // is switched off first.
  const uint8_t s = product_get_match_status();
  if (s != 0 && s != 3 && s != 4) {
    product_set_match_status(2);
    (void)kivo_wifi_off();
  } else {
    product_set_match_status(3);
  }
  // Both branches then start Bluetooth advertising and (re)start the pairing time-out, so a
  // repeated key press restarts the timer rather than adding one.
  kivo_bt_status_set(BT_TOADV);
  matching_timeout_timer_create();
}

// The steps run in order: the Bluetooth key store reset is requested, the host is marked inactive,
// a status upload with state 2 is posted, the cloud link is dropped, and the host reset runs with
// its pre and post hooks.
void key_reset() {
  kivo_bt_keystore_reset_request();
  product_set_active_status(0);
  bus_host_status_upload(2);
  cloud_mqtt_disconnect();
  kivo_host_reset(host_delete_preHanle, host_delete_postHanle, 1, "reset");
}

// A backup or restore this build cannot run: the pairing stays as it was
// and the outcome is announced as a failure, as a failed run would.
void key_backup() {
  KIVO_LOGI("ready to backup\n");
  if (!kivo_backup_available()) {
    not_available("backup");
    (void)event_host_publish("backup", "fail", -1);
    return;
  }
  // The pairing is suspended before the non-blocking backup starts.
  match_change_by_backup_restore(1);
  kivo_backup_nblocking(2);
}

void key_web_restore() {
  KIVO_LOGI("ready to webrestore\n");
  if (kivo_backup_available()) {
    (void)kivo_sd_restore_nblocking(2, 1);
    match_change_by_backup_restore(1);
    return;
  }
  not_available("web restore");
  (void)event_host_publish("restore", "fail", -1);
  // Touch flag 1 and touch flag 2 each send one failure notice; any other flag sends nothing
  // beyond the "restore fail" event above.
  const int touch = get_restore_touch_flag();
  if (touch == 1) {
    // The mini app that asked hears the failure with its file id.
    (void)cloud_backup_result(500, std::to_string(get_restore_file_id()).c_str());
  } else if (touch == 2) {
    // The cloud reads the restore-download state in the host status.
    (void)product_set_restore_download(3);
    bus_host_status_upload();
  }
}

// ---- columns ------------------------------------------------------------------

typedef void (*column_fn)(const cJSON* value);

// The value is looked up in kKeys and the first entry with an equal string runs; an unknown string
// is only logged.
void col_key(const cJSON* v) {
  if (!cJSON_IsString(v)) {
    KIVO_LOGW("key value is not a string\n");
    return;
  }
  static const struct {
    const char* value;
    void (*fn)();
  } kKeys[] = {{"matching", key_matching}, {"reset", key_reset}, {"backup", key_backup}, {"webRestore", key_web_restore}};
  for (const auto& k : kKeys)
    if (strcmp(v->valuestring, k.value) == 0) return k.fn();
  KIVO_LOGI("key value %s ignored\n", v->valuestring);
}

// Clamps to the int range before valueint is used, e.g. 3e9 gives 2147483647 and -3e9 gives
// INT_MIN; values in range return valueint unchanged.
int int_of(const cJSON* v) { return v->valuedouble >= 2147483647.0 ? 2147483647 : v->valuedouble <= -2147483648.0 ? -2147483647 - 1 : v->valueint; }

// Every value other than 1 counts as inactive, e.g. 5 stores 0.
void col_active(const cJSON* v) {
  (void)product_set_active_status(int_of(v) == 1 ? 1 : 0);
  bus_host_status_upload();
}

// The cloud link flag of the host status; the Internet reachability flag
// belongs to the network monitor, which restarts DHCP when it reads 0.
void col_connect(const cJSON* v) {
  // Values other than 0 and 1 change nothing; on 1 the connect upload is posted even if
  // set_host_net then runs, and a failed post is only logged.
  if (int_of(v) == 1) {
    if (kivo_event_loop_send(KIVO_BUS_EVENT_CONNECT_UPLOAD, nullptr) != 0) KIVO_LOGW("connect upload post failed\n");
    set_host_net(1);
  } else if (int_of(v) == 0) {
    set_host_net(0);
  }
}

void col_scenelock(const cJSON* v) {
  // The scene lock is dropped, with no status upload, unless the standby flag is at least 2.
  if (kivo_get_standby_flag() < 2) return;
  kivo_bus_scene_lock_set(int_of(v));
  bus_host_status_upload();
}

// Value 2 is ignored and the flag only rises: flag 0 with value 1 gives 1; flag 1 with value 3
// gives 3; flag 3 with value 1 stays 3; flag 0 with value 3 stays 0, as neither branch matches.
void col_standby(const cJSON* v) {
  const int value = int_of(v);
  if (value == 2) return;
  const int flag = kivo_get_standby_flag();
  if (flag < 1 && value == 1)
    kivo_set_standby_flag(1);
  else if (flag > 0 && flag < value)
    kivo_set_standby_flag(value);
}

// True while a version query thread is running; cleared by that thread after its answer, or by
// col_type when the thread cannot start.
std::atomic<bool> g_version_query_running{false};

void* version_query_main(void*) {
  // An empty version string is published as "fail".
  const std::string ver = kivo_ota_version_check();
  (void)event_type_1_publish("/checkRes", "updateHid", ver.empty() ? "fail" : ver.c_str(), 0, nullptr);
  g_version_query_running.store(false);
  return nullptr;
}

// The version service may take several attempts: the query runs on its own
// thread so the bus keeps flowing. A request while one runs is answered by
// the running one.
void col_type(const cJSON* v) {
  if (!cJSON_IsString(v) || strcmp(v->valuestring, "updateHid") != 0) return;
  bool idle = false;
  // Only one caller can switch the flag from false to true, so at most one query thread runs at a
  // time.
  if (!g_version_query_running.compare_exchange_strong(idle, true)) {
    KIVO_LOGI("a version query is running, its answer serves this request\n");
    return;
  }
  pthread_t tid;
  if (kivo_pthread_create_detach(&tid, nullptr, version_query_main, nullptr, "ota_version") != 0) {
    g_version_query_running.store(false);
    (void)event_type_1_publish("/checkRes", "updateHid", "fail", 0, nullptr);
  }
}

void col_bind_result(const cJSON* v) {
  kivo_bus_bind_result_set(int_of(v));
  bus_host_status_upload();
}

void col_op_token(const cJSON* v) {
  // The value of any JSON type is stored as its unformatted JSON text, or as an empty string when
  // printing fails.
  kivo_cjson_text t(cJSON_PrintUnformatted(v));
  kivo_bus_op_tokens_set(t ? t.get() : "");
  bus_host_status_upload();
}

void col_nothing(const cJSON*) {}

// Column name, whether its value must be a number, and its effect.
constexpr struct {
  const char* name;
  bool number;
  column_fn fn;
} kColumns[] = {
    {"key", false, col_key},         {"active", true, col_active},          {"connect", true, col_connect},
    {"scenelock", true, col_scenelock}, {"standby", true, col_standby},    {"type", false, col_type},
    {"BindResult", true, col_bind_result}, {"opToken", false, col_op_token}, {"backup", false, col_nothing},
    {"restore", false, col_nothing},
};

}  // namespace

// "cols" and "dat" are parallel arrays of equal length, pairing the name at index i with the value
// at index i.
int env_type_1_handle(const cJSON* plaintext, const char*, const char* topic) {
  const cJSON* cols = bus_arr(plaintext, "cols");
  const cJSON* dat = bus_arr(plaintext, "dat");
  if (!cols || !dat) {
    KIVO_LOGW("cols_json or dat_json is NULL!\n");
    return -1;
  }
  const int n = cJSON_GetArraySize(cols);
  if (n != cJSON_GetArraySize(dat)) {
    KIVO_LOGW("cols_num and dat_num are not equal!\n");
    return -1;
  }
  // Columns apply in array order, so with cols ["standby","scenelock"] the standby change is
  // already in place when scenelock checks the flag; non-string and unknown names are skipped.
  for (int i = 0; i < n; ++i) {
    const cJSON* name = cJSON_GetArrayItem(cols, i);
    const cJSON* value = cJSON_GetArrayItem(dat, i);
    if (!cJSON_IsString(name)) continue;
    for (const auto& c : kColumns) {
      if (strcmp(name->valuestring, c.name) != 0) continue;
      if (c.number && !cJSON_IsNumber(value))
        KIVO_LOGW("[%s] %s value is not a number\n", topic ? topic : "", c.name);
      else
        c.fn(value);
      break;
    }
  }
  // Returns 0 even when some columns were skipped.
  return 0;
}

// Offline names are handled before online names, so a MAC in both lists ends up online.
int env_type_4_handle(const cJSON* plaintext, const char*, const char*) {
  const cJSON* offline = bus_arr(plaintext, "offlineSub");
  const cJSON* online = bus_arr(plaintext, "onlineSub");
  if (!online || !offline) {
    KIVO_LOGW("online_json or offline_json  is NULL\n");
    return -1;
  }
  const cJSON* m = nullptr;
  cJSON_ArrayForEach(m, offline) {
    if (!cJSON_IsString(m)) continue;
    KIVO_LOGI("'%s' is offline!\n", m->valuestring);
    int type = DEV_TYPE_NONE;
    {
      // The registry lock is held only while the entry is read and marked, and it is released
      // before the linking-list calls.
      auto lock = product_registry_lock();
      kivo_subdev_list* d = product_get_subdev_form_host(m->valuestring);
      if (d) {
        d->online = 0;
        type = d->dev_type;
      }
    }
    kivo_subdev_info_t info{};
    // A linking-list entry overrides the type taken from the registry, so a device missing from
    // the registry can still be taken offline.
    if (product_linkinglist_dev_get(m->valuestring, 0, 1, &info) == 0) type = info.dev_type;
    // Only CAN, 485 and MJGATEWAY devices are removed from the linking list.
    if (type == DEV_TYPE_CAN || type == DEV_TYPE_485 || type == DEV_TYPE_MJGATEWAY)
      KIVO_LOGI("%s\n", product_linkinglist_linedev_offline(m->valuestring, type) == 0 ? "delete success" : "delete failure");
  }
  cJSON_ArrayForEach(m, online) {
    if (!cJSON_IsString(m)) continue;
    KIVO_LOGI("'%s' is online!\n", m->valuestring);
    int type = DEV_TYPE_NONE;
    {
      auto lock = product_registry_lock();
      kivo_subdev_list* d = product_get_subdev_form_host(m->valuestring);
      if (d) {
        d->online = 1;
        type = d->dev_type;
      }
    }
    // Only devices found in the registry are put back into the linking list.
    if (type != DEV_TYPE_NONE) (void)product_linkinglist_linedev_online(m->valuestring, type);
  }
  bus_connect_upload_delay();
  return 0;
}

// "opt" and "p" are parallel arrays; only an entry pairing "pair" with "success" has any effect.
int env_type_5_handle(const cJSON* plaintext, const char*, const char*) {
  const cJSON* opt = bus_arr(plaintext, "opt");
  const cJSON* p = bus_arr(plaintext, "p");
  if (!opt || !p || cJSON_GetArraySize(opt) != cJSON_GetArraySize(p)) {
    KIVO_LOGW("opt or p is missing, or their lengths differ\n");
    return -1;
  }
  for (int i = 0; i < cJSON_GetArraySize(opt); ++i) {
    const cJSON* o = cJSON_GetArrayItem(opt, i);
    const cJSON* v = cJSON_GetArrayItem(p, i);
    if (!cJSON_IsString(o) || strcmp(o->valuestring, "pair") != 0 || !cJSON_IsString(v) ||
        strcmp(v->valuestring, "success") != 0)
      continue;
    const uint8_t s = product_get_match_status();
    // Pairing completes only when activation is 2 and match status is 2 or 3; once it completes
    // the status becomes 1, so a second "pair" entry in the same message is skipped.
    if (product_get_activation() != 2 || (s != 2 && s != 3)) continue;
    product_set_match_status(1);
    (void)event_host_publish("matching", "success", 0);
    (void)product_set_activation(1, 1);
    miniApp_activation_res_push(1);
    matching_timeout_timer_delete();
  }
  return 0;
}

namespace {

// The web front end's room list replaces the host's room table.
int room_list_handle(const cJSON* plaintext) {
  const char* t = bus_str(plaintext, "t");
  if (!t) {
    KIVO_LOGW("jt is null!\n");
    return -1;
  }
  if (strcmp(t, "roomList") != 0) {
    KIVO_LOGW("t isn't roomList!\n");
    return -1;
  }
  const cJSON* list = bus_arr(plaintext, "roomList");
  if (!list) {
    KIVO_LOGW("jinfolist is null \n");
    return -1;
  }
  // The lock lives until return, covering both the clearing and the refill of the room table.
  auto lock = product_registry_lock();
  dev_roomlist_t* rooms = product_get_host_list()->roomlist;
  // The refill below always writes rows from 0 with no gaps, so clearing stops at the first row
  // with an empty name.
  for (int i = 0; i < KIVO_ROOM_MAX && rooms[i].name[0]; ++i) rooms[i] = dev_roomlist_t{};
  int row = 0;
  const cJSON* e = nullptr;
  cJSON_ArrayForEach(e, list) {
    // Entries beyond KIVO_ROOM_MAX are dropped.
    if (row >= KIVO_ROOM_MAX) break;
    const cJSON* id = bus_num(e, "id");
    const cJSON* sid = bus_num(e, "sId");
    const char* name = bus_str(e, "name");
    // An invalid entry takes no row, so the next valid entry fills the same slot.
    if (!id || !sid || !name || !*name || id->valuedouble < 0 || sid->valuedouble < 0) {
      KIVO_LOGW("jid or jsId or jname is NULL \n");
      continue;
    }
    rooms[row].id = static_cast<uint32_t>(id->valuedouble);
    rooms[row].sId = static_cast<uint32_t>(sid->valuedouble);
    (void)bus_copy(rooms[row].name, sizeof rooms[row].name, name);
    KIVO_LOGI("id:%u,sId:%u,name:%s\n \n", rooms[row].id, rooms[row].sId, rooms[row].name);
    ++row;
  }
  return 0;
}

}  // namespace

// Returns -1 when plaintext is null even if backups are available; otherwise the result comes from
// kivo_cloudbackup_handle.
int bus_cloud_restore_touch(const cJSON* plaintext) {
  if (kivo_backup_available()) return plaintext ? kivo_cloudbackup_handle(plaintext) : -1;
  // No restore can run in this build: the mini app hears the failure for
  // the file it named.
  not_available("cloud backup");
  const cJSON* id = plaintext ? cJSON_GetObjectItemCaseSensitive(plaintext, "fileId") : nullptr;
  std::string file;
  // Only a non-negative number below 2^53 is turned into a file id, since every whole number there
  // is exact in a double; for any other value no file id text is set.
  if (cJSON_IsNumber(id) && id->valuedouble >= 0 && id->valuedouble < 9007199254740992.0)
    file = std::to_string(static_cast<long long>(id->valuedouble));
  (void)cloud_backup_result(500, file.c_str());
  return -1;
}

// Topics are matched by prefix, the first match wins, and an unmatched topic returns 0.
int env_type_0_handle(const cJSON* plaintext, const char*, const char* topic) {
  KIVO_LOGI("topic : %s\n\n", topic);
  if (bus_topic_is(topic, "checkDevHttp")) {
    kivo_cjson_text t(cJSON_PrintUnformatted(plaintext));
    return t ? kivo_dev_checking_handle(t.get(), nullptr) : -1;
  }
  if (bus_topic_is(topic, "syncPersistentHttp")) return kivo_syncPersistent_handle(plaintext);
  if (bus_topic_is(topic, "activationHttp")) return kivo_activation_handle(plaintext);
  if (bus_topic_is(topic, "restore/cloud/touch")) return bus_cloud_restore_touch(plaintext);
  if (bus_topic_is(topic, "host/info/request")) return hostInfo_response_publish();
  if (bus_topic_is(topic, "roomInfoHttp")) return room_list_handle(plaintext);
  return 0;
}

// ---- the envType wrappers -----------------------------------------------------------

namespace {

// Each envType handler gets the "plaintext" member and the "sub" string; both must be present or
// -1 is returned without calling the handler.
int with_plaintext(const char* topic, const cJSON* payload,
                   int (*fn)(const cJSON*, const char*, const char*)) {
  const cJSON* plaintext = payload ? cJSON_GetObjectItemCaseSensitive(payload, "plaintext") : nullptr;
  const char* sub = bus_str(payload, "sub");
  if (!plaintext || !sub) {
    KIVO_LOGW("plaintext_json or sub_json is null\n");
    return -1;
  }
  return fn(plaintext, sub, topic);
}

}  // namespace

int evnt_handler_cb_envType0(const char* topic, const cJSON* payload) {
  return with_plaintext(topic, payload, env_type_0_handle);
}
int evnt_handler_cb_envType1(const char* topic, const cJSON* payload) {
  return with_plaintext(topic, payload, env_type_1_handle);
}
int evnt_handler_cb_envType4(const char* topic, const cJSON* payload) {
  return with_plaintext(topic, payload, env_type_4_handle);
}
int evnt_handler_cb_envType5(const char* topic, const cJSON* payload) {
  return with_plaintext(topic, payload, env_type_5_handle);
}
int evnt_handler_cb_envType7(const char* topic, const cJSON* payload) {
  return with_plaintext(topic, payload, env_type_7_handle);
}
