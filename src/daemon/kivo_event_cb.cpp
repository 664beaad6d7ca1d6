// The pipeline's event-loop callback: turns numbered internal events into
// outbound requests and bus publications, runs the syncDone burst, the
// default scene and the host-status reports after an MQTT state change.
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
#include "fastcon/kivo_fastcon.h"
#include "model/registry/kivo_devlist.h"
#include "model/identity/kivo_info.h"
#include "mqtt/kivo_mqtt_local.h"
#include "protocol/control/kivo_ctrl_route.h"
#include "protocol/handlers/kivo_handle_status.h"
#include "protocol/monitor/kivo_net_monitor.h"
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

// Frees a text context after `fn` used it.
template <typename F>
int with_text(void* ctx, F fn) {
  kivo_malloc_ptr<char> text(static_cast<char*>(ctx));
  return text ? fn(text.get()) : -1;
}

int device_event(kivo_event_loop_t event, void* ctx) {
  kivo_malloc_ptr<char> mac(static_cast<char*>(ctx));
  switch (event) {
    case KIVO_EVENT_SYNC_DEV:
      KIVO_LOGI("send syncDev packet.\n");
      return send_about("syncDev", SOCKET_CONNECT_TYPE_UDP, mac.get());
    case KIVO_EVENT_JSON_STATUS:
      KIVO_LOGI("send jsonStatus packet.\n");
      return send_about("jsonStatus", SOCKET_CONNECT_TYPE_MULTICAST, mac.get());
    case KIVO_EVENT_BIN_CMD:
      KIVO_LOGI("send binCmd packet.\n");
      return send_binCmd(mac.get());
    case KIVO_EVENT_DEVINFO:
      KIVO_LOGI("publish devinfo packet.\n");
      return publish_devinfo(mac.get(), 0);
    case KIVO_EVENT_MINIAPP_RES:
      KIVO_LOGI("send miniApp response packet.\n");
      return send_about("miniAppRes", SOCKET_CONNECT_TYPE_UDP, mac.get());
    case KIVO_EVENT_JSON_STATUS_MQTT:
      KIVO_LOGI("send jsonStatus_mqtt packet.\n");
      return send_about("jsonStatus_mqtt", SOCKET_CONNECT_TYPE_MQTT, mac.get());
    case KIVO_EVENT_BIN_STATUS:
      return send_about("binStatus", SOCKET_CONNECT_TYPE_MQTT, mac.get());
    case KIVO_EVENT_DEVINFO_NEWLY:
      KIVO_LOGI("publish devinfo newly packet.\n");
      return publish_devinfo(mac.get(), 1);
    case KIVO_EVENT_HTTP_DEVINFO:
      KIVO_LOGI("publish http_devinfo packet.\n");
      return publish_http_devinfo(mac.get(), 0);
    default:  // KIVO_EVENT_HTTP_DEVINFO_NEWLY
      KIVO_LOGI("publish http_devinfo_newly packet.\n");
      return publish_http_devinfo(mac.get(), 1);
  }
}

int text_event(kivo_event_loop_t event, void* ctx) {
  switch (event) {
    case KIVO_EVENT_ROOM_LIST:
      KIVO_LOGI("publish roomlist packet.\n");
      return with_text(ctx, [](char* t) {
        int r = event_roomListInfo_publish(t);
        if (r == 0) KIVO_LOGI("event_roomListInfo_publish is ok. \n");
        return r;
      });
    case KIVO_EVENT_TIMER_BROADCAST:
      KIVO_LOGI("send timer broadcast\n");
      return with_text(ctx, [](char* t) { return even_dev_ctrl_publish(t, UDS_TYPE_TIMER_BROACSAST); });
    case KIVO_EVENT_TIMER_INFO:
      KIVO_LOGI("send timer timer info\n");
      return with_text(ctx, [](char* t) { return even_dev_ctrl_publish(t, UDS_TYPE_TIMERINFO); });
    case KIVO_EVENT_HTTP_DEL_DEVINFO:
      KIVO_LOGI("publish http_Deldevinfo packet.\n");
      return with_text(ctx, [](char* t) {
        char topic[128];
        snprintf(topic, sizeof topic, "devInfoHttp/%s/%s", product_get_mac_str().c_str(), t);
        return delete_mqtt_retain(topic);
      });
    default:  // KIVO_EVENT_HTTP_ROOM_INFO
      KIVO_LOGI("publish http_room_info packet.\n");
      return with_text(ctx, [](char* t) {
        int r = event_roomInfoHttp_publish(t);
        if (r == 0) KIVO_LOGI("event_roomInfoHttp_publish is ok. \n");
        return r;
      });
  }
}

}  // namespace

void* kivo_event_mac_ctx(const char* mac) {
  if (!mac || strlen(mac) > 16) return nullptr;
  char* copy = strdup(mac);
  if (!copy) kivo_progress_exit("malloc failed!!!");
  return copy;
}

int kivo_event_loop_cb(kivo_event_loop_t event, void* ctx) {
  KIVO_LOGI("event_loop_cb, event: %d\n", event);
  switch (event) {
    case KIVO_EVENT_ERASE_RESTART:
      KIVO_LOGW("Erase information saved in flash and system restart\n");
      return 0;
    case KIVO_EVENT_SCAN:
      KIVO_LOGI("boardcast scan packet.\n");
      return send_about("scan", SOCKET_CONNECT_TYPE_BROADCAST, nullptr);
    case KIVO_EVENT_SYNC_DEV:
    case KIVO_EVENT_JSON_STATUS:
    case KIVO_EVENT_BIN_CMD:
    case KIVO_EVENT_DEVINFO:
    case KIVO_EVENT_MINIAPP_RES:
    case KIVO_EVENT_JSON_STATUS_MQTT:
    case KIVO_EVENT_BIN_STATUS:
    case KIVO_EVENT_DEVINFO_NEWLY:
    case KIVO_EVENT_HTTP_DEVINFO:
    case KIVO_EVENT_HTTP_DEVINFO_NEWLY:
      return device_event(event, ctx);
    case KIVO_EVENT_SYNC_DONE:
      KIVO_LOGI("send syncDone packet.\n");
      return syncDone_step(ctx);
    case KIVO_EVENT_DEFAULT_SCENE:
      KIVO_LOGI("Execute default scene...\n");
      if (!ctx) return -1;
      KIVO_LOGI("sceneId -> 0x%06x\n", *static_cast<const uint32_t*>(ctx));
      return kivo_send_default_scene(*static_cast<const uint32_t*>(ctx));
    case KIVO_EVENT_MQTT_STATE:
      KIVO_LOGI("The mqtt server is change.\n");
      return ctx ? kivo_send_hoststatus_to_mqtt(static_cast<int*>(ctx)) : -1;
    case KIVO_EVENT_ROOM_LIST:
    case KIVO_EVENT_TIMER_BROADCAST:
    case KIVO_EVENT_TIMER_INFO:
    case KIVO_EVENT_HTTP_DEL_DEVINFO:
    case KIVO_EVENT_HTTP_ROOM_INFO:
      return text_event(event, ctx);
    case KIVO_EVENT_DEV_CHECKING: {
      KIVO_LOGI("dev checking!\n");
      int r = dev_checking_handle(ctx);
      if (r == -1) KIVO_LOGW("dev_checking_handle is fail!\n");
      return r;
    }
    case KIVO_EVENT_CONNECT_UPLOAD:
      KIVO_LOGI("the device connect status upload.\n");
      return kivo_send_udpdev_connect(nullptr, nullptr);
    case KIVO_EVENT_MATCHING_TIMEOUT:
      return matching_timeout_handler();
    case KIVO_EVENT_STATUS_SYNC_AGAIN:
      return sub_dev_status_sync_again(ctx);
    case KIVO_EVENT_ONLINE_SYNC_AGAIN:
      return sub_dev_online_sync_again(ctx);
    default:
      return 0;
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
