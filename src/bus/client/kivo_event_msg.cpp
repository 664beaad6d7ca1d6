// Builders of the bus payload, the package envelope and the broker requests.
// See kivo_event_msg.h.
#include "bus/client/kivo_event_msg.h"

#include "model/identity/kivo_info.h"
#include "mqtt/kivo_mqtt_crypt.h"
#include "mqtt/local_mqtt_event.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"

namespace {

// Null strings become "" so every string member is present and the member order stays fixed.
const char* or_empty(const char* s) { return s ? s : ""; }

}  // namespace

// A null object or a failed print gives an empty string, which event_subscribe treats as a build
// failure.
std::string event_msg_print(const cJSON* o) {
  kivo_cjson_text t(o ? cJSON_PrintUnformatted(o) : nullptr);
  return t ? std::string(t.get()) : std::string();
}

// On every failure path both inputs are deleted (cJSON_Delete ignores null), so the caller gives
// up ownership of cols and dat whether or not this succeeds.
cJSON* event_msg_plaintext_aseemble(cJSON* cols, cJSON* dat) {
  if (!cols || !dat) {
    cJSON_Delete(cols);
    cJSON_Delete(dat);
    KIVO_LOGW("cols or  dat array json create fail!!!\n");
    return nullptr;
  }
  cJSON* o = cJSON_CreateObject();
  if (!o) {
    cJSON_Delete(cols);
    cJSON_Delete(dat);
    KIVO_LOGW("plaintext json create fail!!!\n");
    return nullptr;
  }
  cJSON_AddItemToObject(o, "cols", cols);
  cJSON_AddItemToObject(o, "dat", dat);
  return o;
}

// A null plaintext skips creating the object, so the one failure branch handles it; on success
// release() hands the object to the caller.
cJSON* event_msg_payload_aseemble(const char* mac, const char* sub, const char* mid, cJSON* plaintext) {
  kivo_cjson_ptr o(plaintext ? cJSON_CreateObject() : nullptr);
  if (!o) {
    cJSON_Delete(plaintext);
    KIVO_LOGW("payload json create fail!!!\n");
    return nullptr;
  }
  // Fixed member order mac, sub, mid, plaintext, since peers compare texts.
  cJSON_AddStringToObject(o.get(), "mac", or_empty(mac));
  cJSON_AddStringToObject(o.get(), "sub", or_empty(sub));
  cJSON_AddStringToObject(o.get(), "mid", or_empty(mid));
  cJSON_AddItemToObject(o.get(), "plaintext", plaintext);
  return o.release();
}

cJSON* event_msg_send_aseemble(int type, const char* topic, cJSON* payload, const char* source, const char* cmd,
                               bool retain) {
  // A null topic fails like an allocation failure and still deletes payload; source and cmd fall
  // back to "".
  kivo_cjson_ptr o(topic && payload ? cJSON_CreateObject() : nullptr);
  if (!o) {
    cJSON_Delete(payload);
    KIVO_LOGW("send message json create fail!!!\n");
    return nullptr;
  }
  cJSON_AddNumberToObject(o.get(), "type", type);
  cJSON_AddStringToObject(o.get(), "topic", topic);
  cJSON_AddItemToObject(o.get(), "payload", payload);
  cJSON_AddStringToObject(o.get(), "source", or_empty(source));
  cJSON_AddStringToObject(o.get(), "cmd", or_empty(cmd));
  cJSON_AddBoolToObject(o.get(), "retain", retain);
  return o.release();
}

cJSON* event_msg_sub_aseemble(const char* type, const char* topic_filter) {
  // An empty type is accepted but an empty topic filter is not; nothing was handed in, so nothing
  // is deleted.
  if (!type || !topic_filter || !*topic_filter) {
    KIVO_LOGW("subcribe message create fail!!!\n");
    return nullptr;
  }
  cJSON* o = cJSON_CreateObject();
  if (!o) {
    KIVO_LOGW("subcribe message create fail!!!\n");
    return nullptr;
  }
  cJSON_AddStringToObject(o, "type", type);
  cJSON_AddStringToObject(o, "topicFilter", topic_filter);
  cJSON_AddStringToObject(o, "cmd", "sub");
  return o;
}

std::string event_msg_send_key(const char* cid, int i) {
  if (i == 1) return KIVO_BUS_FIXED_KEY;
  // Every selector other than 0 and 1, including 2, gets an empty key.
  if (i != 0) return "";
  // A null or empty cid skips the MAC comparison and goes to the random key.
  if (cid && *cid && product_get_mac_str() == cid) return product_get_home_key();
  // The identity's copy of "randomkey": the key the receiving side opens
  // host envelopes with, available before the MQTT service has read its own.
  std::string k = product_get_random_key();
  return k.empty() ? local_mqtt_host_randomkey() : k;
}

cJSON* event_msg_package_aseemble(const char* cid, int i, const char* tcid, int uid, const char* pack) {
  // The range check comes before encryption, so -1 or 3 never reach event_msg_send_key.
  if (!pack || i < 0 || i > 2) {
    KIVO_LOGW("package json create fail!!! (pack %s, i %d)\n", pack ? "given" : "null", i);
    return nullptr;
  }
  std::string sealed;
  if (i == 2) {
    sealed = pack;
  } else if (!kivo_mqtt_encrypt(event_msg_send_key(cid, i), pack, &sealed)) {
    KIVO_LOGW("package encrypt fail (i %d), json create fail!!!\n", i);
    return nullptr;
  }
  // If this allocation fails, the already sealed text is dropped.
  cJSON* o = cJSON_CreateObject();
  if (!o) {
    KIVO_LOGW("package json create fail!!!\n");
    return nullptr;
  }
  cJSON_AddStringToObject(o, "cid", or_empty(cid));
  cJSON_AddStringToObject(o, "tcid", or_empty(tcid));
  cJSON_AddNumberToObject(o, "uid", uid);
  cJSON_AddStringToObject(o, "t", "pack");
  // "i" records the selector so the receiver knows which key opens "pack".
  cJSON_AddNumberToObject(o, "i", i);
  cJSON_AddStringToObject(o, "pack", sealed.c_str());
  return o;
}
