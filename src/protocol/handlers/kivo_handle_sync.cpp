// The host's own lists pushed to the mini app page by page, and the mini
// app's acknowledgements that drive the paging ("DevOnlineRes",
// "DevOnlineDone", "CheckResRes", "CheckResDone", "syncPersistent",
// "devListPushRes"); the status refresh request "checksub"; the activation
// of the host in its home network ("activation").
//
// Next-page indexes come from the acknowledgement ("i" + "num"), computed in
// 64 bits; a negative or oversized index sends nothing. Handlers run on the
// pipeline thread with the registry lock held.
#include <cjson/cJSON.h>

#include <cstring>
#include <string>

#include "bus/kivo_uds_publish.h"
#include "model/identity/kivo_info.h"
#include "model/registry/kivo_devlist.h"
#include "model/registry/kivo_linkinglist.h"
#include "protocol/handlers/kivo_handle_bind.h"
#include "protocol/handlers/kivo_handle_hooks.h"
#include "protocol/handlers/kivo_handle_util.h"
#include "protocol/miniapp/kivo_miniapp_push.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"

namespace {

// The sync type that ends a synchronisation.
constexpr int kSyncEnded = 15;

// The linking list a sync type 0, 1 or 2 selects (null for other types).
kivo_subdev_info_list_t* linking_list(int type) {
  // Types 0, 1 and 2 select the sub linking list, the CAN linking list and the 485 linking list of
  // the host; any other type gives null.
  kivo_host_info_t* h = product_get_host_list();
  switch (type) {
    case 0:
      return h->subLinkingList;
    case 1:
      return h->list_can_linking;
    case 2:
      return h->list_485_linking;
    default:
      return nullptr;
  }
}

// Must cover the same types as the switch in linking_list(); callers use it to choose the
// linking-list path before they call linking_list().
bool is_linking_type(int type) { return type >= 0 && type <= 2; }

// The acknowledged next index, or -1 (logged) when it cannot be used.
long long next_index(const cJSON* root, const char* what) {
  // The index is the first entry of the next page, taken from the acknowledgement's "i" and "num".
  // The failure is logged here, so callers only return -1.
  const long long next = kivo_miniapp_next_index(root);
  if (next < 0) KIVO_LOGW("%s: \"i\" and \"num\" do not give a page index\n", what);
  return next;
}

// Status and online requests for every device of `type`.
void check_all(int type) {
  (void)uds_subdev_status_check_publish(type, "status", "0");
  (void)uds_subdev_status_check_publish(type, "online", "0");
}

}  // namespace

// Refreshes status in one of two ways. A "mac" member asks for every device; a "sub" member asks
// for that one registered device. No reply is written.
int request_handle_checksub(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev) {
  if (!root || !data || !dev) return -1;
  // Only the presence of "mac" counts; its value is never read. After the host status upload,
  // fastcon devices are always checked. CAN and 485 devices are checked only when the host counts
  // some; the MAC "0" addresses every device of a type.
  if (cJSON_GetObjectItemCaseSensitive(root, "mac")) {
    (void)kivo_hook_host_status_upload();
    const kivo_host_info_t* h = product_get_host_list();
    check_all(DEV_TYPE_FASTCON);
    if (h->canCnt > 0) check_all(DEV_TYPE_CAN);
    if (h->d485Cnt > 0) check_all(DEV_TYPE_485);
    return 0;
  }
  const char* sub = kivo_field_str(root, "sub");
  if (!sub) {
    KIVO_LOGW("checksub without \"mac\" or \"sub\"\n");
    return -1;
  }
  // The device's dev_type picks which bus service is asked, and its MAC narrows the request to
  // that device.
  const kivo_subdev_list_t* e = product_get_subdev_form_host(sub);
  if (!e) {
    KIVO_LOGW("%s sub device is not exist!\n", sub);
    return -1;
  }
  (void)uds_subdev_status_check_publish(e->dev_type, "status", e->mac);
  (void)uds_subdev_status_check_publish(e->dev_type, "online", e->mac);
  return 0;
}

// Each acknowledged online page triggers the next one, starting at the acknowledged index.
int request_handle_devOnlineRes(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev) {
  if (!root || !data || !dev) return -1;
  const long long next = next_index(root, "DevOnlineRes");
  if (next < 0) return -1;
  if (checkRes_devOnlinePush_send(dev, static_cast<int>(next), false) != 0) {
    KIVO_LOGW("checkRes_devOnlinePush_send failed!\n");
    return -1;
  }
  return 0;
}

// A "sum" that is missing, negative or unequal to devCnt is only logged. For example, devCnt 12
// and sum 11 log a warning, yet the retry is still cancelled and 0 is returned.
int request_handle_devOnlineDone(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev) {
  if (!root || !data || !dev) return -1;
  int sum = -1;
  const uint32_t count = product_get_host_list()->devCnt;
  if (!kivo_field_int(root, "sum", &sum) || sum < 0 || static_cast<uint32_t>(sum) != count)
    KIVO_LOGW("devOnline push number failed!dev count is %u ,push number is %d\n", count, sum);
  checkRes_send_retry_cansle();
  return 0;
}

int request_handle_checkResRes(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev) {
  if (!root || !data || !dev) return -1;
  const long long next = next_index(root, "CheckResRes");
  if (next < 0) return -1;
  if (checkRes_checkResPush_send(dev, static_cast<int>(next), false) != 0) {
    KIVO_LOGW("checkRes_checkResPush_send failed!\n");
    return -1;
  }
  return 0;
}

int request_handle_checkResDone(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev) {
  if (!root || !data || !dev) return -1;
  checkRes_send_retry_cansle();
  return 0;
}

// Takes the registry lock only around the write of t_syncPersistent and releases it before
// anything is sent. oper 0 ends the sync with kSyncEnded. oper 1 needs a type in [0,
// DEV_TYPE_ALL_MAX). Any other input returns -1 and leaves the state unchanged.
int kivo_syncPersistent_handle(const cJSON* root) {
  int oper = -1, type = -1;
  if (!root || !kivo_field_int(root, "oper", &oper)) {
    KIVO_LOGW("value error!\n");
    return -1;
  }
  if (oper == 0) {
    auto registry = product_registry_lock();
    product_get_host_list()->t_syncPersistent = static_cast<dev_type_t>(kSyncEnded);
    return 0;
  }
  if (oper != 1 || !kivo_field_int(root, "type", &type) || type < 0 || type >= DEV_TYPE_ALL_MAX) {
    KIVO_LOGW("value error!\n");
    return -1;
  }
  {
    auto registry = product_registry_lock();
    product_get_host_list()->t_syncPersistent = static_cast<dev_type_t>(type);
  }
  // Linking types send their list with a first argument of 0. DEV_TYPE_OPGATEWAY gets a status
  // check instead, and its publish result is returned as is. All other types send with 1 and no
  // list.
  if (is_linking_type(type)) return event_syncAckHttp_send(0, linking_list(type), type) < 0 ? -1 : 0;
  if (type == DEV_TYPE_OPGATEWAY) return uds_subdev_status_check_publish(type, "status", "0");
  return event_syncAckHttp_send(1, nullptr, type) < 0 ? -1 : 0;
}

// A missing "oper" leaves -1 and so falls into the value error. oper 0 also cancels the pending
// push retry.
int request_handle_syncPersistent(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev) {
  if (!root || !data || !dev) return -1;
  int oper = -1, type = -1;
  (void)kivo_field_int(root, "oper", &oper);
  kivo_host_info_t* h = product_get_host_list();
  if (oper == 0) {
    h->t_syncPersistent = static_cast<dev_type_t>(kSyncEnded);
    checkRes_send_retry_cansle();
    return 0;
  }
  if (oper != 1 || !kivo_field_int(root, "type", &type) || type < 0 || type >= DEV_TYPE_ALL_MAX) {
    KIVO_LOGW("value error!\n");
    return -1;
  }
  h->t_syncPersistent = static_cast<dev_type_t>(type);
  int sum = 0;
  if (is_linking_type(type)) {
    kivo_subdev_info_list_t* list = linking_list(type);
    if (list) {
      // Resets the linking list's acknowledged index to all ones before page 0 is pushed.
      // devListPushRes later stores each acknowledged next index here.
      list->synced_index.store(0xFFFFFFFFu);
      sum = static_cast<int>(product_subdev_info_list_count(list));
      (void)kivo_miniApp_devListPush_send(dev, false, 0, list, type);
    }
  } else {
    // For DEV_TYPE_OPGATEWAY the count is still reported, but a status check is published instead
    // of a list push.
    sum = product_subDevList_devType_count(h->subList, KIVO_SUBLIST_SLOTS, type);
    if (type == DEV_TYPE_OPGATEWAY) (void)uds_subdev_status_check_publish(type, "status", "0");
    else (void)kivo_miniApp_devListPush_send(dev, true, 0, h, type);
  }
  // The acknowledgement carries "sum" so the mini app can tell when paging is done. devListPushRes
  // ends the sync once the acknowledged next index reaches the "sum" it sends back.
  kivo_cjson_ptr reply(cJSON_CreateObject());
  cJSON_AddStringToObject(reply.get(), "t", "syncPersistentAck");
  cJSON_AddStringToObject(reply.get(), "mac", product_get_mac_str().c_str());
  cJSON_AddNumberToObject(reply.get(), "sum", sum);
  return kivo_handle_reply(data, reply.get(), AES_KEY_TYPE_RANDOM);
}

// Example: with sum 25, i 20 and num 5, next is 25 and the sync ends. With i 10 and num 10, next
// is 20 and the page starting at entry 20 is pushed.
int request_handle_devListPushRes(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev) {
  if (!root || !data || !dev) return -1;
  const long long next = next_index(root, "devListPushRes");
  int sum = 0;
  if (next < 0 || !kivo_field_int(root, "sum", &sum)) {
    KIVO_LOGW("devListPushRes without \"i\", \"num\" or \"sum\"\n");
    return -1;
  }
  if (next >= sum) {
    KIVO_LOGI("sync done!\n");
    checkRes_send_retry_cansle();
    return 0;
  }
  kivo_host_info_t* h = product_get_host_list();
  // The list type was stored by the last syncPersistent with oper 1. kSyncEnded means oper 0 ended
  // it, so there is nothing to page.
  const int type = h->t_syncPersistent;
  if (type == kSyncEnded) {
    KIVO_LOGW("no device list synchronisation is running\n");
    return -1;
  }
  if (is_linking_type(type)) {
    kivo_subdev_info_list_t* list = linking_list(type);
    if (!list) return -1;
    list->synced_index.store(static_cast<uint32_t>(next));
    return kivo_miniApp_devListPush_send(dev, false, static_cast<int>(next), list, type);
  }
  return kivo_miniApp_devListPush_send(dev, true, static_cast<int>(next), h, type);
}

// Answers only a host that is inactive (status 0) and holds a non-empty Gnetkey. The answer goes
// through the mini app retry sender rather than the pipeline reply, so rsp stays empty. The
// activation state changes only after that send succeeded.
int request_handle_activation(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev) {
  if (!root || !data || !dev) return -1;
  const char* t = kivo_field_str(root, "t");
  if (!t || strcmp(t, "activation") != 0) return -1;
  const std::string gnetkey = product_get_Gnetkey();
  if (product_get_active_status() != 0 || gnetkey.empty()) {
    KIVO_LOGW("host isn't need to activated!\n");
    return -1;
  }
  kivo_cjson_ptr answer(cJSON_CreateObject());
  cJSON_AddStringToObject(answer.get(), "t", "activationRes");
  cJSON_AddStringToObject(answer.get(), "Gnetkey", gnetkey.c_str());
  kivo_cjson_text text(cJSON_PrintUnformatted(answer.get()));
  if (!text || miniApp_retry_response_send(dev, text.get()) != 0) {
    KIVO_LOGW("activationRes send failed\n");
    return -1;
  }
  (void)product_set_activation(2, 0);
  return 0;
}

// root is ignored. When activation is possible, it answers 200 and switches the state. Otherwise
// it answers 200 for an already active host, and 500 for an inactive host without a Gnetkey.
int kivo_activation_handle(const cJSON* root) {
  (void)root;
  const std::string gnetkey = product_get_Gnetkey();
  if (product_get_active_status() == 0 && !gnetkey.empty()) {
    (void)event_activationResHttp_send(gnetkey.c_str(), 200);
    (void)product_set_activation(2, 0);
    KIVO_LOGI("change to activating!\n");
    return 0;
  }
  return event_activationResHttp_send(gnetkey.c_str(), product_get_active_status() != 0 ? 200 : 500);
}
