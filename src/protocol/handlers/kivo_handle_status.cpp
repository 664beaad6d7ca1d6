// The "status" command: a peer asks for attributes of the host or of one
// device ("mac"/"sub" with "cols"), or for the stored status of several
// devices at once ("list"). The answer is always a "dat" packet.
#include <cstring>
#include <string>

#include "model/registry/kivo_devlist.h"
#include "model/identity/kivo_info.h"
#include "protocol/handlers/kivo_handle_status.h"
#include "protocol/handlers/kivo_handle_util.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"

namespace {

// Adds the value of `name` for the host (dev null) or a device to `dat`;
// false when the name is not answered.
bool add_value(const char* name, const kivo_subdev_list_t* dev, cJSON* dat) {
  // "host", "time" and "active" are always host-wide. "ver", "hid" and "mid" come from the device
  // when one is given. "rssi" is answered only for UDP devices; for the host or other types it is
  // reported as not answered.
  std::string text;
  if (strcmp(name, "host") == 0) {
    text = product_get_dis_host();
  } else if (strcmp(name, "ver") == 0) {
    // Device fields are read with strnlen against their size, so an unterminated array stays in
    // bounds.
    text = dev ? std::string(dev->ver, strnlen(dev->ver, sizeof dev->ver)) : product_get_protocol_ver();
  } else if (strcmp(name, "hid") == 0) {
    text = dev ? std::string(dev->hid, strnlen(dev->hid, sizeof dev->hid)) : product_get_hid();
  } else if (strcmp(name, "mid") == 0) {
    text = dev ? std::string(dev->mid, strnlen(dev->mid, sizeof dev->mid)) : product_get_mid_str();
  } else if (strcmp(name, "rssi") == 0 && dev && dev->dev_type == DEV_TYPE_UDP) {
    cJSON_AddItemToArray(dat, cJSON_CreateNumber(dev->RSSI));
    return true;
  } else if (strcmp(name, "time") == 0) {
    text = product_get_systime();
  } else if (strcmp(name, "active") == 0) {
    cJSON_AddItemToArray(dat, cJSON_CreateNumber(product_get_active_status()));
    return true;
  } else {
    return false;
  }
  cJSON_AddItemToArray(dat, cJSON_CreateString(text.c_str()));
  return true;
}

// One target: the host or a device.
int status_single(const cJSON* root, const char* target, request_data_t* data, kivo_subdev_list_t* dev) {
  // A target naming the record itself takes the record's type; otherwise the
  // home or host MAC addresses the host.
  const bool host = strcmp(target, dev->mac) == 0 ? dev->dev_type == DEV_TYPE_HOST : kivo_is_host_mac(target);
  kivo_subdev_list_t* entry = host ? nullptr : product_get_subdev_form_host(target);
  // An unregistered target falls back to the requesting record. Its values are returned under its
  // own MAC, or under the target when that MAC is empty.
  if (!host && !entry) entry = dev;
  kivo_cjson_ptr reply(cJSON_CreateObject());
  if (host) {
    cJSON_AddStringToObject(reply.get(), "mac", product_get_mac_str().c_str());
  } else {
    cJSON_AddStringToObject(reply.get(), "mac", entry->mac[0] ? entry->mac : target);
  }
  cJSON* cols = cJSON_AddArrayToObject(reply.get(), "cols");
  cJSON* dat = cJSON_AddArrayToObject(reply.get(), "dat");
  const cJSON* names = cJSON_GetObjectItemCaseSensitive(root, "cols");
  const cJSON* name = nullptr;
  if (cJSON_IsArray(names)) {
    cJSON_ArrayForEach(name, names) {
      if (!cJSON_IsString(name)) continue;
      // Only answered names are added to "cols", so "cols" and "dat" stay aligned. For example,
      // ["ver","foo","mid"] yields cols ["ver","mid"] with two values.
      if (add_value(name->valuestring, host ? nullptr : entry, dat)) {
        cJSON_AddItemToArray(cols, cJSON_CreateString(name->valuestring));
      } else {
        KIVO_LOGW("'%s' is illegal!\n", name->valuestring);
      }
    }
  }
  // r is always 200 here, even when no name was answered.
  cJSON_AddStringToObject(reply.get(), "t", "dat");
  cJSON_AddNumberToObject(reply.get(), "r", 200);
  return kivo_handle_reply(data, reply.get(), AES_KEY_TYPE_RANDOM);
}

// The answer for one "list" element, or null.
cJSON* list_answer(const cJSON* element) {
  if (!cJSON_IsObject(element)) {
    KIVO_LOGW("jlist_temp is not object type!\n");
    return nullptr;
  }
  const char* mac = kivo_field_str(element, "mac");
  if (!mac) {
    KIVO_LOGW("jlist_mac or jlist_cols is NULL!\n");
    return nullptr;
  }
  const kivo_subdev_list_t* e = product_get_subdev_form_host(mac);
  if (!e) {
    KIVO_LOGW("'%s' is not Unbind!\n", mac);
    return nullptr;
  }
  // Only devices with stored status text can be answered. Others are left out of the list.
  if (!e->data || e->data[0] == '\0') {
    KIVO_LOGW("'%s' json data is NULL, Unable to query status!\n", mac);
    return nullptr;
  }
  kivo_cjson_ptr stored(cJSON_ParseWithLength(e->data, strnlen(e->data, KIVO_SUBDEV_DATA_SIZE)));
  if (!stored) {
    KIVO_LOGW("jdata json is NULL!\n");
    return nullptr;
  }
  kivo_cjson_ptr answer(cJSON_CreateObject());
  cJSON_AddStringToObject(answer.get(), "mac", e->mac);
  const cJSON* wanted = cJSON_GetObjectItemCaseSensitive(element, "cols");
  // With "cols", the stored arrays are turned into name/value pairs, and names without a stored
  // value are skipped. A failed conversion drops the whole element.
  if (cJSON_IsArray(wanted)) {
    kivo_cjson_ptr pairs(cJSON_CreateObject());
    if (kivo_cjson_array_to_keypair(stored.get(), pairs.get()) < 0) return nullptr;
    cJSON* cols = cJSON_AddArrayToObject(answer.get(), "cols");
    cJSON* dat = cJSON_AddArrayToObject(answer.get(), "dat");
    const cJSON* name = nullptr;
    cJSON_ArrayForEach(name, wanted) {
      if (!cJSON_IsString(name)) continue;
      const cJSON* value = cJSON_GetObjectItemCaseSensitive(pairs.get(), name->valuestring);
      if (!value) continue;
      cJSON_AddItemToArray(cols, cJSON_CreateString(name->valuestring));
      cJSON_AddItemToArray(dat, cJSON_Duplicate(value, 1));
    }
    return answer.release();
  }
  // Without "cols", the stored "cols"/"dat" arrays are copied whole. The "opt"/"p" pair is used
  // when the first pair is missing.
  const cJSON* names = cJSON_GetObjectItemCaseSensitive(stored.get(), "cols");
  const cJSON* values = cJSON_GetObjectItemCaseSensitive(stored.get(), "dat");
  if (!cJSON_IsArray(names) || !cJSON_IsArray(values)) {
    names = cJSON_GetObjectItemCaseSensitive(stored.get(), "opt");
    values = cJSON_GetObjectItemCaseSensitive(stored.get(), "p");
  }
  if (!cJSON_IsArray(names) || !cJSON_IsArray(values)) {
    KIVO_LOGW("'%s' stored status has no attribute arrays\n", mac);
    return nullptr;
  }
  cJSON_AddItemToObject(answer.get(), "cols", cJSON_Duplicate(names, 1));
  cJSON_AddItemToObject(answer.get(), "dat", cJSON_Duplicate(values, 1));
  return answer.release();
}

int status_list(const cJSON* list, request_data_t* data) {
  kivo_cjson_ptr reply(cJSON_CreateObject());
  cJSON_AddStringToObject(reply.get(), "mac", product_get_mac_str().c_str());
  cJSON* answers = cJSON_AddArrayToObject(reply.get(), "list");
  const cJSON* element = nullptr;
  cJSON_ArrayForEach(element, list) {
    cJSON* answer = list_answer(element);
    if (answer) cJSON_AddItemToArray(answers, answer);
  }
  cJSON_AddStringToObject(reply.get(), "t", "dat");
  // r is 500 when no element was answered, which includes an empty list.
  cJSON_AddNumberToObject(reply.get(), "r", cJSON_GetArraySize(answers) > 0 ? 200 : 500);
  return kivo_handle_reply(data, reply.get(), AES_KEY_TYPE_RANDOM);
}

}  // namespace

int request_handle_status(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev) {
  if (!root || !data || !dev) {
    // Missing arguments return -2, which sets them apart from the -1 of a request with neither a
    // target nor a list.
    KIVO_LOG_INVALID_ARG(!root ? "root" : !data ? "data" : "dev");
    return -2;
  }
  // "mac" is preferred over "sub". A target selects the single answer even when a "list" is
  // present too.
  const char* target = kivo_field_str(root, "mac");
  if (!target) target = kivo_field_str(root, "sub");
  if (target) return status_single(root, target, data, dev);
  const cJSON* list = cJSON_GetObjectItemCaseSensitive(root, "list");
  if (cJSON_IsArray(list)) return status_list(list, data);
  KIVO_LOGW("pack packet have not 't' key!\n");
  return -1;
}
