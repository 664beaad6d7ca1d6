// Shared steps of the bus event handlers: typed member access, re-queueing
// into the request pipeline, the room change of a device and the host status
// and connection uploads.
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "bus/handlers/kivo_uds_handle.h"
#include "bus/handlers/kivo_uds_handlers_internal.h"
#include "fastcon/fastcon_scene.h"
#include "protocol/monitor/kivo_net_periodic.h"
#include "bus/kivo_uds_publish.h"
#include "model/registry/kivo_devlist.h"
#include "protocol/control/kivo_ctrl_route.h"
#include "protocol/pipeline/kivo_request.h"
#include "runtime/kivo_event_loop.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_thread.h"

// Returns null for a null object, a missing member or a member that is not a string; bus_num,
// bus_arr and bus_obj do the same for their types.
const char* bus_str(const cJSON* o, const char* name) {
  const cJSON* m = o ? cJSON_GetObjectItemCaseSensitive(o, name) : nullptr;
  return cJSON_IsString(m) ? m->valuestring : nullptr;
}

const cJSON* bus_num(const cJSON* o, const char* name) {
  const cJSON* m = o ? cJSON_GetObjectItemCaseSensitive(o, name) : nullptr;
  return cJSON_IsNumber(m) ? m : nullptr;
}

const cJSON* bus_arr(const cJSON* o, const char* name) {
  const cJSON* m = o ? cJSON_GetObjectItemCaseSensitive(o, name) : nullptr;
  return cJSON_IsArray(m) ? m : nullptr;
}

const cJSON* bus_obj(const cJSON* o, const char* name) {
  const cJSON* m = o ? cJSON_GetObjectItemCaseSensitive(o, name) : nullptr;
  return cJSON_IsObject(m) ? m : nullptr;
}

// A prefix test, so "room/set/x" matches "room/set"; a null topic never matches.
bool bus_topic_is(const char* topic, const char* prefix) {
  return topic && strncmp(topic, prefix, strlen(prefix)) == 0;
}

// Copies at most n-1 characters and always terminates: with n=4, "abcdef" becomes "abc" and
// returns false, while "ab" is copied whole and returns true; n must be at least 1.
bool bus_copy(char* dst, size_t n, const char* src) {
  if (!src) src = "";
  const size_t len = strnlen(src, n);
  const bool fits = len < n;
  const size_t c = fits ? len : n - 1;
  memcpy(dst, src, c);
  dst[c] = '\0';
  return fits;
}

// The request describes a socket with fd -1 of the given connection type, and its data points into
// the text.
int bus_request_queue(const std::string& text, const char* mac, connect_type_t type) {
  dev_socket_t sock{};
  sock.fd = -1;
  sock.type = type;
  request_type_t req{};
  req.key_type = 0;
  req.data_type = DATA_TYPE_NEED_PARSE;
  req.data = const_cast<char*>(text.c_str());
  req.size = static_cast<uint32_t>(text.size());
  req.sockinfo = &sock;
  char* ctx = nullptr;
  // A device MAC context is attached only when the MAC names a known sub-device.
  if (mac && *mac && product_subdev_snapshot(mac)) {
    ctx = strdup(mac);
    if (!ctx) kivo_progress_exit("malloc failed!!!");
    req.ctx = ctx;
    req.ctx_kind = REQUEST_CTX_DEVICE_MAC;
  }
  // On a failed send the MAC copy is freed here.
  if (kivo_request_queue_send(&req) != 0) {
    free(ctx);
    KIVO_LOGW("kivo_request_queue_send is fail!\n");
    return -1;
  }
  return 0;
}

int dev_status_handle(const cJSON* payload, const char* mac, const char* topic) {
  if (!payload) return -1;
  kivo_cjson_text text(cJSON_PrintUnformatted(payload));
  if (!text) kivo_progress_exit("malloc failed!!!");
  connect_type_t type = SOCKET_CONNECT_TYPE_NONE;
  // "/online" and "mqtt/ctrl" must match exactly to select MQTT, "Timer/set" is a prefix selecting
  // UDS, and every other topic gets no connection type.
  if (topic && (strcmp(topic, "/online") == 0 || strcmp(topic, "mqtt/ctrl") == 0))
    type = SOCKET_CONNECT_TYPE_MQTT;
  else if (bus_topic_is(topic, "Timer/set"))
    type = SOCKET_CONNECT_TYPE_UDS;
  return bus_request_queue(text.get(), mac, type);
}

namespace {

// Both contexts are static, so the pointers stay valid whenever the event loop reads them.
int kUploadState1 = 1;  // event 4105 contexts: never freed by the loop
int kUploadState2 = 2;

void set_scene(const kivo_subdev_list& dev, unsigned id, int oper, const char* cmd) {
  // The scene call works on a copy, so the registry record is not changed.
  kivo_subdev_list copy = dev;
  if (kivo_udpdev_set_scene(&copy, 0, id, oper, cmd, nullptr) != 0)
    KIVO_LOGW("scene %u (operation %d) on %s failed\n", id, oper, dev.mac);
}

}  // namespace

void bus_host_status_upload(int state) {
  // State 2 posts context 2; every other state posts context 1.
  if (kivo_event_loop_send(KIVO_BUS_EVENT_MQTT_STATE, state == 2 ? &kUploadState2 : &kUploadState1) != 0)
    KIVO_LOGW("host status upload could not be posted\n");
}

void bus_connect_upload_delay() {
  (void)kivo_connect_upload_delay();
}

int env_device_room_set_handle(const cJSON* payload, const char* topic) {
  const char* mac = bus_str(payload, "subMac");
  const cJSON* room = bus_num(payload, "roomid");
  // The room must be 0 to 65535, which also keeps the scene ids below in 32 bits.
  if (!mac || !room || room->valuedouble < 0 || room->valuedouble > 0xFFFF) {
    KIVO_LOGW("subMac or roomid is missing or out of range\n");
    return -1;
  }
  const uint32_t new_room = static_cast<uint32_t>(room->valueint);
  kivo_subdev_list dev{};
  uint32_t old_room = 0;
  {
    auto lock = product_registry_lock();
    kivo_subdev_list* d = product_get_subdev_form_host(mac);
    if (!d) {
      KIVO_LOGW("%s sub device is not exist!\n", mac);
      return -1;
    }
    // The record found must carry exactly this MAC; otherwise the room is left unchanged.
    if (strcmp(d->mac, mac) != 0) {
      KIVO_LOGW("%s isn't pair compelete with %s!\n", d->mac, mac);
      return -1;
    }
    KIVO_LOGI("%s sub device roomid %u change to %u\n", mac, d->roomId, new_room);
    old_room = d->roomId;
    d->roomId = new_room;
    product_subdev_copy_plain(d, &dev);
  }
  // Each room owns scene ids room*65536+1 (on) and +2 (off), e.g. room 3 uses 196609 and 196610;
  // operation 2 leaves the old room's scenes and 1 joins the new one's, and room 0 has no scenes.
  if (old_room != new_room && dev.dev_type == DEV_TYPE_UDP) {
    // The room's default scenes (on, off) follow the device.
    if (old_room) {
      set_scene(dev, old_room * 65536 + 1, 2, nullptr);
      set_scene(dev, old_room * 65536 + 2, 2, nullptr);
    }
    if (new_room) {
      set_scene(dev, new_room * 65536 + 1, 1, R"({"t":"cmd","opt":["Pow"],"p":[1]})");
      set_scene(dev, new_room * 65536 + 2, 1, R"({"t":"cmd","opt":["Pow"],"p":[0]})");
    }
  } else if (old_room != new_room && dev.dev_type == DEV_TYPE_FASTCON) {
    (void)fastcon_room_set_handle(dev.mac, dev.mid, static_cast<int>(new_room));
  }
  // Device info is published only for "room/set" and "/notice" topics, from a snapshot taken after
  // the change.
  if (bus_topic_is(topic, "room/set") || bus_topic_is(topic, "/notice")) {
    auto snap = product_subdev_snapshot(mac);
    if (snap) {
      // devExt points into the snapshot's own string, or is null when that string is empty.
      snap->rec.devExt = snap->devExt.empty() ? nullptr : snap->devExt.data();
      (void)event_pub_http_devinfo_publish(&snap->rec, 0);
    }
  }
  return 0;
}
