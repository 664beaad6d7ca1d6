// The home's device list and room list from the mini app, in numbered chunks
// ("devListPush", "roomListPush"), and the room list from the cloud in one
// piece ("upRoomInfo").
//
// A chunk is stored only when its index is the next one expected; any other
// chunk is answered with the expected position so the mini app resends from
// there. Handlers run on the pipeline thread with the registry lock held.
#include <cjson/cJSON.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bus/kivo_uds_publish.h"
#include "fastcon/fastcon_scene.h"
#include "model/identity/kivo_info.h"
#include "model/registry/kivo_devlist.h"
#include "model/registry/kivo_registry_store.h"
#include "protocol/control/kivo_ctrl_route.h"
#include "protocol/handlers/kivo_handle_bind.h"
#include "protocol/handlers/kivo_handle_hooks.h"
#include "protocol/handlers/kivo_handle_util.h"
#include "runtime/kivo_events.h"
#include "protocol/pipeline/kivo_pipeline.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_str_tools.h"
#include "runtime/kivo_thread.h"
#include "runtime/kivo_timer.h"

namespace {

// Room updates gathered while a changed list arrives (pipeline thread only).
kivo_cjson_ptr g_room_updates;
// Room-list transfer (pipeline thread only): elements received so far (the
// position the mini app resends from) and rooms stored (malformed elements and
// those past the list's 200 rows are received but not stored).
int g_room_count = 0;
int g_room_fill = 0;

// How one chunk is applied.
struct chunk_mode_t {
  bool pairing = false;       // "pairMod" 1: user pairing (and room setting)
  bool update = false;        // "operType" 1 with "sum" > 1
};

void post_dev_event(kivo_event_loop_t event, const char* mac) {
  void* ctx = kivo_event_mac_ctx(mac);
  if (ctx && kivo_event_loop_send(event, ctx) != 0) {
    KIVO_LOGW("event %d of %s could not be posted\n", event, mac);
    free(ctx);
  }
}

// A copy of a record for work after the registry section: its fixed fields,
// status text and devExt.
struct record_copy_t {
  kivo_subdev_snapshot_t snap;
  kivo_subdev_list_t rec() {
    kivo_subdev_list_t r = snap.rec;
    r.data = snap.data.empty() ? nullptr : snap.data.data();
    r.devExt = snap.devExt.empty() ? nullptr : snap.devExt.data();
    return r;
  }
};

std::shared_ptr<record_copy_t> copy_of(const kivo_subdev_list_t* e) {
  auto c = std::make_shared<record_copy_t>();
  product_subdev_copy_plain(e, &c->snap.rec);
  if (e->data) c->snap.data = e->data;
  if (e->devExt) c->snap.devExt = e->devExt;
  return c;
}

// A registered UDP device moved to another room: the bus room change and the
// device itself are told.
void tell_room_change(const kivo_subdev_list_t* e, uint32_t room) {
  if (!e || e->f_register != SERVER_REGISTERED || e->dev_type != DEV_TYPE_UDP || e->roomId == room) return;
  auto c = copy_of(e);
  kivo_after_section([c, room] {
    kivo_subdev_list_t r = c->rec();
    kivo_cjson_ptr change(cJSON_CreateObject());
    cJSON_AddStringToObject(change.get(), "subMac", r.mac);
    cJSON_AddNumberToObject(change.get(), "roomid", room);
    (void)kivo_hook_room_change(change.get());
    (void)kivo_udpdev_set_roomId(&r, room);
  });
}

// Types announced and added from a list; null when the entry is skipped.
kivo_subdev_list_t* add_entry(kivo_subdev_list_t* rec, const chunk_mode_t& mode) {
  if (rec->dev_type != DEV_TYPE_CAN && rec->dev_type != DEV_TYPE_485) {
    (void)product_subdev_type_adapter(rec);
    if (rec->dev_type == DEV_TYPE_NONE) {
      KIVO_LOGW("device type adapter failed,mac :%s ,type:%d\n", rec->mac, rec->dev_type);
      return nullptr;
    }
  }
  if (rec->dev_type == DEV_TYPE_OPGATEWAY || rec->dev_type == DEV_TYPE_OPDEV) {
    auto c = copy_of(rec);
    kivo_after_section([c] {
      kivo_subdev_list_t r = c->rec();
      (void)event_opDevices_info_publish(nullptr, &r, r.dev_type, 1);
    });
  }
  if (mode.update && g_room_updates) {
    cJSON* u = cJSON_CreateObject();
    cJSON_AddStringToObject(u, "mac", rec->mac);
    cJSON_AddNumberToObject(u, "roomId", rec->roomId);
    cJSON_AddStringToObject(u, "name", rec->name);
    cJSON_AddItemToArray(g_room_updates.get(), u);
  }
  return product_add_subdev_to_host(rec);
}

// One entry of a device-list chunk.
void apply_entry(const cJSON* item, const chunk_mode_t& mode) {
  kivo_subdev_list_t rec{};
  rec.dev_socket.fd = -1;
  rec.macId = -1;
  if (product_subdev_from_json(item, &rec) != 0) return;
  kivo_malloc_ptr<char> ext(rec.devExt);  // released unless the registry takes it
  const bool is_virtual = strchr(rec.mid, '_') != nullptr;
  if (mode.pairing) {
    const uint32_t sid = roomId_to_sId_locked(rec.roomId);
    if (sid != 0xFFFFFFFFu) rec.roomId = sid;
    else KIVO_LOGW("'%s' room %u is not in the room list, kept as given\n", rec.mac, rec.roomId);
  }
  kivo_subdev_list_t* known = product_get_subdev_form_host(rec.mac);
  if (known) {
    tell_room_change(known, rec.roomId);
    rec.dev_type = known->dev_type;
    rec.online = known->online;
  }
  const dev_type_t t = rec.dev_type;
  if (t != DEV_TYPE_CAN && t != DEV_TYPE_485 && t != DEV_TYPE_PWRGATEWAY && t != DEV_TYPE_CENTCTRL &&
      t != DEV_TYPE_MJGATEWAY)
    rec.online = 1;
  rec.hb_ticks = t == DEV_TYPE_CENTCTRL ? static_cast<unsigned long>(-1) : static_cast<unsigned long>(kivo_get_ticks());
  rec.f_register = SERVER_REGISTERED;
  if (is_virtual) {
    auto c = copy_of(&rec);
    kivo_after_section([c] {
      kivo_subdev_list_t r = c->rec();
      (void)event_virtual_devinfo_publish(&r);
    });
    return;
  }
  rec.devExt = ext.release();
  kivo_subdev_list_t* e = add_entry(&rec, mode);
  ext.reset(rec.devExt);  // what the registry did not take
  rec.devExt = nullptr;
  if (!e) return;
  e->online = rec.online;  // an entry updated in place keeps its own otherwise
  e->f_register = SERVER_REGISTERED;
  if (mode.update) post_dev_event(KIVO_EVENT_DEVINFO, e->mac);
  // Publications and the device's own room command after the section.
  auto c = copy_of(e);
  const bool update = mode.update, pairing = mode.pairing;
  kivo_after_section([c, update, pairing] {
    kivo_subdev_list_t r = c->rec();
    if (!update) (void)event_sub_devinfo_publish(&r, 1);
    if (pairing && r.dev_type == DEV_TYPE_FASTCON) (void)new_online_device_list(r.mac);
    if (pairing && (r.dev_type == DEV_TYPE_UDP || r.dev_type == DEV_TYPE_FASTCON)) {
      (void)event_room_set_delay_publish(r.mac, 0);
      (void)kivo_udpdev_set_roomId(&r, r.roomId);
    }
  });
}

// A whole number member in 0..INT_MAX (false otherwise).
bool index_member(const cJSON* root, const char* name, int* out) {
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(root, name);
  if (!cJSON_IsNumber(v) || !std::isfinite(v->valuedouble) || v->valuedouble < 0 || v->valuedouble > 2147483647.0)
    return false;
  *out = static_cast<int>(v->valuedouble);
  return true;
}

int answer_devlist(request_data_t* data, int index, int num) {
  kivo_host_info_t* h = product_get_host_list();
  kivo_cjson_ptr reply(cJSON_CreateObject());
  if (h->miniprocurCnt < h->miniproCnt) {
    cJSON_AddStringToObject(reply.get(), "t", "devListPushRes");
    cJSON_AddNumberToObject(reply.get(), "i", index);
    cJSON_AddNumberToObject(reply.get(), "num", num);
    cJSON_AddNumberToObject(reply.get(), "sum", h->miniproCnt);
    return kivo_handle_reply(data, reply.get(), AES_KEY_TYPE_RANDOM);
  }
  post_dev_event(KIVO_EVENT_SYNC_DONE, "miniApp");
  cJSON_AddStringToObject(reply.get(), "t", "syncDone");
  cJSON_AddStringToObject(reply.get(), "mac", product_get_mac_str().c_str());
  cJSON_AddNumberToObject(reply.get(), "sum", h->miniprocurCnt);
  if (g_room_updates) {
    std::shared_ptr<cJSON> updates(g_room_updates.release(), cJSON_Delete);
    kivo_after_section([updates] { (void)event_update_roomId_publish(updates.get()); });
  }
  return kivo_handle_reply(data, reply.get(), AES_KEY_TYPE_RANDOM);
}

// Clears the room list up to its first empty entry.
void rooms_clear(kivo_host_info_t* h) {
  for (int i = 0; i < KIVO_ROOM_MAX && h->roomlist[i].name[0] != '\0'; i++) h->roomlist[i] = dev_roomlist_t{};
}

// The room list as [{"id","sId","name"},…] text (up to the first empty entry).
std::string rooms_text(const kivo_host_info_t* h) {
  kivo_cjson_ptr arr(cJSON_CreateArray());
  for (int i = 0; i < KIVO_ROOM_MAX && h->roomlist[i].name[0] != '\0'; i++) {
    cJSON* r = cJSON_CreateObject();
    cJSON_AddNumberToObject(r, "id", h->roomlist[i].id);
    cJSON_AddNumberToObject(r, "sId", h->roomlist[i].sId);
    cJSON_AddStringToObject(r, "name", h->roomlist[i].name);
    cJSON_AddItemToArray(arr.get(), r);
  }
  kivo_cjson_text t(cJSON_PrintUnformatted(arr.get()));
  return t ? t.get() : "[]";
}

// Hands a malloc'd copy of `text` to the event loop as `event`.
void post_text_event(kivo_event_loop_t event, const std::string& text) {
  char* copy = strdup(text.c_str());
  if (!copy) kivo_progress_exit("malloc failed!!!");
  if (kivo_event_loop_send(event, copy) != 0) {
    KIVO_LOGW("event %d could not be posted\n", event);
    free(copy);
  }
}

// One room element {"sId": number,"name": string} into `slot`; false when malformed.
bool room_from(const cJSON* item, dev_roomlist_t* slot, bool with_id) {
  const cJSON* sid = cJSON_GetObjectItemCaseSensitive(item, "sId");
  const cJSON* name = cJSON_GetObjectItemCaseSensitive(item, "name");
  const cJSON* id = cJSON_GetObjectItemCaseSensitive(item, "id");
  if (!cJSON_IsNumber(sid) || !cJSON_IsString(name) || name->valuestring[0] == '\0' ||
      (with_id && !cJSON_IsNumber(id)) || sid->valuedouble < 0 || sid->valuedouble > 4294967295.0 ||
      (with_id && (id->valuedouble < 0 || id->valuedouble > 4294967295.0)))
    return false;
  dev_roomlist_t r{};
  r.id = with_id ? static_cast<uint32_t>(id->valuedouble) : 0;
  r.sId = static_cast<uint32_t>(sid->valuedouble);
  kivo_strlcpy_utf8(r.name, name->valuestring, sizeof r.name);
  *slot = r;
  return true;
}

}  // namespace

int request_handle_devListPush(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev) {
  if (!root || !data || !dev) return -1;
  if (dev->dev_type != DEV_TYPE_MINIPRO) {
    KIVO_LOGW("dev_type is err, -> %d\n", dev->dev_type);
    return -1;
  }
  const cJSON* list = cJSON_GetObjectItemCaseSensitive(root, "devList");
  int index = 0;
  if (!cJSON_IsArray(list) || !index_member(root, "i", &index)) {
    KIVO_LOGW("jdevList or ji is NULL!\n");
    return -1;
  }
  // The registry section: what the entries need sent or published follows it.
  kivo_dev_section registry(nullptr);
  kivo_host_info_t* h = product_get_host_list();
  const int num = cJSON_GetArraySize(list);
  if (static_cast<uint32_t>(index) != h->miniprocurCnt) {
    KIVO_LOGW("i value[%d] is unequal to host_info->miniprocurCnt[%d] !\n", index, h->miniprocurCnt);
    return answer_devlist(data, index, num);
  }
  chunk_mode_t mode;
  int v = 0, sum = 0;
  mode.pairing = kivo_field_int(root, "pairMod", &v) && v == 1;
  mode.update = kivo_field_int(root, "operType", &v) && v == 1 && kivo_field_int(root, "sum", &sum) && sum > 1;
  if (mode.update && index == 0) g_room_updates.reset(cJSON_CreateArray());
  h->miniprocurCnt += static_cast<uint32_t>(num);
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, list) apply_entry(item, mode);
  return answer_devlist(data, index, num);
}

int request_handle_roomListPush(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev) {
  if (!root || !data || !dev || dev->dev_type != DEV_TYPE_MINIPRO) return -1;
  const cJSON* t = cJSON_GetObjectItemCaseSensitive(root, "t");
  const cJSON* ji = cJSON_GetObjectItemCaseSensitive(root, "i");
  const cJSON* jsum = cJSON_GetObjectItemCaseSensitive(root, "sum");
  const cJSON* rooms = cJSON_GetObjectItemCaseSensitive(root, "roomList");
  if (!t || !ji || !jsum || !rooms) {
    KIVO_LOGW("data error!\n");
    return -1;
  }
  if (!cJSON_IsString(t) || strcmp(t->valuestring, "roomListPush") != 0) {
    KIVO_LOGW("this package isn't roomListPush!\n");
    return -1;
  }
  int index = 0, sum = 0;
  if (!index_member(root, "i", &index) || !index_member(root, "sum", &sum) || !cJSON_IsArray(rooms)) {
    KIVO_LOGW("type illegal!\n");
    return -1;
  }
  if (index >= sum) {
    KIVO_LOGW("i:%d bigger than sum:%d!\n", index, sum);
    return -1;
  }
  auto registry = product_registry_lock();
  kivo_host_info_t* h = product_get_host_list();
  if (index == 0) {
    g_room_count = 0;
    g_room_fill = 0;
    rooms_clear(h);
  }
  int num;
  if (index == g_room_count) {
    num = cJSON_GetArraySize(rooms);
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, rooms) {
      if (g_room_fill >= KIVO_ROOM_MAX) break;
      if (room_from(item, &h->roomlist[g_room_fill], false)) g_room_fill++;
      else KIVO_LOGW("room without a numeric sId or a name skipped\n");
    }
    g_room_count += num;
  } else {
    num = g_room_count - index;
  }
  kivo_cjson_ptr reply(cJSON_CreateObject());
  if (g_room_count < sum) {
    cJSON_AddStringToObject(reply.get(), "t", "roomListPushRes");
    cJSON_AddNumberToObject(reply.get(), "i", index);
    cJSON_AddNumberToObject(reply.get(), "num", num);
    cJSON_AddNumberToObject(reply.get(), "sum", sum);
    return kivo_handle_reply(data, reply.get(), AES_KEY_TYPE_RANDOM);
  }
  cJSON_AddStringToObject(reply.get(), "t", "syncRoomListDone");
  cJSON_AddNumberToObject(reply.get(), "sum", sum);
  cJSON_AddStringToObject(reply.get(), "mac", product_get_mac_str().c_str());
  post_text_event(KIVO_EVENT_ROOM_LIST, rooms_text(h));
  g_room_count = 0;
  g_room_fill = 0;
  kivo_registry_changed();
  return kivo_handle_reply(data, reply.get(), AES_KEY_TYPE_RANDOM);
}

int request_handle_upRoomInfo(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev) {
  if (!root || !data || !dev) return -1;
  const cJSON* rooms = cJSON_GetObjectItemCaseSensitive(root, "roomList");
  if (!cJSON_IsArray(rooms)) {
    KIVO_LOGW("json_roomlist is null\n");
    return -1;
  }
  const int size = cJSON_GetArraySize(rooms);
  if (size <= 0) {
    KIVO_LOGW("roomlist_size less than 0\n");
    return -1;
  }
  auto registry = product_registry_lock();
  kivo_host_info_t* h = product_get_host_list();
  rooms_clear(h);
  int stored = 0;
  bool has_default = false;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, rooms) {
    if (stored >= KIVO_ROOM_MAX) break;
    if (!room_from(item, &h->roomlist[stored], true)) {
      KIVO_LOGW("json_id or json_sid or json_name  is NULL\n");
      continue;
    }
    if (h->roomlist[stored].id == 0 && h->roomlist[stored].sId == 0) has_default = true;
    stored++;
  }
  if (!has_default && stored < KIVO_ROOM_MAX) {
    dev_roomlist_t& d = h->roomlist[stored];
    d = dev_roomlist_t{};
    snprintf(d.name, sizeof d.name, "%s", "全屋");
  }
  kivo_cjson_text text(cJSON_PrintUnformatted(rooms));
  KIVO_LOGI("upRoomInfo:%s\n", text ? text.get() : "");
  if (text) post_text_event(KIVO_EVENT_HTTP_ROOM_INFO, text.get());
  kivo_registry_changed();
  return 0;
}
