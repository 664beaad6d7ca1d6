// Device kinds: display names, the type adapter from the model
// configuration, the filters, and the JSON arrays built from the table.
#include <cstring>

#include "model/registry/kivo_devlist.h"
#include "model/registry/kivo_devlist_identity.h"
#include "model/registry/kivo_devlist_internal.h"
#include "model/registry/kivo_linkinglist.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_mid_config.h"

using namespace kivo_devlist_detail;

namespace {

// Held as a double so the check against cJSON's `valuedouble` catches values beyond the enum
// before `valueint` is used; the bound is inclusive, so a `type_value` equal to DEV_TYPE_MJGATEWAY
// is accepted.
constexpr double kMaxType = DEV_TYPE_MJGATEWAY;
// Exclusive bound: a `class_value` equal to DEV_CLASS_TYPE_MAX is refused, unlike the type bound
// above.
constexpr double kClassMax = DEV_CLASS_TYPE_MAX;

// product_get_subdev_type_str indexes this table by the type value directly, so it must hold one
// name per value from 0 through DEV_TYPE_MJGATEWAY, in enum order.
const char* const kTypeNames[] = {"NONE", "CAN",      "485",     "UDP",        "FASTCON", "MINIPRO", "CENTCTRL",
                                  "HOST", "PWRGATEWAY", "GATEWAY", "BLE",       "WIFI",    "OPGATEWAY", "OPDEV",
                                  "MJGATEWAY"};

// The model's object in the configuration, or null. `doc` keeps it alive.
const cJSON* model_entry(const std::shared_ptr<const cJSON>& doc, const char* mid) {
  // A null result can be passed straight to cJSON_GetObjectItemCaseSensitive, which returns null
  // for a null object; the lookups below rely on this and then fail their number check.
  if (!doc || !mid || mid[0] == '\0') return nullptr;
  const cJSON* e = cJSON_GetObjectItemCaseSensitive(doc.get(), mid);
  return cJSON_IsObject(e) ? e : nullptr;
}

}  // namespace

const char* product_get_subdev_type_str(int type) {
  // Zero, negative and too-large values all give "NONE", so the table is never read outside its
  // range.
  if (type <= 0 || type > DEV_TYPE_MJGATEWAY) return kTypeNames[0];
  return kTypeNames[type];
}

int product_get_subdev_type_by_config(const char* mid) {
  // `doc` stays alive until return, so the items read from it stay valid.
  auto doc = get_mid_config_json();
  const cJSON* t = cJSON_GetObjectItemCaseSensitive(model_entry(doc, mid), "type_value");
  // Only the range is checked, so a fractional value such as 3.7 passes and `valueint` gives 3. A
  // missing model, a missing member or a non-number gives DEV_TYPE_NONE.
  if (!cJSON_IsNumber(t) || t->valuedouble < 0 || t->valuedouble > kMaxType) return DEV_TYPE_NONE;
  return t->valueint;
}

dev_class_t get_dev_class_type_by_mid(const char* mid) {
  auto doc = get_mid_config_json();
  const cJSON* c = cJSON_GetObjectItemCaseSensitive(model_entry(doc, mid), "class_value");
  if (!cJSON_IsNumber(c) || c->valuedouble < 0 || c->valuedouble >= kClassMax) return DEV_CLASS_TYPE_NONE;
  return static_cast<dev_class_t>(c->valueint);
}

// Returns -2 for a null argument and -1 for every other failure, leaving `dev_type` unchanged. A
// model found in the configuration decides the type; the linking list is consulted only when the
// model is absent there.
int product_subdev_type_adapter(kivo_subdev_list* subdev) {
  if (!subdev) {
    KIVO_LOG_INVALID_ARG("subdev");
    return -2;
  }
  if (subdev->mid[0] == '\0') {
    KIVO_LOGW("%s device mid is null\n", subdev->mac);
    return -1;
  }
  auto doc = get_mid_config_json();
  const cJSON* entry = model_entry(doc, subdev->mid);
  if (entry) {
    const cJSON* t = cJSON_GetObjectItemCaseSensitive(entry, "type_value");
    // The three checks reject the same cases as product_get_subdev_type_by_config, but each logs
    // its own reason.
    if (!t) {
      KIVO_LOGW("mid %s haven't type value\n", subdev->mid);
      return -1;
    }
    if (!cJSON_IsNumber(t)) {
      KIVO_LOGW("Is't number type\n");
      return -1;
    }
    if (t->valuedouble < 0 || t->valuedouble > kMaxType) {
      KIVO_LOGW("type value is illegal:%d\n", t->valueint);
      return -1;
    }
    subdev->dev_type = static_cast<dev_type_t>(t->valueint);
    KIVO_LOGI("mid %s is adpted to type %d\n", subdev->mid, subdev->dev_type);
    return 0;
  }
  KIVO_LOGW("mid %s isn't existed in mid config\n", subdev->mid);
  kivo_subdev_info_t info{};
  // The linking-list record for the MAC is the fallback. A failed lookup, or a record whose type
  // is DEV_TYPE_NONE, gives -1.
  if (product_linkinglist_dev_get(subdev->mac, DEV_TYPE_NONE, 1, &info) != 0) return -1;
  if (info.dev_type == DEV_TYPE_NONE) {
    KIVO_LOGW("type error!\n");
    return -1;
  }
  subdev->dev_type = info.dev_type;
  return 0;
}

// Returns 0 when the device type `src_devType` passes the filter `pair_devType`, and -1 otherwise.
// Filter 0 accepts CAN and 485. The group filters accept fixed sets of types. DEV_TYPE_CURTAINER
// accepts FASTCON only when `ctx` is "80501"; callers pass the entry's mid as `ctx`. Any other
// filter needs an exact match within 1..DEV_TYPE_MJGATEWAY. For example, src FASTCON with filter
// FASTCON gives 0, while filter -3 never matches.
int product_dev_type_isPaired(int src_devType, int pair_devType, const char* ctx) {
  if (pair_devType > DEV_TYPE_CURTAINER || src_devType > DEV_TYPE_CURTAINER) {
    KIVO_LOGW("parameters illegal: %d %d\n", src_devType, pair_devType);
    return -1;
  }
  bool match = false;
  switch (pair_devType) {
    case 0:
      match = src_devType == DEV_TYPE_CAN || src_devType == DEV_TYPE_485;
      break;
    case DEV_TYPE_GROUP_UDP_CENTCTRL:
      match = src_devType == DEV_TYPE_UDP || src_devType == DEV_TYPE_CENTCTRL;
      break;
    case DEV_TYPE_GROUP_UDP_CENTCTRL_GW:
      match = src_devType == DEV_TYPE_UDP || src_devType == DEV_TYPE_CENTCTRL || src_devType == DEV_TYPE_GATEWAY;
      break;
    case DEV_TYPE_CURTAINER:
      match = src_devType == DEV_TYPE_FASTCON && ctx && strcmp(ctx, "80501") == 0;
      break;
    default:
      match = pair_devType >= 1 && pair_devType <= DEV_TYPE_MJGATEWAY && src_devType == pair_devType;
      break;
  }
  return match ? 0 : -1;
}

int product_subDevList_devType_count(kivo_subdev_list* const* list, uint32_t size, int filter) {
  if (!list) {
    KIVO_LOG_INVALID_ARG("list");
    return 0;
  }
  // A filter of 0 counts nothing here, so product_devList_subdev_jsonArry_get returns null for
  // that filter.
  if (filter == 0) {
    KIVO_LOGW("type error!\n");
    return 0;
  }
  KIVO_REGISTRY_EXPECT_HELD();
  int count = 0;
  // The count stops at the first empty slot, even when `size` is larger.
  for (uint32_t i = 0; i < size && list[i]; i++) {
    if (product_dev_type_isPaired(list[i]->dev_type, filter, list[i]->mid) == 0) count++;
  }
  return count;
}

namespace {

cJSON* entry_json(const char* mac, int macId, const char* name, uint32_t roomId, const char* mid, const char* hid,
                  const char* key, const char* ver, const char* vender) {
  cJSON* o = cJSON_CreateObject();
  cJSON_AddStringToObject(o, "mac", mac);
  cJSON_AddNumberToObject(o, "macId", macId);
  cJSON_AddStringToObject(o, "name", name);
  cJSON_AddNumberToObject(o, "roomId", roomId);
  cJSON_AddStringToObject(o, "mid", mid);
  cJSON_AddStringToObject(o, "hid", hid);
  cJSON_AddStringToObject(o, "key", key);
  cJSON_AddStringToObject(o, "ver", ver);
  cJSON_AddStringToObject(o, "vender", vender);
  return o;
}

}  // namespace

// Pages through the matching entries: it skips the first `start` matches, then adds up to `max` of
// them. For example, with 5 matches, start 2 and max 2, it adds the third and fourth matches. It
// returns null once `start` reaches the number of matches. A `max` of 0 below that point gives an
// empty array.
cJSON* product_devList_subdev_jsonArry_get(kivo_host_info_t* host_list, uint32_t start, uint32_t max, int filter) {
  if (!host_list) {
    KIVO_LOG_INVALID_ARG("host");
    return nullptr;
  }
  // The count and the walk both run under one lock hold, so they see the same table.
  auto g = product_registry_lock();
  int total = product_subDevList_devType_count(host_list->subList, host_list->devCnt, filter);
  if (total < 0 || start >= static_cast<uint32_t>(total)) {
    KIVO_LOGI("get done!\n");
    return nullptr;
  }
  cJSON* arr = cJSON_CreateArray();
  uint32_t seen = 0, added = 0;
  for (uint32_t i = 0; i < host_list->devCnt && host_list->subList[i] && added < max; i++) {
    const kivo_subdev_list* e = host_list->subList[i];
    if (product_dev_type_isPaired(e->dev_type, filter, e->mid) != 0) continue;
    // `seen` counts only matches, so `start` is an offset among matching entries, not a table
    // index.
    if (seen++ < start) continue;
    cJSON_AddItemToArray(arr, entry_json(e->mac, e->macId, e->name, e->roomId, e->mid, e->hid, e->key, e->ver,
                                         e->vender));
    added++;
  }
  return arr;
}

// Here `start` is a list index, and skipped non-matching entries still use up positions. A page
// can therefore hold fewer than `max` items before the end, and null comes only when `start` is
// past the list size. This function takes the list's own mutex, not the registry lock.
cJSON* product_devList_info_jsonArry_get(kivo_subdev_info_list_t* list, uint32_t start, uint32_t max, int filter) {
  if (!list) {
    KIVO_LOG_INVALID_ARG("list");
    return nullptr;
  }
  std::lock_guard<std::mutex> lg(list->lock);
  if (start >= list->list.size()) {
    KIVO_LOGI("get done!\n");
    return nullptr;
  }
  cJSON* arr = cJSON_CreateArray();
  uint32_t added = 0;
  for (size_t i = start; i < list->list.size() && added < max; i++) {
    const kivo_subdev_info* e = list->list[i].get();
    if (product_dev_type_isPaired(e->dev_type, filter, e->mid) != 0) continue;
    cJSON_AddItemToArray(arr, entry_json(e->mac, e->macId, e->name, e->roomId, e->mid, e->hid, e->key, e->ver,
                                         e->vender));
    added++;
  }
  return arr;
}

cJSON* product_get_fastcon_Id_List() {
  uint32_t gnet_id = devlist_identity_gnet_id();  // read before the registry lock
  auto g = product_registry_lock();
  return product_get_fastcon_Id_List_locked(gnet_id);
}

// Array layout is [gnet_id, macId, ...] with one macId for each FASTCON or CENTCTRL entry; empty
// slots are skipped rather than ending the walk.
cJSON* product_get_fastcon_Id_List_locked(uint32_t gnet_id) {
  KIVO_REGISTRY_EXPECT_HELD();
  kivo_host_info_t& h = host();
  cJSON* arr = cJSON_CreateArray();
  cJSON_AddItemToArray(arr, cJSON_CreateNumber(gnet_id));
  for (uint32_t i = 0; i < h.devCnt; i++) {
    const kivo_subdev_list* e = h.subList[i];
    if (e && (e->dev_type == DEV_TYPE_FASTCON || e->dev_type == DEV_TYPE_CENTCTRL)) {
      cJSON_AddItemToArray(arr, cJSON_CreateNumber(e->macId));
    }
  }
  return arr;
}

cJSON* product_get_BLE_Id_List() {
  auto g = product_registry_lock();
  return product_get_BLE_Id_List_locked();
}

// Unlike the list above, this array has no leading network id, and UDP entries whose macId is 0
// are left out.
cJSON* product_get_BLE_Id_List_locked() {
  KIVO_REGISTRY_EXPECT_HELD();
  kivo_host_info_t& h = host();
  cJSON* arr = cJSON_CreateArray();
  for (uint32_t i = 0; i < h.devCnt; i++) {
    const kivo_subdev_list* e = h.subList[i];
    if (e && e->dev_type == DEV_TYPE_UDP && e->macId != 0) cJSON_AddItemToArray(arr, cJSON_CreateNumber(e->macId));
  }
  return arr;
}
