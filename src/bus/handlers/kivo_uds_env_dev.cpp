// Bus handlers of device information: the web front end's registrations and
// deletions ("devInfoHttp", "delDevInfoHttp"), other-brand gateways and
// their devices ("opGateway/info", "opDevices/update").
//
// A device's information arrives as a positional array (infolist):
//   0 mac, 1 mid, 2 macId, 3 dev_type, 4 roomId, 5 hid, 6 ver, 7 vender,
//   8 key, 9 name, 10 extension, 11 noteName, 12 register flag.
// Every element is checked: a wrong type counts as missing, identifiers
// (MAC, model, key) that do not fit are refused, texts are cut to their field.
#include <cstdlib>
#include <cstring>
#include <string>

#include "bus/handlers/kivo_uds_handle.h"
#include "bus/handlers/kivo_uds_handlers_internal.h"
#include "bus/handlers/kivo_uds_hooks.h"
#include "bus/kivo_uds_publish.h"
#include "model/identity/kivo_info.h"
#include "model/registry/kivo_devlist.h"
#include "protocol/control/kivo_bincmd_retry.h"
#include "protocol/control/kivo_ctrl_route.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_thread.h"
#include "runtime/kivo_timer.h"

namespace {

// Given as the hid of a wired entry (CAN, 485 or MJ gateway) that reaches from_home_host with an
// empty hid; filling it in also makes the entry be published again.
constexpr const char* kWiredHid = "7390215846032+QMX27C5V1.0.bin";

// A record read from an infolist, with the texts that do not live in it.
struct dev_info_t {
  // Filled from indices 0 to 9, 11 and 12; devExt is only set later, by add_to_registry.
  kivo_subdev_list rec{};
  std::string ext;       // index 10 as text
  bool has_flag = false;  // index 12 given
};

// Null when the index is past the end, so a short infolist reads as missing elements rather than
// failing.
const cJSON* at(const cJSON* list, int i) { return cJSON_GetArrayItem(list, i); }

// A missing or non-string element fails only when `exact`; with `exact`, a text that bus_copy
// cannot fit also fails. Without `exact`, the copy's result is ignored. For example, an infolist
// of five elements has no index 8, so the key read fails and so does infolist_read.
bool text_at(const cJSON* list, int i, char* dst, size_t n, bool exact) {
  const cJSON* e = at(list, i);
  if (!cJSON_IsString(e)) return !exact;
  if (!bus_copy(dst, n, e->valuestring) && exact) {
    KIVO_LOGW("infolist[%d] is longer than %zu characters\n", i, n - 1);
    return false;
  }
  return true;
}

// On a wrong type or a value outside [lo, hi], `*out` is left untouched and the caller keeps its
// default. For example, a macId of -5 is refused and macId stays -1.
bool number_at(const cJSON* list, int i, double lo, double hi, double* out) {
  const cJSON* e = at(list, i);
  if (!cJSON_IsNumber(e) || e->valuedouble < lo || e->valuedouble > hi) return false;
  *out = e->valuedouble;
  return true;
}

// Fills `d` from `list`; false when the MAC is missing or an identifier does not fit.
bool infolist_read(const cJSON* list, dev_info_t* d, bool read_type, bool http) {
  // These defaults are set before anything is read: a missing or out-of-range macId stays -1,
  // which from_home_host takes as "needs a MAC id".
  kivo_subdev_list& r = d->rec;
  r.dev_socket.fd = -1;
  r.macId = -1;
  const cJSON* mac = at(list, 0);
  // The MAC must be a non-empty string that fits the field; without it nothing else is read.
  if (!cJSON_IsString(mac) || !*mac->valuestring || !bus_copy(r.mac, sizeof r.mac, mac->valuestring)) {
    KIVO_LOGW("infolist invalid.\n");
    return false;
  }
  if (!text_at(list, 1, r.mid, sizeof r.mid, true) || !text_at(list, 8, r.key, sizeof r.key, true)) return false;
  double v = 0;
  // The bounds keep the cast within int32_t; -1 is allowed and means "not assigned".
  if (number_at(list, 2, -1, 2147483647.0, &v)) r.macId = static_cast<int32_t>(v);
  // Read only when asked (opGateway/info does not ask), so otherwise dev_type keeps the record's
  // zero value.
  if (read_type && number_at(list, 3, 0, DEV_TYPE_MAX - 1, &v)) r.dev_type = static_cast<dev_type_t>(v);
  // The upper bound is the uint32_t maximum, so the cast cannot wrap.
  if (number_at(list, 4, 0, 4294967295.0, &v)) r.roomId = static_cast<uint32_t>(v);
  (void)text_at(list, 5, r.hid, sizeof r.hid, false);
  (void)text_at(list, 6, r.ver, sizeof r.ver, false);
  (void)text_at(list, 7, r.vender, sizeof r.vender, false);
  (void)text_at(list, 9, r.name, sizeof r.name, false);
  (void)text_at(list, 11, r.noteName, sizeof r.noteName, false);
  // A string extension is kept as it is; any other non-null value is kept as its unformatted JSON
  // text; null or absent leaves `ext` empty.
  const cJSON* ext = at(list, 10);
  if (cJSON_IsString(ext)) {
    d->ext = ext->valuestring;
  } else if (ext && !cJSON_IsNull(ext)) {
    kivo_cjson_text t(cJSON_PrintUnformatted(ext));
    if (t) d->ext = t.get();
  }
  // The register flag is taken only on the web path, and only within SERVER_UNREGISTER to
  // SERVER_RELEASE.
  if (http && number_at(list, 12, SERVER_UNREGISTER, SERVER_RELEASE, &v)) {
    r.f_register = static_cast<register_flag_t>(v);
    d->has_flag = true;
  }
  return true;
}

// Calls the plug-in hook when one is installed; otherwise only logs.
void hook_so_sub(const char* mid) {
  auto h = kivo_bus_hooks();
  if (h.so_sub_add)
    h.so_sub_add(mid);
  else
    KIVO_LOGW("plug-in service is not available (model %s)\n", mid);
}

// Publishes the registry entry `mac` through `fn` (a copy, outside the lock).
template <typename F>
void publish_entry(const char* mac, F fn) {
  // Works on a snapshot, so `fn` runs without the registry lock.
  auto snap = product_subdev_snapshot(mac);
  if (!snap) return;
  // Points devExt at the snapshot's own string, so it is valid only while `fn` runs; an empty
  // extension gives null.
  snap->rec.devExt = snap->devExt.empty() ? nullptr : snap->devExt.data();
  fn(&snap->rec);
}

// Status checks for a device with no cached status, and its plug-in.
void after_register(const kivo_subdev_list& r, bool has_data) {
  // A CAN device asks for plug-in "60" instead of its own model.
  hook_so_sub(r.dev_type == DEV_TYPE_CAN ? "60" : r.mid);
  // A device that already has cached status gets no checks. Otherwise it always gets an online
  // check, and a status check unless it is FASTCON.
  if (has_data) return;
  KIVO_LOGI("data is NULL\n");
  (void)uds_subdev_status_check_publish(r.dev_type, "online", r.mac);
  if (r.dev_type != DEV_TYPE_FASTCON) (void)uds_subdev_status_check_publish(r.dev_type, "status", r.mac);
}

// Adds or updates the record; stores the extension as the cached status when
// asked. The entry's copy in `out`; false when the registry refused it.
bool add_to_registry(dev_info_t* d, bool ext_is_data, kivo_subdev_list* out, bool* has_data,
                     const std::function<void(kivo_subdev_list*)>& adjust = nullptr) {
  // The lock is held across the add, `adjust` and the copy, so the returned copy matches what
  // `adjust` left in the registry.
  auto lock = product_registry_lock();
  // Stored as devExt only when the extension is not the cached status; a failed duplicate ends the
  // process.
  if (!ext_is_data && !d->ext.empty()) {
    d->rec.devExt = strdup(d->ext.c_str());
    if (!d->rec.devExt) kivo_progress_exit("malloc failed!!!");
  }
  kivo_subdev_list* e = product_add_subdev_to_host(&d->rec);
  if (!e) {
    // On refusal, the duplicate made above is freed and the pointer cleared.
    free(d->rec.devExt);
    d->rec.devExt = nullptr;
    KIVO_LOGW("product_add_subdev_to_host failed \n");
    return false;
  }
  // The extension as the cached status, cut to the longest status text.
  if (ext_is_data && !d->ext.empty())
    (void)kivo_subdev_set_data(e, d->ext.c_str(), strnlen(d->ext.c_str(), KIVO_SUBDEV_DATA_SIZE - 1));
  // Runs on the registry entry after the add, so its settings override whatever the add stored.
  if (adjust) adjust(e);
  *has_data = e->data && e->data[0];
  // The plain copy is what callers use once the lock is released.
  product_subdev_copy_plain(e, out);
  return true;
}

// Registration requested from the mini-app (a body with "pairMode").
int from_mini_app(dev_info_t* d, const char* topic) {
  kivo_subdev_list& r = d->rec;
  // A model containing '_' is skipped, and the call still returns 0.
  if (strchr(r.mid, '_')) {
    KIVO_LOGI("There is an _ in the mid, indicating a virtual device.\n");
    return 0;
  }
  const dev_type_t t = r.dev_type;
  // CAN, 485, power gateway and central controller start offline; every other type starts online.
  r.online = (t == DEV_TYPE_CAN || t == DEV_TYPE_485 || t == DEV_TYPE_PWRGATEWAY || t == DEV_TYPE_CENTCTRL) ? 0 : 1;
  // A central controller gets the largest tick value; every other type gets the current tick.
  r.hb_ticks = t == DEV_TYPE_CENTCTRL ? static_cast<unsigned long>(-1) : static_cast<unsigned long>(kivo_get_ticks());
  // 0xFFFFFFFF from roomId_to_sId means the room was not found, and the given room is kept.
  const uint32_t sid = roomId_to_sId(r.roomId);
  if (sid != 0xFFFFFFFFu)
    r.roomId = sid;
  else
    KIVO_LOGW("'%s' room %u is not in the room list, kept as given\n", r.mac, r.roomId);
  const uint32_t new_room = r.roomId;
  // Taken before the add, so `moved` compares the old room with the new one.
  auto before = product_subdev_snapshot(r.mac);
  const bool moved = before && before->rec.roomId != new_room;
  kivo_subdev_list e{};
  bool has_data = false;
  bool adapted = true;
  if (!add_to_registry(d, true, &e, &has_data, [&](kivo_subdev_list* entry) {
        entry->online = r.online;
        entry->dev_type = t;
        // A UDP device that moved keeps its old room until the room change
        // below moves it with its default scenes.
        entry->roomId = t == DEV_TYPE_UDP && moved ? before->rec.roomId : new_room;
        entry->f_register = SERVER_REGISTERED;
        // The adapter is skipped for CAN and 485. A nonzero result, or a type left at
        // DEV_TYPE_NONE, marks the entry as not adapted, but the entry stays registered.
        if (t != DEV_TYPE_CAN && t != DEV_TYPE_485)
          adapted = product_subdev_type_adapter(entry) == 0 && entry->dev_type != DEV_TYPE_NONE;
      }))
    return -1;
  // Announces the new room for UDP and FASTCON, even when a moved UDP entry still holds its old
  // room.
  if (t == DEV_TYPE_UDP || t == DEV_TYPE_FASTCON) (void)event_room_set_publish(e.mid, e.mac, new_room);
  auto h = kivo_bus_hooks();
  if (t == DEV_TYPE_UDP) {
    // The room is sent to the device whether or not it moved; a failure is only logged.
    if (kivo_udpdev_set_roomId(&e, new_room) != 0) KIVO_LOGW("room of %s could not be sent to it\n", e.mac);
    kivo_cjson_ptr move(cJSON_CreateObject());
    cJSON_AddStringToObject(move.get(), "subMac", e.mac);
    cJSON_AddNumberToObject(move.get(), "roomid", new_room);
    // The room change runs only for a moved device, with the same subMac/roomid object that
    // room/set handlers receive.
    if (moved) (void)env_device_room_set_handle(move.get(), topic);
  } else if (t == DEV_TYPE_FASTCON) {
    if (h.fastcon_new_online)
      h.fastcon_new_online(e.mac);
    else
      KIVO_LOGW("fastcon service is not available (new device %s)\n", e.mac);
  }
  // The -1 for a failed adapter comes only after registration, the room steps and the fastcon hook
  // have already run.
  if (!adapted) {
    KIVO_LOGW("device type adapter failed,mac :%s ,type:%d\n", e.mac, e.dev_type);
    return -1;
  }
  // The mini-app path always publishes the record, with flag 1.
  publish_entry(e.mac, [](const kivo_subdev_list* s) { (void)event_pub_http_devinfo_publish(s, 1); });
  if (e.dev_type == DEV_TYPE_OPGATEWAY || e.dev_type == DEV_TYPE_OPDEV)
    publish_entry(e.mac, [&](const kivo_subdev_list* s) { (void)event_opDevices_info_publish(nullptr, s, e.dev_type, 1); });
  after_register(e, has_data);
  return 0;
}

// Registration of a device sent by this home's own host.
int from_home_host(dev_info_t* d) {
  kivo_subdev_list& r = d->rec;
  auto before = product_subdev_snapshot(r.mac);
  // A device not yet registered is treated as online.
  const uint8_t prev_online = before ? before->rec.online : 1;
  bool publish = false;
  // A device with no MAC id that is not being released gets one, is marked registered and is
  // published afterwards.
  if (r.macId == -1 && r.f_register != SERVER_RELEASE) {
    if (!assign_macId(&r)) KIVO_LOGW("The assignment of the MAC ID has failed.\n");
    if (r.f_register != SERVER_REGISTERED) r.f_register = SERVER_REGISTERED;
    publish = true;
  }
  // Only the low 16 bits are passed on; for example, 0x12345 gives 0x2345.
  macId_set(r.macId & 0xFFFF);
  const std::string host = product_get_host_mac_str();
  kivo_subdev_list e{};
  bool has_data = false;
  // The entry keeps the online state it had before the update.
  if (!add_to_registry(d, true, &e, &has_data, [&](kivo_subdev_list* entry) {
        entry->dev_type = r.dev_type;
        entry->f_register = r.f_register;
        entry->online = prev_online;
        if (r.dev_type == DEV_TYPE_CENTCTRL) entry->hb_ticks = static_cast<unsigned long>(-1);
        // The entry of the host itself is always online.
        if (r.dev_type == DEV_TYPE_HOST && host == entry->mac) entry->online = 1;
        const bool wired = r.dev_type == DEV_TYPE_CAN || r.dev_type == DEV_TYPE_485 || r.dev_type == DEV_TYPE_MJGATEWAY;
        if (wired && !entry->hid[0]) {
          (void)bus_copy(entry->hid, sizeof entry->hid, kWiredHid);
          publish = true;
        }
      }))
    return -1;
  if (e.dev_type == DEV_TYPE_OPGATEWAY || e.dev_type == DEV_TYPE_OPDEV)
    publish_entry(e.mac, [&](const kivo_subdev_list* s) { (void)event_opDevices_info_publish(nullptr, s, e.dev_type, 1); });
  if (e.dev_type == DEV_TYPE_FASTCON) KIVO_LOGI("%s dev online\n", e.mac);
  // Published with flag 0, and only when a MAC id was assigned or a wired hid was filled in.
  if (publish) publish_entry(e.mac, [](const kivo_subdev_list* s) { (void)event_pub_http_devinfo_publish(s, 0); });
  after_register(e, has_data);
  return 0;
}

// The MAC between the first and second slash of `topic`, or "".
std::string second_level(const char* topic) {
  // For example, "a/b/c" gives "b"; "a/b" has no second slash and gives "".
  const char* a = strchr(topic, '/');
  const char* b = a ? strchr(a + 1, '/') : nullptr;
  if (!a || !b) return "";
  return std::string(a + 1, b);
}

}  // namespace

// The second level of the topic names the sender. "pairMode" wins over the sender; then the home
// MAC means this host; any other sender must be a registered device, and the record is added under
// it.
int devInfoHttp_event_msg_handle(const char* topic, const cJSON* body) {
  const std::string from = second_level(topic);
  if (from.empty()) {
    KIVO_LOGW("match failed!\n");
    return -1;
  }
  const char* t = bus_str(body, "t");
  const cJSON* list = bus_arr(body, "infolist");
  if (!t || strcmp(t, "devinfo") != 0 || !list) {
    KIVO_LOGW("jinfo_arry is null or jinfo_arry type is error\n");
    return -1;
  }
  dev_info_t d;
  if (!infolist_read(list, &d, true, true)) return -1;
  if (cJSON_GetObjectItemCaseSensitive(body, "pairMode")) {
    KIVO_LOGI("devinfohttp from miniapp register\n");
    return from_mini_app(&d, topic);
  }
  if (from == product_get_mac_str()) return from_home_host(&d);
  {
    // The parent is looked up and the child added under one lock, so the parent cannot be removed
    // between the two steps.
    auto lock = product_registry_lock();
    kivo_subdev_list* parent = product_get_subdev_form_host(from.c_str());
    if (parent) {
      const bool ok = product_add_subsubdev_to_host(parent, &d.rec) != nullptr;
      if (ok)
        KIVO_LOGI("add subdev[%s] in sub[%s] list success\n", d.rec.mac, from.c_str());
      else
        KIVO_LOGW("add subdev[%s] in sub[%s] list fail\n", d.rec.mac, from.c_str());
      return ok ? 0 : -1;
    }
  }
  KIVO_LOGW("This device does not belong to the devices under this home host.\n");
  return -1;
}

// Releases a UDP device, or a central controller when `release_centctrl`
// (kept, name cleared, UDP MAC id given back), or removes any other device;
// 1 when something was done.
int bus_device_forget(const char* mac, bool release_centctrl) {
  // Filled under the lock and used after it is released, for the reset command and the fastcon
  // check.
  kivo_subdev_list copy{};
  bool released = false;
  {
    auto lock = product_registry_lock();
    kivo_subdev_list* d = product_get_subdev_form_host(mac);
    if (!d) return 0;
    // A central controller is released only when the caller asks; otherwise it is removed like any
    // other non-UDP device.
    released = d->dev_type == DEV_TYPE_UDP || (release_centctrl && d->dev_type == DEV_TYPE_CENTCTRL);
    if (released) {
      d->name[0] = '\0';
      d->f_register = SERVER_RELEASE;
      // Only UDP gives its MAC id back; a released central controller keeps its own.
      if (d->dev_type == DEV_TYPE_UDP) d->macId = -1;
    }
    product_subdev_copy_plain(d, &copy);
  }
  if (released) {
    // Publishing and the reset command happen after the lock is released; a failed reset is only
    // logged and still returns 1.
    publish_entry(mac, [](const kivo_subdev_list* s) { (void)event_pub_http_devinfo_publish(s, 0); });
    if (subdev_udp_reset_command_send(&copy) != 0) KIVO_LOGW("reset command to %s failed\n", mac);
    return 1;
  }
  (void)product_delete_subdev_form_host(mac);
  if (copy.dev_type == DEV_TYPE_FASTCON) {
    auto h = kivo_bus_hooks();
    if (h.fastcon_remove)
      h.fastcon_remove(mac);
    else
      KIVO_LOGW("fastcon service is not available (remove %s)\n", mac);
  }
  return 1;
}

// Dispatches on the topic. opGateway/info is read and acknowledged without touching the registry;
// opDevices/update is adapted and registered; devInfoHttp and delDevInfoHttp have their own paths;
// any other topic returns 0.
int env_type_7_handle(const cJSON* plaintext, const char*, const char* topic) {
  KIVO_LOGI("event 7 handing........\n");
  if (strcmp(topic, "opGateway/info") == 0) {
    const cJSON* list = bus_arr(plaintext, "infolist");
    dev_info_t d;
    if (!list) {
      KIVO_LOGW("haven't infolist\n");
      return -1;
    }
    // Read without type or register flag; only the acknowledgement uses the record.
    if (!infolist_read(list, &d, false, false)) return -1;
    return event_syncAckHttp_devListPush_publish(&d.rec, 0);
  }
  if (bus_topic_is(topic, "opDevices/update")) {
    const cJSON* list = bus_arr(plaintext, "infolist");
    dev_info_t d;
    if (!list || !infolist_read(list, &d, true, false)) {
      KIVO_LOGW("haven't infolist\n");
      return -1;
    }
    macId_set(d.rec.macId & 0xFFFF);
    // Here the adapter runs on the record before registration, and a failure stops the update.
    if (product_subdev_type_adapter(&d.rec) != 0) {
      KIVO_LOGW("product_subdev_type_adapter failed \n");
      return -1;
    }
    kivo_subdev_list e{};
    bool has_data = false;
    const bool op = d.rec.dev_type == DEV_TYPE_OPGATEWAY || d.rec.dev_type == DEV_TYPE_OPDEV;
    // The extension goes into devExt rather than into the cached status.
    if (!add_to_registry(&d, false, &e, &has_data, [&](kivo_subdev_list* entry) {
          entry->dev_type = d.rec.dev_type;
          entry->f_register = SERVER_REGISTERED;
          if (op) entry->online = 1;
        }))
      return -1;
    publish_entry(e.mac, [](const kivo_subdev_list* s) { (void)event_pub_http_devinfo_publish(s, 1); });
    if (op) publish_entry(e.mac, [&](const kivo_subdev_list* s) { (void)event_opDevices_info_publish(nullptr, s, e.dev_type, 1); });
    return 0;
  }
  if (bus_topic_is(topic, "devInfoHttp")) return devInfoHttp_event_msg_handle(topic, plaintext);
  if (bus_topic_is(topic, "delDevInfoHttp")) {
    // An object body comes from a host and is ignored with success.
    if (cJSON_IsObject(plaintext)) {
      KIVO_LOGI("host send delete data,ignore\n");
      return 0;
    }
    const char* last = strrchr(topic, '/');
    // The MAC is the last segment, taken only when the topic has a second slash; for example,
    // "x/y/DEV1" gives "DEV1", while "x/DEV1" gives "".
    const std::string mac = last && second_level(topic).size() ? last + 1 : "";
    // A MAC longer than 16 characters, or one not found in the registry, fails.
    if (mac.empty() || mac.size() > 16 || !bus_device_forget(mac.c_str(), false)) {
      KIVO_LOGW("dev delete fail,find not dev --> %s\n", mac.c_str());
      return -1;
    }
    return 0;
  }
  return 0;
}
