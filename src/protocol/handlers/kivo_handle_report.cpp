// Reports of sub-devices: JSON status ("dat", "jsonStatus"), raw binary status
// ("binStatus", "statusCheckRes"), connection lists ("connect"), heartbeats
// ("hb"), the time request ("Utm") and acknowledgements ("ret", "res").
//
// Handlers that keep state on the record (status text, raw status) refuse a
// record that is not the registry's entry for its MAC: the pipeline's scratch
// record of an unknown sender is cleared after the request, so anything
// allocated in it would be lost.
#include <cstdlib>
#include <cstring>
#include <string>

#include "bus/kivo_uds_publish.h"
#include "model/registry/kivo_devlist.h"
#include "model/identity/kivo_info.h"
#include "model/registry/kivo_linkinglist.h"
#include "protocol/control/kivo_bincmd_retry.h"
#include "protocol/control/kivo_ctrl_route.h"
#include "runtime/kivo_events.h"
#include "protocol/handlers/kivo_handle_status.h"
#include "protocol/handlers/kivo_handle_util.h"
#include "protocol/miniapp/kivo_miniapp_push.h"
#include "protocol/pipeline/kivo_pipeline.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_secret_log.h"
#include "runtime/kivo_timer.h"

namespace {

// Posts a device event carrying a copy of its MAC.
void post_dev_event(kivo_event_loop_t event, const char* mac) {
  // The MAC context is freed here only when posting fails; once posted, it is left to the event
  // loop. A null context posts nothing.
  void* ctx = kivo_event_mac_ctx(mac);
  if (ctx && kivo_event_loop_send(event, ctx) != 0) {
    KIVO_LOGW("event %d of %s could not be posted\n", event, mac);
    free(ctx);
  }
}

// True means the report must be dropped. A null record is logged with an empty MAC.
bool refuse_unregistered(const kivo_subdev_list_t* dev) {
  if (kivo_subdev_is_registered(dev)) return false;
  KIVO_LOGW("'%s' is not a registered device, report ignored\n", dev ? dev->mac : "");
  return true;
}

// Stamps the current tick count as the record's last heartbeat.
void touch_hb(kivo_subdev_list_t* dev) {
  dev->hb_ticks = static_cast<unsigned long>(kivo_get_ticks());
  KIVO_LOGD("update %s device hb_ticks to %ld\n", dev->mac, static_cast<long>(dev->hb_ticks));
}

// The work of "binStatus": store, decode, announce, apply the pending default scene.
void raw_status_apply(kivo_subdev_list_t* dev, const char* b64) {
  // Storing and decoding must both succeed before the status event is posted; either failure stops
  // here with nothing announced.
  if (kivo_subdev_binparam_store(dev, b64) != 0) return;
  if (kivo_subdev_status_decode(dev, dev->mid, dev->binParam) != 0) {
    KIVO_LOGW("hex_to_json is fail!\n");
    return;
  }
  post_dev_event(KIVO_EVENT_JSON_STATUS, dev->mac);
  // The pending default scene is converted and queued after the registry
  // section, from a copy; the entry's scene flag is cleared when it went out.
  const std::string mac = dev->mac;
  // The lambda captures the MAC by value and looks the entry up again under the lock, because the
  // entry may be gone by then. The raw status is copied with its length bounded by binParam_size,
  // so the copy's binParam points at this local string for the whole scene call.
  // kivo_udpdev_set_scene runs without the lock.
  kivo_after_section([mac] {
    kivo_subdev_list_t copy{};
    std::string param;
    {
      auto registry = product_registry_lock();
      const kivo_subdev_list_t* e = product_get_subdev_form_host(mac.c_str());
      if (!e) return;
      product_subdev_copy_plain(e, &copy);
      if (e->binParam) param.assign(e->binParam, strnlen(e->binParam, static_cast<size_t>(e->binParam_size)));
    }
    if (!param.empty()) copy.binParam = param.data();
    const uint8_t before = copy.scene;
    (void)kivo_udpdev_set_scene(&copy, 1, 1, 1, nullptr, nullptr);
    // The scene flag is written back only when the call changed it. The entry is fetched again
    // because it may have been removed while the lock was released.
    if (before != copy.scene) {
      auto registry = product_registry_lock();
      if (kivo_subdev_list_t* e = product_get_subdev_form_host(mac.c_str())) e->scene = copy.scene;
    }
  });
}

// The "r" of an acknowledgement: 0 when it is 200, else logged and -1.
int ack_code(const cJSON* root, const char* kind) {
  // Example: {"r":200} gives 0; {"r":404} logs the code and gives -1; a packet with no "r" also
  // gives -1.
  int r = 0;
  if (!kivo_field_int(root, "r", &r)) {
    KIVO_LOGW("%s packet have not 'r' key!\n", kind);
    return -1;
  }
  if (r != 200) {
    KIVO_LOGW("%s packet r is not 200, r-> %d\n", kind, r);
    return -1;
  }
  return 0;
}

// Registry entries by online state for the "connect" answer.
void connect_lists(cJSON* on, cJSON* off) {
  // Runs inside the registry walk, so the caller must hold the registry lock. Mini app, untyped,
  // UDP, Wi-Fi and gateway entries are left out, and so is an entry carrying the home MAC. The
  // host's own MAC is always appended to the online list last. index serves only the log.
  const std::string home = product_get_mac_str();
  uint32_t index = 0;
  product_subdev_for_each_locked([&](kivo_subdev_list* e) {
    const uint32_t i = index++;
    const dev_type_t t = e->dev_type;
    if (t == DEV_TYPE_MINIPRO || t == DEV_TYPE_NONE || t == DEV_TYPE_UDP || t == DEV_TYPE_WIFI ||
        t == DEV_TYPE_GATEWAY)
      return true;
    if (!home.empty() && home == e->mac) {
      KIVO_LOGW("index %u,type:%d;why the subList have host info %s??????\n", i, t, e->mac);
      return true;
    }
    cJSON_AddItemToArray(e->online == 1 ? on : off, cJSON_CreateString(e->mac));
    return true;
  });
  cJSON_AddItemToArray(on, cJSON_CreateString(product_get_host_mac_str().c_str()));
}

// Marks the registry entry offline if there is one. It then removes the MAC from the linking list
// only when the linking list knows it; an unknown MAC ends quietly.
void connect_offline(const char* mac) {
  KIVO_LOGI("'%s' is offline!\n", mac);
  if (kivo_subdev_list_t* e = product_get_subdev_form_host(mac)) e->online = 0;
  kivo_subdev_info_t info{};
  if (product_linkinglist_dev_get(mac, 0, 1, &info) != 0) return;
  if (product_linkinglist_linedev_offline(mac, info.dev_type) == 0) {
    KIVO_LOGI("delete success\n");
  } else {
    KIVO_LOGW("delete failure\n");
  }
}

// A MAC missing from the registry is ignored, and the linking list is left untouched for it.
void connect_online(const char* mac) {
  KIVO_LOGI("'%s' is online!\n", mac);
  kivo_subdev_list_t* e = product_get_subdev_form_host(mac);
  if (!e) return;
  e->online = 1;
  (void)product_linkinglist_linedev_online(mac, e->dev_type);
}

}  // namespace

// The record's type, MAC and registration are checked before the body. The names and values come
// from "opt"/"p", or from "cols"/"dat" when that pair is not two arrays. With neither pair
// present, 0 is returned and nothing is stored. The stored text always uses the keys "opt", "p"
// and "t":"dat".
int request_handle_dat(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev) {
  if (!dev) {
    KIVO_LOGW("dev_list is NULL\n");
    return -1;
  }
  if (dev->dev_type <= DEV_TYPE_NONE || dev->dev_type >= DEV_TYPE_MAX) {
    KIVO_LOGW("illegal deveice type :%d\n", dev->dev_type);
    return -1;
  }
  if (dev->mac[0] == '\0') {
    KIVO_LOGW("dev_list->mac length is 0 \n");
    return -1;
  }
  if (!root || !data || refuse_unregistered(dev)) return -1;
  const cJSON* names = cJSON_GetObjectItemCaseSensitive(root, "opt");
  const cJSON* values = cJSON_GetObjectItemCaseSensitive(root, "p");
  if (!cJSON_IsArray(names) || !cJSON_IsArray(values)) {
    names = cJSON_GetObjectItemCaseSensitive(root, "cols");
    values = cJSON_GetObjectItemCaseSensitive(root, "dat");
  }
  if (!cJSON_IsArray(names) || !cJSON_IsArray(values)) return 0;
  kivo_cjson_ptr status(cJSON_CreateObject());
  cJSON_AddItemToObject(status.get(), "opt", cJSON_Duplicate(names, 1));
  cJSON_AddItemToObject(status.get(), "p", cJSON_Duplicate(values, 1));
  cJSON_AddStringToObject(status.get(), "t", "dat");
  kivo_cjson_text text(cJSON_PrintUnformatted(status.get()));
  // A failed print or store returns -1 before kivo_jsonStatus_handle runs.
  if (!text || kivo_subdev_status_store(dev, text.get(), strlen(text.get())) != 0) return -1;
  (void)kivo_jsonStatus_handle(dev);
  return 0;
}

// The heartbeat of a UDP device is refreshed before the MAC checks. A "mac" that differs from the
// record's is refused. Once the MAC matches, the "ret" 200 answer is sent whether "binStatus" is
// missing or fails to apply.
int request_handle_binStatus(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev) {
  if (!root || !data || !dev) return -1;
  if (refuse_unregistered(dev)) return -1;
  if (dev->dev_type == DEV_TYPE_UDP) touch_hb(dev);
  const char* mac = kivo_field_str(root, "mac");
  if (!mac) {
    KIVO_LOGW("lack mac key!\n");
    return -1;
  }
  if (strcmp(mac, dev->mac) != 0) {
    KIVO_LOGW("status packet mac is err!\n");
    return -1;
  }
  if (const char* b64 = kivo_field_str(root, "binStatus")) raw_status_apply(dev, b64);
  kivo_cjson_ptr reply(cJSON_CreateObject());
  cJSON_AddStringToObject(reply.get(), "t", "ret");
  cJSON_AddNumberToObject(reply.get(), "r", 200);
  cJSON_AddStringToObject(reply.get(), "mac", product_get_mac_str().c_str());
  return kivo_handle_reply(data, reply.get(), AES_KEY_TYPE_RANDOM);
}

// Settles this MAC's pending binary command in the retry list with 1, refreshes the heartbeat of a
// UDP device, and applies any raw status. No answer is sent.
int request_handle_statusCheckRes(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev) {
  if (!root || !data || !dev) return -1;
  if (refuse_unregistered(dev)) return -1;
  (void)bincmd_res_handle(kivo_bincmd_retry_list(), dev->mac, 1);
  if (dev->dev_type == DEV_TYPE_UDP) touch_hb(dev);
  if (const char* b64 = kivo_field_str(root, "binStatus")) raw_status_apply(dev, b64);
  return 0;
}

// For a Wi-Fi device, the whole request text is stored only while the record has no status text;
// after that, only its shadow is updated from "cols"/"dat". Other types store the request text on
// every report, bounded by req_size.
int request_handle_jsonStatus(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev) {
  if (!root || !data || !dev) return -1;
  if (refuse_unregistered(dev)) return -1;
  const bool empty = !dev->data || dev->data[0] == '\0';
  if ((empty || dev->dev_type != DEV_TYPE_WIFI) &&
      kivo_subdev_status_store(dev, data->req_data, strnlen(data->req_data, data->req_size)) != 0)
    return -1;
  if (dev->dev_type == DEV_TYPE_WIFI) {
    const cJSON* cols = cJSON_GetObjectItemCaseSensitive(root, "cols");
    const cJSON* dat = cJSON_GetObjectItemCaseSensitive(root, "dat");
    if (cJSON_IsArray(cols) && cJSON_IsArray(dat)) (void)kivo_update_shadow_data(cols, dat, dev);
  }
  // Power gateways and central controllers get both the MQTT and the local status event.
  if (dev->dev_type == DEV_TYPE_PWRGATEWAY || dev->dev_type == DEV_TYPE_CENTCTRL) {
    post_dev_event(KIVO_EVENT_JSON_STATUS_MQTT, dev->mac);
    post_dev_event(KIVO_EVENT_JSON_STATUS, dev->mac);
  }
  kivo_cjson_ptr reply(cJSON_CreateObject());
  cJSON_AddStringToObject(reply.get(), "t", "ret");
  cJSON_AddNumberToObject(reply.get(), "r", 200);
  if (kivo_handle_reply(data, reply.get(), AES_KEY_TYPE_RANDOM) != 0) return -1;
  // The answer is logged through kivo_mask_payload, not as plain text.
  KIVO_LOGI("rsp data : %s\n", kivo_mask_payload(data->rsp_data).c_str());
  return 0;
}

// Both "offlineSub" and "onlineSub" must be arrays; non-string elements are skipped. Offline MACs
// are applied before online ones, so a MAC listed in both ends up online with a linking-list
// entry.
int request_handle_connect(cJSON* root, request_data_t* data, kivo_subdev_list_t*) {
  if (!root || !data) return -1;
  const cJSON* offline = cJSON_GetObjectItemCaseSensitive(root, "offlineSub");
  if (!cJSON_IsArray(offline)) {
    KIVO_LOGW("connect packet have not 'joffline' key, or cjson type is err!\n");
    return -1;
  }
  const cJSON* online = cJSON_GetObjectItemCaseSensitive(root, "onlineSub");
  if (!cJSON_IsArray(online)) {
    KIVO_LOGW("connect packet have not 'jonline' key, or cjson type is err!\n");
    return -1;
  }
  auto registry = product_registry_lock();
  const cJSON* mac = nullptr;
  cJSON_ArrayForEach(mac, offline) {
    if (cJSON_IsString(mac)) connect_offline(mac->valuestring);
  }
  cJSON_ArrayForEach(mac, online) {
    if (cJSON_IsString(mac)) connect_online(mac->valuestring);
  }
  kivo_cjson_ptr reply(cJSON_CreateObject());
  cJSON_AddStringToObject(reply.get(), "t", "connect");
  cJSON_AddNumberToObject(reply.get(), "online", 1);
  cJSON_AddStringToObject(reply.get(), "mac", product_get_mac_str().c_str());
  cJSON* on = cJSON_AddArrayToObject(reply.get(), "onlineSub");
  cJSON* off = cJSON_AddArrayToObject(reply.get(), "offlineSub");
  connect_lists(on, off);
  // The registry lock is released before the answer is sent and before the host's online list is
  // published.
  registry.unlock();
  const int rc = kivo_handle_reply(data, reply.get(), AES_KEY_TYPE_DEFAULT);
  (void)event_host_onlinesub_publish();
  return rc;
}

// The checks run in this order: "cid" present, record bound (non-empty mid and registered), then
// "cid" equal to the record's MAC. A UDP device waiting for release is sent a reset and gets no
// "hbok". RSSI changes only when the packet carries it.
int request_handle_hb(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev) {
  if (!root || !data || !dev) return -1;
  const char* cid = kivo_field_str(root, "cid");
  if (!cid) {
    KIVO_LOGW("pack packet have not 't' key!\n");
    return -1;
  }
  if (dev->mid[0] == '\0' || !kivo_subdev_is_registered(dev)) {
    KIVO_LOGW("'%s' device may not be bound. It Rebinding required.\n", dev->mac);
    return -1;
  }
  if (strcmp(cid, dev->mac) != 0) {
    KIVO_LOGW("hb packet cid is err!\n");
    return -1;
  }
  if (dev->dev_type == DEV_TYPE_UDP && dev->f_register == SERVER_RELEASE) {
    (void)subdev_udp_reset_command_send(dev);
    KIVO_LOGW("this device is waitting release,send the reset command and do not responese the hbok!\n");
    return -1;
  }
  int rssi = 0;
  if (kivo_field_int(root, "RSSI", &rssi)) dev->RSSI = rssi;
  touch_hb(dev);
  kivo_cjson_ptr reply(cJSON_CreateObject());
  cJSON_AddStringToObject(reply.get(), "t", "hbok");
  if (kivo_handle_reply(data, reply.get(), AES_KEY_TYPE_DEFAULT) != 0) return -1;
  // A UDP device with no raw status yet is asked for a status check, but only after "hbok" went
  // out.
  if (dev->dev_type == DEV_TYPE_UDP && !dev->binParam) (void)subdev_udp_statusCheck_send(dev);
  return 0;
}

int request_handle_Utm(cJSON*, request_data_t* data, kivo_subdev_list_t*) {
  if (!data) return -1;
  kivo_cjson_ptr reply(cJSON_CreateObject());
  cJSON_AddStringToObject(reply.get(), "t", "resUtm");
  cJSON_AddStringToObject(reply.get(), "time", product_get_systime().c_str());
  return kivo_handle_reply(data, reply.get(), AES_KEY_TYPE_RANDOM);
}

int request_handle_ret(cJSON* root, request_data_t*, kivo_subdev_list_t* dev) {
  if (ack_code(root, "ret") != 0) return -1;
  // An acknowledgement from the mini app stops the checkRes retries.
  if (dev && dev->dev_type == DEV_TYPE_MINIPRO) checkRes_send_retry_cansle();
  return 0;
}

// Central controllers and Wi-Fi devices settle their pending binary command with 1. UDP devices
// settle it with 0 when the answer carries "code" and with 1 otherwise, and their heartbeat is
// refreshed. Other types only have the code checked.
int request_handle_res(cJSON* root, request_data_t*, kivo_subdev_list_t* dev) {
  if (ack_code(root, "res") != 0) return -1;
  if (!dev) return 0;
  if (dev->dev_type == DEV_TYPE_CENTCTRL || dev->dev_type == DEV_TYPE_WIFI) {
    (void)bincmd_res_handle(kivo_bincmd_retry_list(), dev->mac, 1);
  } else if (dev->dev_type == DEV_TYPE_UDP) {
    const bool has_code = cJSON_GetObjectItemCaseSensitive(root, "code") != nullptr;
    (void)bincmd_res_handle(kivo_bincmd_retry_list(), dev->mac, has_code ? 0 : 1);
    touch_hb(dev);
  }
  return 0;
}
