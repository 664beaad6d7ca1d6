// Package envelopes on the local bus and the relay of local status reports to
// the cloud connection.
//
// The relay re-keys a device's status under the home key and renames its
// "opt"/"p" members to "cols"/"dat" before queueing it for the cloud, where
// at most one status per device topic waits.
#include <cstring>
#include <string>

#include "model/registry/kivo_devlist.h"
#include "model/identity/kivo_info.h"
#include "mqtt/kivo_mqtt_crypt.h"
#include "mqtt/kivo_mqtt_publish.h"
#include "mqtt/local_mqtt_event.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_secret_log.h"

namespace {

// The fixed bus key, chosen by local_mqtt_pack_publish for selector 1.
constexpr const char* kBusKey = KIVO_DEFAULT_KEY;

// Gives the unformatted JSON text of `o`, or an empty string when printing fails.
std::string print(const cJSON* o) {
  kivo_cjson_text t(cJSON_PrintUnformatted(o));
  return t ? std::string(t.get()) : std::string();
}

// The cloud topic of a status report from `mac`; empty when it is dropped.
std::string relay_topic(const std::string& mac, const std::string& home, const std::string& host, std::string* key) {
  // The home device maps to the bare home topic and the host sits under it; with home "A" and host
  // "B", mac "A" gives "jsonStatus/A" and mac "B" gives "jsonStatus/A/B". Neither case touches the
  // registry or sets `key`.
  if (mac == home) return "jsonStatus/" + home;
  if (mac == host) return "jsonStatus/" + home + "/" + host;
  // The registry lock is held while `dev` is read, so the device key is copied into `key` before
  // the guard releases it on return.
  auto guard = product_registry_lock();
  const kivo_subdev_list* dev = product_get_subdev_form_host(mac.c_str());
  // Unknown devices and UDP devices get no cloud topic, which tells the caller to drop the report.
  if (!dev || dev->dev_type == DEV_TYPE_UDP) {
    KIVO_LOGW("%s dev is not exist or dev_type is udp\n", mac.c_str());
    return "";
  }
  *key = dev->key;
  return "jsonStatus/" + home + "/" + mac;
}

// Renames member `from` of `o` to `to` (when present).
void rename_member(cJSON* o, const char* from, const char* to) {
  // Detaching and re-adding keeps the value node itself; the renamed member moves to the end of
  // the object.
  cJSON* item = cJSON_DetachItemFromObjectCaseSensitive(o, from);
  if (item) cJSON_AddItemToObject(o, to, item);
}

}  // namespace

// `plaintext` becomes part of `o` and is freed with it; a null one is replaced by an empty object,
// so the payload always carries the member.
std::string local_mqtt_bus_payload(const char* mac, const char* sub, const char* mid, cJSON* plaintext) {
  kivo_cjson_ptr o(cJSON_CreateObject());
  cJSON_AddStringToObject(o.get(), "mac", mac ? mac : "");
  cJSON_AddStringToObject(o.get(), "sub", sub ? sub : "");
  cJSON_AddStringToObject(o.get(), "mid", mid ? mid : "");
  if (plaintext)
    cJSON_AddItemToObject(o.get(), "plaintext", plaintext);
  else
    cJSON_AddItemToObject(o.get(), "plaintext", cJSON_CreateObject());
  return print(o.get());
}

int local_mqtt_pack_publish(const char* topic, const char* cid, const char* tcid, int i, const char* pack_text,
                            int retain) {
  // A null topic or pack text gives -2, distinct from the -1 of a failed encryption or a refused
  // queueing.
  if (!topic || !pack_text) {
    KIVO_LOG_INVALID_ARG("topic && pack_text");
    return -2;
  }
  std::string pack;
  // Selector 2 sends the text unencrypted. For 0 the home key is used only when `cid` equals this
  // product's MAC; a null or other `cid` falls back to the host random key.
  if (i == 2) {
    pack = pack_text;
  } else {
    std::string key;
    if (i == 1)
      key = kBusKey;
    else if (cid && product_get_mac_str() == cid)
      key = product_get_home_key();
    else
      key = local_mqtt_host_randomkey();
    if (!kivo_mqtt_encrypt(key, pack_text, &pack)) {
      KIVO_LOGW("pack encrypt failed for %s\n", topic);
      return -1;
    }
  }
  // The envelope carries the selector as "i" so a receiver such as mqtt_event_callback can pick
  // the matching key; "uid" is always 0 and "t" always "pack".
  kivo_cjson_ptr env(cJSON_CreateObject());
  cJSON_AddStringToObject(env.get(), "cid", cid ? cid : "");
  cJSON_AddStringToObject(env.get(), "tcid", tcid ? tcid : "");
  cJSON_AddNumberToObject(env.get(), "uid", 0);
  cJSON_AddStringToObject(env.get(), "t", "pack");
  cJSON_AddNumberToObject(env.get(), "i", i);
  cJSON_AddStringToObject(env.get(), "pack", pack.c_str());
  const std::string text = print(env.get());
  // The result is that of mqtt_event_publish: 0 means queued for the pool, not yet sent.
  return mqtt_event_publish(topic, text.c_str(), text.size(), retain);
}

cJSON* local_mqtt_get_pack_str(const char* evt_str, const char* key, int isplain) {
  // An empty key is refused before any parsing.
  if (!key || !*key) {
    KIVO_LOGW("aes_key is NULL\n");
    return nullptr;
  }
  if (!evt_str) {
    KIVO_LOGW("input data is cjson type\n");
    return nullptr;
  }
  // A text that is not a JSON object, or has no string "pack", gives null.
  kivo_cjson_ptr env(cJSON_Parse(evt_str));
  const cJSON* pack = cJSON_IsObject(env.get()) ? cJSON_GetObjectItemCaseSensitive(env.get(), "pack") : nullptr;
  if (!cJSON_IsString(pack)) {
    KIVO_LOGW("pack_json is null\n");
    return nullptr;
  }
  std::string plain;
  kivo_cjson_ptr payload;
  // A failed decryption leaves `payload` empty, so it fails the object test below just like a
  // plaintext that is not a JSON object.
  if (kivo_mqtt_decrypt(key, pack->valuestring, &plain)) payload.reset(cJSON_Parse(plain.c_str()));
  if (!cJSON_IsObject(payload.get())) {
    KIVO_LOGW("payload_json is null\n");
    return nullptr;
  }
  // Any `isplain` other than 1 hands the whole decrypted object to the caller; release keeps
  // `payload` from freeing it.
  if (isplain != 1) return payload.release();
  cJSON* plaintext = cJSON_GetObjectItemCaseSensitive(payload.get(), "plaintext");
  if (!plaintext) {
    KIVO_LOGW("plain_json is null\n");
    return nullptr;
  }
  // A deep copy is needed because `payload`, and the member inside it, are freed on return.
  return cJSON_Duplicate(plaintext, 1);
}

void mqtt_event_callback(const char* topic, const char* evt_data) {
  if (!topic || !evt_data) return;
  kivo_cjson_ptr j(cJSON_Parse(evt_data));
  if (!cJSON_IsObject(j.get())) {
    KIVO_LOGW("jdata is NULL\n");
    return;
  }
  const cJSON* jcid = cJSON_GetObjectItemCaseSensitive(j.get(), "cid");
  if (!cJSON_IsString(jcid)) {
    KIVO_LOGW("jcid is NULL\n");
    return;
  }
  const std::string cid = jcid->valuestring;
  // The device MAC is the last topic level, so "/jsonStatus/A/C" gives "C"; a topic with no slash
  // is taken whole.
  const char* slash = strrchr(topic, '/');
  const std::string mac = slash ? slash + 1 : topic;
  const std::string home = product_get_mac_str();
  const std::string host = product_get_host_mac_str();
  std::string dev_key;
  // The topic is resolved before the envelope is checked, so reports of dropped devices are
  // discarded without touching their pack; dev_key is filled only for a registered sub-device.
  const std::string cloud_topic = relay_topic(mac, home, host, &dev_key);
  if (cloud_topic.empty()) return;
  const cJSON* jpack = cJSON_GetObjectItemCaseSensitive(j.get(), "pack");
  const cJSON* ji = cJSON_GetObjectItemCaseSensitive(j.get(), "i");
  if (!cJSON_IsString(jpack) || !ji) {
    KIVO_LOGW("jpack or ji is null\n");
    return;
  }
  if (!cJSON_IsNumber(ji)) {
    KIVO_LOGW("ji type is error type\n");
    return;
  }
  std::string key;
  // Any non-zero "i" selects the default key. Otherwise the sender's cid chooses the home key,
  // then the host random key, then the sub-device key found above, in that order.
  if (ji->valuedouble != 0)
    key = product_get_default_key();
  else if (cid == home)
    key = product_get_home_key();
  else if (cid == host)
    key = local_mqtt_host_randomkey();
  else if (!dev_key.empty())
    key = dev_key;
  else {
    KIVO_LOGW("no key for the status of %s\n", mac.c_str());
    return;
  }
  std::string plain;
  if (!kivo_mqtt_decrypt(key, jpack->valuestring, &plain)) {
    KIVO_LOGW("mqtt aes decrypt fail\n");
    return;
  }
  kivo_cjson_ptr body(cJSON_Parse(plain.c_str()));
  if (!cJSON_IsObject(body.get())) {
    KIVO_LOGW("jpack_de_mid is null\n");
    return;
  }
  // "mid" is removed and "opt"/"p" renamed to "cols"/"dat" before the body is encrypted again
  // under the home key.
  cJSON_DeleteItemFromObjectCaseSensitive(body.get(), "mid");
  rename_member(body.get(), "opt", "cols");
  rename_member(body.get(), "p", "dat");
  const std::string text = print(body.get());
  KIVO_LOGI("%s\n", kivo_mask_payload(text).c_str());
  std::string pack;
  if (!kivo_mqtt_encrypt(product_get_home_key(), text, &pack)) {
    KIVO_LOGW("mqtt aes encrypt fail\n");
    return;
  }
  // The envelope is rebuilt in place: its other members stay, while pack, cid and i are replaced
  // so it reads as sent by the home device with selector 0.
  cJSON_DeleteItemFromObjectCaseSensitive(j.get(), "pack");
  cJSON_DeleteItemFromObjectCaseSensitive(j.get(), "cid");
  cJSON_DeleteItemFromObjectCaseSensitive(j.get(), "i");
  cJSON_AddStringToObject(j.get(), "pack", pack.c_str());
  cJSON_AddStringToObject(j.get(), "cid", home.c_str());
  cJSON_AddNumberToObject(j.get(), "i", 0);
  // The rebuilt envelope is handed to the cloud publisher; its result is ignored and nothing here
  // retries.
  const std::string out = print(j.get());
  (void)mqtt_publish_api(cloud_topic.c_str(), 2, 1, out.c_str(), out.size());
}
