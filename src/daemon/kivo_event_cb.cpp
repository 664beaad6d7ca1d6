// The daemon's event-loop callback: one table maps each numbered internal
// event to its handler and says who owns the event's context. The handlers
// turn events into outbound requests and bus publications, run the syncDone
// burst, the default scene and the host-status reports after an MQTT state
// change.
//
// Device events carry a malloc'd MAC copy; the device is looked up again
// under the registry lock and the event is skipped when it is gone.
#include "daemon/kivo_event_cb.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bus/handlers/kivo_uds_handle.h"
#include "bus/kivo_uds_publish.h"
#include "fastcon/fastcon_sublist.h"
#include "model/registry/kivo_devlist.h"
#include "model/identity/kivo_info.h"
#include "mqtt/kivo_mqtt_local.h"
#include "protocol/control/kivo_ctrl_route.h"
#include "protocol/handlers/kivo_handle_status.h"
#include "protocol/monitor/kivo_default_scene.h"
#include "protocol/monitor/kivo_dev_check.h"
#include "protocol/pipeline/kivo_pipeline.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_thread.h"
#include "update/kivo_host_run_info.h"

namespace {

std::atomic<int> syncDone_repeat{0};
std::atomic<bool> f_canSync{false};
std::atomic<bool> f_485Sync{false};

// Sends builder `name` about the device whose MAC is `mac_ctx` (may be null).
int send_about(const char* name, connect_type_t type, const void* mac_ctx) {
  int ret = kivo_send_packet_dev(name, type, static_cast<const char*>(mac_ctx));
  if (ret != 0) KIVO_LOGW("%s request enqueue failed\n", name);
  return ret;
}

// The registry entry of an event's device, looked up again (the caller holds
// the registry lock); null, logged, when the device is gone.
const kivo_subdev_list_t* device_again(const char* mac) {
  const kivo_subdev_list_t* dev = product_get_subdev_form_host(mac);
  if (!dev) KIVO_LOGW("'%s' device is gone, event skipped\n", mac);
  return dev;
}

// 4101: TCP or UDP by the device's socket type.
int send_binCmd(const char* mac) {
  if (!mac) return -1;
  connect_type_t type;
  {
    auto registry = product_registry_lock();
    const kivo_subdev_list_t* dev = device_again(mac);
    if (!dev) return -1;
    type = dev->dev_socket.type == SOCKET_CONNECT_TYPE_TCP ? SOCKET_CONNECT_TYPE_TCP : SOCKET_CONNECT_TYPE_UDP;
  }
  return send_about("binCmd", type, mac);
}

// 4102 / 4120: device information on the bus.
int publish_devinfo(const char* mac, int newly) {
  if (!mac) return -1;
  auto registry = product_registry_lock();
  const kivo_subdev_list_t* dev = device_again(mac);
  if (!dev) return -1;
  int ret = event_sub_devinfo_publish(dev, newly);
  if (ret != 0) return ret;
  if (!newly) {
    KIVO_LOGI("event_sub_devinfo_publish is ok.\n");
    return 0;
  }
  KIVO_LOGI("event_sub_devinfo_publish newly is ok.\n");
  if (dev->dev_type == DEV_TYPE_CAN || dev->dev_type == DEV_TYPE_485) {
    ret = uds_subdev_status_check_publish(dev->dev_type, "online", dev->mac);
    (dev->dev_type == DEV_TYPE_CAN ? f_canSync : f_485Sync).store(true);
  }
  return ret;
}

// 4121 / 4123: device information on devInfoHttp.
int publish_http_devinfo(const char* mac, int newly) {
  if (!mac) return -1;
  auto registry = product_registry_lock();
  const kivo_subdev_list_t* dev = device_again(mac);
  if (!dev) return -1;
  int ret = event_pub_http_devinfo_publish(dev, newly);
  if (ret == 0 && !newly) KIVO_LOGI("event_pub_http_devinfo_publish is ok.\n");
  return ret;
}

// 4103: one step of the syncDone burst. Takes ownership of `ctx` (a MAC copy
// or null), which travels with the re-posted event until the burst ends.
int syncDone_step(void* ctx) {
  if (syncDone_repeat.load() == 0) {
    (void)fastcon_all_refresh_list();
    (void)event_room_set_delay_publish(nullptr, 1);
    (void)event_subDevList_publish("upgrade", nullptr, 1);
    int check = 0;
    const bool can = f_canSync.load(), r485 = f_485Sync.load();
    if (can && r485) {
      check = DEV_TYPE_GROUP_CAN_485;
    } else if (can) {
      check = DEV_TYPE_CAN;
      f_canSync.store(false);
    } else if (r485) {
      check = DEV_TYPE_485;
      f_485Sync.store(false);
    }
    if (check) (void)sub_dev_status_sync_delay(5000, check);
  }
  syncDone_repeat.fetch_add(1);
  int ret = send_about("syncDone", SOCKET_CONNECT_TYPE_UDP, ctx);
  if (syncDone_repeat.load() > 9) {
    syncDone_repeat.store(0);
    free(ctx);
  } else if (kivo_event_loop_send(KIVO_EVENT_SYNC_DONE, ctx) != 0) {
    KIVO_LOGW("syncDone burst re-post failed\n");
    syncDone_repeat.store(0);
    free(ctx);
    ret = -1;
  }
  return ret;
}

// Who owns an event's context, and so what the dispatcher does with it.
enum class ctx_kind_t {
  NONE,     // no context
  MAC,      // malloc'd MAC copy: the dispatcher frees it after the handler
  TEXT,     // malloc'd text: the dispatcher frees it after the handler
  VALUE,    // a value in the pointer itself
  SERVICE,  // handed to the handler unchanged; the handler's service owns it
};

typedef int (*event_handler_t)(void* ctx);

// One row of the event table: the event, its context kind, the log line the
// event prints when it is handled (null for none) and the handler.
struct event_row_t {
  kivo_event_loop_t event;
  ctx_kind_t kind;
  const char* log;
  event_handler_t handler;
};

const char* mac_of(void* ctx) { return static_cast<const char*>(ctx); }

int publish_roomlist(void* t) {
  int r = event_roomListInfo_publish(static_cast<char*>(t));
  if (r == 0) KIVO_LOGI("event_roomListInfo_publish is ok. \n");
  return r;
}

int publish_room_info_http(void* t) {
  int r = event_roomInfoHttp_publish(static_cast<char*>(t));
  if (r == 0) KIVO_LOGI("event_roomInfoHttp_publish is ok. \n");
  return r;
}

int delete_http_devinfo(void* t) {
  char topic[128];
  snprintf(topic, sizeof topic, "devInfoHttp/%s/%s", product_get_mac_str().c_str(), static_cast<char*>(t));
  return delete_mqtt_retain(topic);
}

int default_scene(void* ctx) {
  const auto sceneId = static_cast<unsigned int>(kivo_event_ctx_value(ctx));
  KIVO_LOGI("sceneId -> 0x%06x\n", sceneId);
  return kivo_send_default_scene(sceneId);
}

int dev_checking(void* ctx) {
  int r = dev_checking_handle(ctx);
  if (r == -1) KIVO_LOGW("dev_checking_handle is fail!\n");
  return r;
}

// Every event the daemon handles, with the owner of its context.
constexpr event_row_t kEvents[] = {
    {KIVO_EVENT_ERASE_RESTART, ctx_kind_t::NONE, "Erase information saved in flash and system restart\n",
     [](void*) { return 0; }},
    {KIVO_EVENT_SCAN, ctx_kind_t::NONE, "boardcast scan packet.\n",
     [](void*) { return send_about("scan", SOCKET_CONNECT_TYPE_BROADCAST, nullptr); }},
    {KIVO_EVENT_SYNC_DEV, ctx_kind_t::MAC, "send syncDev packet.\n",
     [](void* c) { return send_about("syncDev", SOCKET_CONNECT_TYPE_UDP, c); }},
    {KIVO_EVENT_JSON_STATUS, ctx_kind_t::MAC, "send jsonStatus packet.\n",
     [](void* c) { return send_about("jsonStatus", SOCKET_CONNECT_TYPE_MULTICAST, c); }},
    {KIVO_EVENT_BIN_CMD, ctx_kind_t::MAC, "send binCmd packet.\n", [](void* c) { return send_binCmd(mac_of(c)); }},
    {KIVO_EVENT_DEVINFO, ctx_kind_t::MAC, "publish devinfo packet.\n",
     [](void* c) { return publish_devinfo(mac_of(c), 0); }},
    {KIVO_EVENT_SYNC_DONE, ctx_kind_t::SERVICE, "send syncDone packet.\n", syncDone_step},
    {KIVO_EVENT_DEFAULT_SCENE, ctx_kind_t::VALUE, "Execute default scene...\n", default_scene},
    {KIVO_EVENT_MQTT_STATE, ctx_kind_t::VALUE, "The mqtt server is change.\n",
     [](void* c) { return kivo_send_hoststatus_to_mqtt(static_cast<int>(kivo_event_ctx_value(c))); }},
    {KIVO_EVENT_MINIAPP_RES, ctx_kind_t::MAC, "send miniApp response packet.\n",
     [](void* c) { return send_about("miniAppRes", SOCKET_CONNECT_TYPE_UDP, c); }},
    {KIVO_EVENT_JSON_STATUS_MQTT, ctx_kind_t::MAC, "send jsonStatus_mqtt packet.\n",
     [](void* c) { return send_about("jsonStatus_mqtt", SOCKET_CONNECT_TYPE_MQTT, c); }},
    {KIVO_EVENT_BIN_STATUS, ctx_kind_t::MAC, nullptr,
     [](void* c) { return send_about("binStatus", SOCKET_CONNECT_TYPE_MQTT, c); }},
    {KIVO_EVENT_ROOM_LIST, ctx_kind_t::TEXT, "publish roomlist packet.\n", publish_roomlist},
    {KIVO_EVENT_DEV_CHECKING, ctx_kind_t::SERVICE, "dev checking!\n", dev_checking},
    {KIVO_EVENT_TIMER_BROADCAST, ctx_kind_t::TEXT, "send timer broadcast\n",
     [](void* t) { return even_dev_ctrl_publish(t, UDS_TYPE_TIMER_BROACSAST); }},
    {KIVO_EVENT_TIMER_INFO, ctx_kind_t::TEXT, "send timer timer info\n",
     [](void* t) { return even_dev_ctrl_publish(t, UDS_TYPE_TIMERINFO); }},
    {KIVO_EVENT_CONNECT_UPLOAD, ctx_kind_t::NONE, "the device connect status upload.\n",
     [](void*) { return kivo_send_udpdev_connect(nullptr, nullptr); }},
    {KIVO_EVENT_MATCHING_TIMEOUT, ctx_kind_t::NONE, nullptr, [](void*) { return matching_timeout_handler(); }},
    {KIVO_EVENT_STATUS_SYNC_AGAIN, ctx_kind_t::SERVICE, nullptr, sub_dev_status_sync_again},
    {KIVO_EVENT_ONLINE_SYNC_AGAIN, ctx_kind_t::SERVICE, nullptr, sub_dev_online_sync_again},
    {KIVO_EVENT_DEVINFO_NEWLY, ctx_kind_t::MAC, "publish devinfo newly packet.\n",
     [](void* c) { return publish_devinfo(mac_of(c), 1); }},
    {KIVO_EVENT_HTTP_DEVINFO, ctx_kind_t::MAC, "publish http_devinfo packet.\n",
     [](void* c) { return publish_http_devinfo(mac_of(c), 0); }},
    {KIVO_EVENT_HTTP_DEL_DEVINFO, ctx_kind_t::TEXT, "publish http_Deldevinfo packet.\n", delete_http_devinfo},
    {KIVO_EVENT_HTTP_DEVINFO_NEWLY, ctx_kind_t::MAC, "publish http_devinfo_newly packet.\n",
     [](void* c) { return publish_http_devinfo(mac_of(c), 1); }},
    {KIVO_EVENT_HTTP_ROOM_INFO, ctx_kind_t::TEXT, "publish http_room_info packet.\n", publish_room_info_http},
};

const event_row_t* find_event(kivo_event_loop_t event) {
  for (const event_row_t& row : kEvents)
    if (row.event == event) return &row;
  return nullptr;
}

}  // namespace

int kivo_event_loop_cb(kivo_event_loop_t event, void* ctx) {
  KIVO_LOGI("event_loop_cb, event: %d\n", event);
  const event_row_t* row = find_event(event);
  if (!row) return 0;
  if (row->log) KIVO_LOGI("%s", row->log);
  switch (row->kind) {
    case ctx_kind_t::MAC:
    case ctx_kind_t::TEXT: {
      kivo_malloc_ptr<char> owned(static_cast<char*>(ctx));
      if (!owned && row->kind == ctx_kind_t::TEXT) return -1;
      return row->handler(owned.get());
    }
    default:
      return row->handler(ctx);
  }
}

int kivo_event_syncDone_repeat() { return syncDone_repeat.load(); }
bool kivo_event_can_sync_flag() { return f_canSync.load(); }
bool kivo_event_485_sync_flag() { return f_485Sync.load(); }
void kivo_event_cb_reset_for_test() {
  syncDone_repeat.store(0);
  f_canSync.store(false);
  f_485Sync.store(false);
}
