// The general bus publication builders and the device relay. See
// kivo_uds_publish.h.
//
// Every builder takes the same steps: body, bus payload, printed payload,
// package envelope, printed envelope, mqtt_event_publish. A step that yields
// nothing releases what was made, logs and returns -1.
#include "bus/kivo_uds_publish.h"

#include <cstring>
#include <string>

#include "bus/client/kivo_event_msg.h"
#include "bus/kivo_uds_publish_internal.h"
#include "model/identity/kivo_info.h"
#include "mqtt/kivo_mqtt_crypt.h"
#include "mqtt/local_mqtt_event.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_secret_log.h"

// Takes ownership of pack even on failure, so a builder's result can be passed straight in without
// a null check.
int bus_publish_pack(const char* topic, const std::string& cid, const std::string& tcid, int i, cJSON* pack,
                     int retain) {
  kivo_cjson_ptr owned(pack);
  if (!owned) {
    KIVO_LOGW("pload json is null\n");
    return -1;
  }
  return bus_publish_text(topic, cid, tcid, i, event_msg_print(owned.get()), retain);
}

int bus_publish_text(const char* topic, const std::string& cid, const std::string& tcid, int i,
                     const std::string& pack_text, int retain) {
  kivo_cjson_ptr env(event_msg_package_aseemble(cid.c_str(), i, tcid.c_str(), 0, pack_text.c_str()));
  if (!env) {
    KIVO_LOGW("msg_json json is null\n");
    return -1;
  }
  const std::string msg = event_msg_print(env.get());
  // retain is normalised to 0 or 1. The result is 0 only when mqtt_event_publish returns 0; any
  // other code becomes -1.
  const int rc = mqtt_event_publish(topic, msg.c_str(), msg.size(), retain ? 1 : 0);
  KIVO_LOGI("publish package:%d; %s -->%s\n", rc, kivo_mask_payload(pack_text).c_str(), topic ? topic : "");
  return rc == 0 ? 0 : -1;
}

int bus_publish_payload(const char* topic, const std::string& mac, const std::string& sub, const std::string& mid,
                        cJSON* plaintext, int i, int retain) {
  cJSON* payload = event_msg_payload_aseemble(mac.c_str(), sub.c_str(), mid.c_str(), plaintext);
  return bus_publish_pack(topic, mac, sub, i, payload, retain);
}

// For example, prefix "/hbok" with home MAC M and device D gives "/hbok/M/D"; a null mac gives
// just "/hbok/M".
std::string bus_home_topic(const char* prefix, const char* mac) {
  std::string t = std::string(prefix) + "/" + product_get_mac_str();
  if (mac) t += std::string("/") + mac;
  return t;
}

int event_type_0_publish(const char* topic, const kivo_subdev_list* dev, const kivo_subdev_list* subdev,
                         const char* plaintext, int retain) {
  if (!topic || !plaintext) {
    KIVO_LOGW("topic or plaintext is null\n\n");
    return -1;
  }
  // Plaintext that does not parse returns -1 before anything is published.
  cJSON* body = cJSON_Parse(plaintext);
  if (!body) {
    KIVO_LOGW("create json failed\n\n");
    return -1;
  }
  // With no dev, the host MAC is the sender. With no subdev, sub is empty and the product's own
  // mid is used.
  const std::string mac = dev ? dev->mac : product_get_host_mac_str();
  const std::string sub = subdev ? subdev->mac : "";
  const std::string mid = subdev ? subdev->mid : product_get_mid_str();
  // Only the exact topic "soUpdateRes" sets i to 1.
  const int i = strcmp(topic, "soUpdateRes") == 0 ? 1 : 0;
  return bus_publish_payload(topic, mac, sub, mid, body, i, retain);
}

namespace {

// True when `text` parses as a JSON array (`out` then holds it).
bool parse_array(const char* text, kivo_cjson_ptr* out) {
  // A null text counts as not an array, so a null dat_str pairs with a single column name.
  if (!text) return false;
  out->reset(cJSON_Parse(text));
  return cJSON_IsArray(out->get());
}

}  // namespace

int event_type_1_publish(const char* topic, const char* cols, const char* dat_str, int dat_int, const char* subdev) {
  if (!topic || !cols) {
    KIVO_LOGW("topic or cols is null\n");
    return -1;
  }
  kivo_cjson_ptr jcols, jdat;
  const bool cols_array = parse_array(cols, &jcols);
  const bool dat_array = parse_array(dat_str, &jdat);
  // cols and dat must both be arrays or both be single values; for example, cols ["a","b"] with
  // dat "1" is rejected.
  if (cols_array != dat_array) {
    KIVO_LOGW("parameter type illegal\n");
    KIVO_LOGW("cols is %s, dat is %s\n", cols_array ? "an array" : "a name", dat_array ? "an array" : "a value");
    return -1;
  }
  // Single values are wrapped into one-element arrays. For example, cols "key", dat_str null and
  // dat_int 0 give ["key"] and [0], while a dat_str of "5" becomes the string "5".
  if (!cols_array) {
    jcols.reset(cJSON_CreateArray());
    jdat.reset(cJSON_CreateArray());
    if (!jcols || !jdat) return -1;
    cJSON_AddItemToArray(jcols.get(), cJSON_CreateString(cols));
    cJSON_AddItemToArray(jdat.get(), dat_str ? cJSON_CreateString(dat_str) : cJSON_CreateNumber(dat_int));
  }
  // release hands both arrays on. A null body returns -1.
  cJSON* body = event_msg_plaintext_aseemble(jcols.release(), jdat.release());
  if (!body) return -1;
  return bus_publish_payload(topic, product_get_host_mac_str(), subdev ? subdev : "", product_get_mid_str(), body, 0,
                             0);
}

// The 13 infolist entries run from mac to f_register, are positional and carry no names, so their
// order is part of the message. A null devExt is sent as "".
cJSON* bus_devinfo_body(const kivo_subdev_list* s, int isnewly) {
  cJSON* list = cJSON_CreateArray();
  cJSON_AddItemToArray(list, cJSON_CreateString(s->mac));
  cJSON_AddItemToArray(list, cJSON_CreateString(s->mid));
  cJSON_AddItemToArray(list, cJSON_CreateNumber(s->macId));
  cJSON_AddItemToArray(list, cJSON_CreateNumber(s->dev_type));
  cJSON_AddItemToArray(list, cJSON_CreateNumber(s->roomId));
  cJSON_AddItemToArray(list, cJSON_CreateString(s->hid));
  cJSON_AddItemToArray(list, cJSON_CreateString(s->ver));
  cJSON_AddItemToArray(list, cJSON_CreateString(s->vender));
  cJSON_AddItemToArray(list, cJSON_CreateString(s->key));
  cJSON_AddItemToArray(list, cJSON_CreateString(s->name));
  cJSON_AddItemToArray(list, cJSON_CreateString(s->devExt ? s->devExt : ""));
  cJSON_AddItemToArray(list, cJSON_CreateString(s->noteName));
  cJSON_AddItemToArray(list, cJSON_CreateNumber(s->f_register));
  cJSON* body = cJSON_CreateObject();
  cJSON_AddStringToObject(body, "t", "devinfo");
  cJSON_AddNumberToObject(body, "newly", isnewly ? 1 : 0);
  cJSON_AddItemToObject(body, "infolist", list);
  return body;
}

int event_type_7_publish(const kivo_subdev_list* dev, const kivo_subdev_list* subdev, int isnewly, const char* topic,
                         int retain) {
  if (!subdev) {
    KIVO_LOGW("topic or subdev is null\n\n");
    return -1;
  }
  // Without dev, product_get_mac_str names the topic and payload, while the envelope sender is
  // still the host MAC.
  const std::string mac = dev ? dev->mac : product_get_mac_str();
  std::string t;
  int i = 0;
  // A given topic keeps i = 0. With no topic, the message goes on "devinfo/<mac>/<sub mac>" with i
  // = 1.
  if (topic) {
    t = topic;
  } else {
    t = "devinfo/" + mac + "/" + subdev->mac;
    i = 1;
  }
  cJSON* payload = event_msg_payload_aseemble(mac.c_str(), subdev->mac, subdev->mid, bus_devinfo_body(subdev, isnewly));
  return bus_publish_pack(t.c_str(), product_get_host_mac_str(), subdev->mac, i, payload, retain);
}
