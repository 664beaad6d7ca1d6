// The reply: MQTT topic rules, key choice, encryption, the reply envelope and
// the final write; and the growth of the response buffer.
//
// Runs on the pipeline thread right after a dispatch, without the registry
// lock: the device record it gets is the pipeline's copy of what the reply
// needs (MAC, key, type).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "model/identity/kivo_info.h"
#include "model/registry/kivo_devlist.h"
#include "protocol/pipeline/kivo_pipeline_internal.h"
#include "runtime/codec/kivo_aes.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_secret_log.h"
#include "runtime/kivo_thread.h"

namespace {

// Loaded once per reply; while it is null, every reply fails after its response was built.
std::atomic<kivo_pipeline_writer_t> g_writer{nullptr};

// "response/%s/%s" (or "response/%s") for the device record; FASTCON channel
// MACs of 14 characters are cut to the 12 of the device.
void response_topic(char (&topic)[64], const char* fmt_dev, const char* fmt_home, const std::string& home,
                    const kivo_subdev_list_t* dev) {
  // A record with an empty MAC gets the home-only topic form, for example "response/<home>".
  if (!dev->mac[0]) {
    snprintf(topic, sizeof topic, fmt_home, home.c_str());
    return;
  }
  char mac[17];
  // The MAC is copied into a 17-byte local buffer, so cutting the FASTCON channel MAC at index 12
  // never changes the record itself.
  kivo_copy_field(mac, dev->mac);
  if (dev->dev_type == DEV_TYPE_FASTCON && strlen(mac) == 14) mac[12] = '\0';
  // snprintf cuts the topic to 63 characters plus the terminator.
  snprintf(topic, sizeof topic, fmt_dev, home.c_str(), mac);
}

// The MQTT reply topic; returns the scene-tag extras (or null).
cJSON* mqtt_topic(kivo_pipeline_t* p, const kivo_subdev_list_t* dev) {
  const std::string home = product_get_mac_str();
  memset(p->sock.topic, 0, sizeof p->sock.topic);
  // The request text is parsed again to choose the topic. A "connect" request goes to
  // "connect/<home>" with tcid "0". A request text that is not JSON and is exactly
  // "jsonStatus_mqtt" goes to "jsonStatus/..." with tcid "0". Everything else goes to
  // "response/...".
  kivo_cjson_ptr req(cJSON_ParseWithLength(p->rd.req_data, p->rd.req_size));
  const cJSON* t = req ? cJSON_GetObjectItemCaseSensitive(req.get(), "t") : nullptr;
  if (req && t) {
    if (cJSON_IsString(t) && strcmp(t->valuestring, "connect") == 0) {
      snprintf(p->sock.topic, sizeof p->sock.topic, "connect/%s", home.c_str());
      kivo_copy_field(p->req.cid, "0");
    } else {
      response_topic(p->sock.topic, "response/%s/%s", "response/%s", home, dev);
    }
  } else if (!req && strcmp(p->rd.req_data, "jsonStatus_mqtt") == 0) {
    kivo_copy_field(p->req.cid, "0");
    response_topic(p->sock.topic, "jsonStatus/%s/%s", "jsonStatus/%s", home, dev);
  } else {
    response_topic(p->sock.topic, "response/%s/%s", "response/%s", home, dev);
  }
  // Extras are computed from the plain response, before encryption replaces it.
  return kivo_sceneTag_extras_res(p->rd.rsp_data);
}

// Encrypts the response in place. 0 or -1.
int encrypt_response(kivo_pipeline_t* p, const kivo_subdev_list_t* dev) {
  request_data_t* rd = &p->rd;
  const connect_type_t type = p->sock.type;
  std::string key;
  // Any key type other than random uses the product default key. A random key type uses the
  // product random key for multicast and for MQTT to power gateways or central controls; otherwise
  // it uses the device's own key.
  if (rd->rsp_key != AES_KEY_TYPE_RANDOM) {
    key = product_get_default_key();
  } else if (type == SOCKET_CONNECT_TYPE_MULTICAST ||
             (type == SOCKET_CONNECT_TYPE_MQTT &&
              (dev->dev_type == DEV_TYPE_PWRGATEWAY || dev->dev_type == DEV_TYPE_CENTCTRL))) {
    key = product_get_random_key();
  } else {
    key = dev->key;
  }
  // Example: with rsp_size 15000 and a 20480-byte buffer, need is 21000, so the buffer grows to
  // 22024 bytes.
  const double need = 1.4 * static_cast<double>(rd->rsp_size);
  if (static_cast<double>(rd->rsp_bufSize) <= need) (void)request_buffer_expand(rd, static_cast<size_t>(need));
  // The cipher's own bound, which 1.4x covers except for very short texts.
  const size_t exact = kivo_aes_encrypted_size(rd->rsp_size);
  // A second check against the cipher's exact output size covers short texts, where 1.4x is not
  // enough.
  if (rd->rsp_bufSize < exact) (void)request_buffer_expand(rd, exact);
  size_t size = rd->rsp_size;
  if (kivo_aes_encrypt(key.c_str(), rd->rsp_data, &size) != 0) {
    KIVO_LOGW("kivo_aes_encrypt is fail!\n");
    return -1;
  }
  rd->rsp_size = size;
  return 0;
}

// Wraps the encrypted response in the reply envelope. 0 or -1.
int build_envelope(kivo_pipeline_t* p, const kivo_subdev_list_t* dev, cJSON* extras) {
  request_data_t* rd = &p->rd;
  const connect_type_t type = p->sock.type;
  // The holder frees the extras on every return unless they are moved into the envelope for MQTT.
  kivo_cjson_ptr owned_extras(extras);
  kivo_cjson_ptr env(cJSON_CreateObject());
  if (!env) return -1;
  cJSON_AddStringToObject(env.get(), "t", "pack");
  cJSON_AddNumberToObject(env.get(), "i", rd->rsp_key);
  if (type == SOCKET_CONNECT_TYPE_BLE) {
    cJSON_AddNumberToObject(env.get(), "pIn", 1);
    cJSON_AddNumberToObject(env.get(), "uid", 0);
  } else {
    cJSON_AddStringToObject(env.get(), "cid", product_get_mac_str().c_str());
    // tcid is the request's cid: empty for broadcast and multicast, "0" for connect and
    // jsonStatus_mqtt replies.
    cJSON_AddStringToObject(env.get(), "tcid", p->req.cid);
    cJSON_AddNumberToObject(env.get(), "msgId", p->req.msgId);
  }
  cJSON_AddStringToObject(env.get(), "pack", rd->rsp_data);
  // "enNet" is added only for a UDP socket whose record is a UDP device.
  if (type == SOCKET_CONNECT_TYPE_UDP && dev->dev_type == DEV_TYPE_UDP)
    cJSON_AddNumberToObject(env.get(), "enNet", product_get_net_status() ? 1 : 0);
  if (type == SOCKET_CONNECT_TYPE_MQTT && owned_extras) cJSON_AddItemToObject(env.get(), "extras", owned_extras.release());
  KIVO_LOGI("request_type.sockinfo->type is %d, subdev_info->dev_type is %d; mac is %s\n", type, dev->dev_type,
            dev->mac);
  kivo_cjson_text text(cJSON_PrintUnformatted(env.get()));
  if (!text) return -1;
  const size_t len = strlen(text.get());
  // The envelope text replaces the response in the same buffer. The buffer grows when text plus
  // terminator would not fit, and len + 1 also copies the terminator.
  if (len >= rd->rsp_bufSize) (void)request_buffer_expand(rd, len);
  memcpy(rd->rsp_data, text.get(), len + 1);
  rd->rsp_size = len;
  KIVO_LOGD("strlen(pack_data) -> %zu; .connect_type -> %s\n", len, p->sock.topic);
  return 0;
}

}  // namespace

void kivo_pipeline_set_writer(kivo_pipeline_writer_t writer) { g_writer.store(writer); }

int request_buffer_expand(request_data_t* request_data, size_t t_size) {
  if (!request_data) return -1;
  // No-op when the requested size is below the capacity. Otherwise the new capacity is t_size +
  // 1024.
  if (t_size < request_data->rsp_bufSize) return 0;
  KIVO_LOGW("connect packet is too big, lenth -> %zu\n", t_size);
  const size_t old_size = request_data->rsp_bufSize;
  request_data->rsp_bufSize = t_size + 1024;
  KIVO_LOGI("expand buffer  size to %zu\n", request_data->rsp_bufSize);
  auto* buf = static_cast<char*>(kivo_calloc_or_die(request_data->rsp_bufSize, 1));
  if (request_data->rsp_data) {
    // The zero-filled new buffer is at least 1024 bytes longer than the old one, so the old
    // content, copied up to its first NUL, stays terminated.
    memcpy(buf, request_data->rsp_data, strnlen(request_data->rsp_data, old_size));
    free(request_data->rsp_data);
  }
  request_data->rsp_data = buf;
  KIVO_LOGI("expand successful!\n");
  return 0;
}

int kivo_pipeline_reply(kivo_pipeline_t* p, kivo_subdev_list_t* dev, int result) {
  request_data_t* rd = &p->rd;
  // Checked in this order: a failed dispatch, an empty response ("unnecessary"), and a response
  // that fills the whole buffer, which leaves no room for the terminator and is dropped.
  if (result != 0) {
    KIVO_LOGW("<%d> request_handle\n", result);
    return -1;
  }
  if (rd->rsp_size == 0) {
    KIVO_LOGW("unnecessary response!\n");
    return -1;
  }
  if (rd->rsp_size >= rd->rsp_bufSize) {
    KIVO_LOGW("response of %zu bytes overran its buffer, dropped\n", rd->rsp_size);
    rd->rsp_size = 0;
    return -1;
  }
  // Terminates the response so the topic step and the logging stop at its end.
  rd->rsp_data[rd->rsp_size] = '\0';
  const connect_type_t type = p->sock.type;
  cJSON* extras = type == SOCKET_CONNECT_TYPE_MQTT ? mqtt_topic(p, dev) : nullptr;
  kivo_cjson_ptr extras_holder(extras);
  // Broadcast and multicast replies carry an empty tcid.
  if (type == SOCKET_CONNECT_TYPE_BROADCAST || type == SOCKET_CONNECT_TYPE_MULTICAST) p->req.cid[0] = '\0';
  KIVO_LOGI("response, size: %zu, type: %d, data: %s\n", rd->rsp_size, static_cast<int>(rd->rsp_key),
            kivo_mask_payload({rd->rsp_data, rd->rsp_data ? rd->rsp_size : 0}).c_str());
  // With AES_KEY_TYPE_NONE the plain response is written as it is, with no encryption and no
  // envelope; the holder then frees any extras.
  if (rd->rsp_key != AES_KEY_TYPE_NONE) {
    if (encrypt_response(p, dev) != 0 || build_envelope(p, dev, extras_holder.release()) != 0) {
      // On failure the whole buffer is wiped, not only the used bytes.
      memset(rd->rsp_data, 0, rd->rsp_bufSize);
      rd->rsp_size = 0;
      return -1;
    }
  }
  kivo_pipeline_writer_t writer = g_writer.load();
  int ret = writer ? writer(rd->rsp_data, rd->rsp_size, &p->sock, dev->mac) : -1;
  if (!writer) KIVO_LOGW("no reply writer installed\n");
  // Only the written bytes are wiped, and the size is reset whether or not the write succeeded.
  memset(rd->rsp_data, 0, rd->rsp_size);
  rd->rsp_size = 0;
  if (ret != 0) {
    KIVO_LOGW("<%d> request_httpd_write\n", ret);
    return -1;
  }
  return 0;
}

cJSON* kivo_sceneTag_extras_res(const char* text) {
  if (!text) return nullptr;
  kivo_cjson_ptr rsp(cJSON_Parse(text));
  const cJSON* opt = rsp ? cJSON_GetObjectItemCaseSensitive(rsp.get(), "opt") : nullptr;
  const cJSON* p = rsp ? cJSON_GetObjectItemCaseSensitive(rsp.get(), "p") : nullptr;
  // Extras need a response object with "opt" and "p" arrays, and some "opt" entry exactly equal to
  // "SceneTag".
  if (!cJSON_IsArray(opt) || !cJSON_IsArray(p)) return nullptr;
  bool tagged = false;
  const cJSON* name = nullptr;
  cJSON_ArrayForEach(name, opt) {
    if (cJSON_IsString(name) && strcmp(name->valuestring, "SceneTag") == 0) tagged = true;
  }
  if (!tagged) return nullptr;
  const std::string home = product_get_mac_str();
  cJSON* extras = cJSON_CreateObject();
  cJSON_AddNumberToObject(extras, "dev", 1);
  cJSON* offline = cJSON_AddArrayToObject(extras, "offline");
  product_subdev_for_each([&](kivo_subdev_list* e) {
    const dev_type_t t = e->dev_type;
    // Online records and MINIPRO, NONE and HOST records are skipped. UDP, PWRGATEWAY, GATEWAY and
    // WIFI records are listed by bare MAC, all others as "<mac>@<home>". The callback returns true
    // for every entry.
    if (e->online || t == DEV_TYPE_MINIPRO || t == DEV_TYPE_NONE || t == DEV_TYPE_HOST) return true;
    if (t == DEV_TYPE_UDP || t == DEV_TYPE_PWRGATEWAY || t == DEV_TYPE_GATEWAY || t == DEV_TYPE_WIFI) {
      cJSON_AddItemToArray(offline, cJSON_CreateString(e->mac));
    } else {
      const std::string id = std::string(e->mac) + "@" + home;
      cJSON_AddItemToArray(offline, cJSON_CreateString(id.c_str()));
    }
    return true;
  });
  return extras;
}
