// Unwrapping a received packet (the envelope, its checks and the key rules)
// and preparing an outbound request: both choose the device record the
// handler or builder gets. Runs on the pipeline thread with the registry lock
// held by the caller, which copies a registry entry chosen here before it
// releases the lock and runs the handler.
#include <cmath>
#include <cstring>
#include <string>

#include "model/registry/kivo_devlist.h"
#include "model/identity/kivo_info.h"
#include "protocol/pipeline/kivo_pipeline_internal.h"
#include "runtime/codec/kivo_aes.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_secret_log.h"

namespace {

// Envelope members as read from the packet (null when absent).
struct envelope_t {
  cJSON* pack = nullptr;
  cJSON* i = nullptr;
  cJSON* cid = nullptr;
  cJSON* tcid = nullptr;
  cJSON* msgId = nullptr;
  cJSON* pIn = nullptr;
};

bool is_whole_number(const cJSON* item, double lo, double hi) {
  if (!cJSON_IsNumber(item)) return false;
  double v = item->valuedouble;
  return v >= lo && v <= hi && std::floor(v) == v;
}

bool short_string(const cJSON* item) { return cJSON_IsString(item) && strlen(item->valuestring) <= 16; }

// Presence and member types. Over-typed members count as missing.
bool envelope_complete(const envelope_t& e, connect_type_t type) {
  const bool ble = type == SOCKET_CONNECT_TYPE_BLE;
  const bool mqtt = type == SOCKET_CONNECT_TYPE_MQTT;
  if (!cJSON_IsString(e.pack) || !is_whole_number(e.i, 0, 2)) return false;
  if (!ble && !(e.cid && e.tcid)) return false;
  if (!ble && !mqtt && !is_whole_number(e.msgId, 0, 4294967295.0)) return false;
  if (ble && !e.pIn) return false;
  return true;
}

// Opens an envelope: members, cid/tcid checks, msgId, key type and pack. Returns 0 and leaves the inner text in the request
// buffer, or -1 (dropped, logged).
int read_envelope(kivo_pipeline_t* p, cJSON* root) {
  const connect_type_t type = p->sock.type;
  envelope_t e;
  e.pack = cJSON_GetObjectItemCaseSensitive(root, "pack");
  e.i = cJSON_GetObjectItemCaseSensitive(root, "i");
  if (type == SOCKET_CONNECT_TYPE_BLE) {
    e.pIn = cJSON_GetObjectItemCaseSensitive(root, "pIn");
  } else {
    e.tcid = cJSON_GetObjectItemCaseSensitive(root, "tcid");
    e.cid = cJSON_GetObjectItemCaseSensitive(root, "cid");
  }
  if (type != SOCKET_CONNECT_TYPE_MQTT) e.msgId = cJSON_GetObjectItemCaseSensitive(root, "msgId");
  if (!envelope_complete(e, type)) {
    KIVO_LOGW("pack packet have not complete!\n");
    return -1;
  }
  if (e.cid && e.tcid) {
    if (!short_string(e.cid) || !short_string(e.tcid)) {
      KIVO_LOGW("Wrong type of cid or tcid in the pack!\n");
      return -1;
    }
    const std::string home = product_get_mac_str();
    if (home == e.cid->valuestring) {
      KIVO_LOGW("This is a package for myself!\n");
      return -1;
    }
    if (e.tcid->valuestring[0] && home != e.tcid->valuestring) {
      KIVO_LOGW("This package is not for the host!\n");
      return -1;
    }
    kivo_copy_field(p->req.cid, e.cid->valuestring);
    kivo_copy_field(p->req.tcid, e.tcid->valuestring);
  }
  if (is_whole_number(e.msgId, 0, 4294967295.0)) p->req.msgId = static_cast<uint32_t>(e.msgId->valuedouble);
  p->key_type = static_cast<uint8_t>(e.i->valuedouble);
  const size_t len = strlen(e.pack->valuestring);
  if (len >= p->rd.req_bufSize) {
    KIVO_LOGW("pack of %zu bytes does not fit the request buffer, dropped\n", len);
    return -1;
  }
  memcpy(p->rd.req_data, e.pack->valuestring, len + 1);
  p->rd.req_size = len;
  return 0;
}

// The scratch record standing for the host or the home host (MQTT requests).
kivo_subdev_list_t* scratch_host(kivo_pipeline_t* p, dev_type_t type, const char* mac) {
  p->scratch.dev_type = type;
  p->scratch.online = type == DEV_TYPE_HOST ? 1 : 0;
  kivo_copy_field(p->scratch.key, product_get_home_key().c_str());
  kivo_copy_field(p->scratch.mac, mac);
  return &p->scratch;
}

void refresh_host_record(kivo_pipeline_t* p) {
  p->host.dev_type = DEV_TYPE_HOST;
  p->host.online = 1;
  kivo_copy_field(p->host.mac, product_get_host_mac_str().c_str());
  kivo_copy_field(p->host.key, product_get_random_key().c_str());
}

// The record an MQTT request targets. Returns 0 with *dev set (null: not registered), or -1.
int choose_mqtt(kivo_pipeline_t* p, const char* target, kivo_subdev_list_t** dev) {
  if (!target) {
    KIVO_LOGI("MQTT request , target is home host\n");
    *dev = scratch_host(p, DEV_TYPE_NONE, "");
    return 0;
  }
  KIVO_LOGI("MQTT request , target is devices mac:%s\n", target);
  if (strlen(target) >= sizeof p->mqtt_target) {
    KIVO_LOGW("MQTT target is too long, dropped\n");
    return -1;
  }
  kivo_copy_field(p->mqtt_target, target);
  if (product_get_mac_str() != target && product_get_host_mac_str() != target) {
    *dev = product_get_subdev_form_host(target);
    return 0;
  }
  KIVO_LOGI("MQTT request , target is host : %s\n", target);
  *dev = scratch_host(p, DEV_TYPE_HOST, target);
  return 0;
}

// The record of a plain request.
int choose_plain(kivo_pipeline_t* p, const char* ctx_text, request_ctx_kind_t kind, kivo_subdev_list_t** dev) {
  const connect_type_t type = p->sock.type;
  if (type == SOCKET_CONNECT_TYPE_BLE) {
    refresh_host_record(p);
    *dev = &p->host;
  } else if (type == SOCKET_CONNECT_TYPE_MQTT) {
    if (choose_mqtt(p, kind == REQUEST_CTX_TARGET_MAC ? ctx_text : nullptr, dev) != 0) return -1;
    if (!*dev) {
      KIVO_LOGW("Unbound device cannot be controlled through mqtt!\n");
      return -1;
    }
  } else if (kind == REQUEST_CTX_DEVICE_MAC && ctx_text) {
    *dev = product_get_subdev_form_host(ctx_text);
    if (!*dev) {
      KIVO_LOGW("'%s' device is gone, request skipped\n", ctx_text);
      return -1;
    }
  } else {
    KIVO_LOGI("request_type.ctx is NULL!\n");
    *dev = &p->scratch;
    return 0;
  }
  KIVO_LOGI("request_type.tcid -> %s\n", (*dev)->mac);
  return 0;
}

// The record of an encrypted request.
int choose_encrypted(kivo_pipeline_t* p, const char* ctx_text, request_ctx_kind_t kind, kivo_subdev_list_t** dev) {
  const connect_type_t type = p->sock.type;
  *dev = nullptr;
  if (type == SOCKET_CONNECT_TYPE_MQTT) {
    if (choose_mqtt(p, kind == REQUEST_CTX_TARGET_MAC ? ctx_text : nullptr, dev) != 0) return -1;
  } else if (type == SOCKET_CONNECT_TYPE_BLE) {
    refresh_host_record(p);
    *dev = &p->host;
  } else {
    *dev = product_get_subdev_form_host(p->req.cid);
  }
  if (*dev) {
    KIVO_LOGD("subdev_info.key -> %s\n", kivo_mask_secret((*dev)->key).c_str());
  } else {
    KIVO_LOGW("'%s' device may not be bound. It needs to be bound.\n", p->req.cid);
    if (p->key_type == AES_KEY_TYPE_RANDOM) {
      KIVO_LOGW("Unbound device cannot be decrypted with private key!\n");
      return -1;
    }
    if (type == SOCKET_CONNECT_TYPE_MQTT) {
      KIVO_LOGW("Unbound device cannot be controlled through mqtt!\n");
      return -1;
    }
    kivo_copy_field(p->scratch.mac, p->req.cid);
    *dev = &p->scratch;
  }
  return 0;
}

// After a packet decrypted under the device's key: the device is where the
// packet came from, so its replies go back there (address, descriptor and
// message id). A packet that names a device but does not decrypt changes
// nothing, so a LAN peer cannot redirect a device's replies to itself.
void adopt_reply_path(kivo_pipeline_t* p, kivo_subdev_list_t* dev) {
  if (p->sock.type == SOCKET_CONNECT_TYPE_MQTT) return;
  dev->msgId = p->req.msgId;
  dev->dev_socket = p->sock;
}

// Decrypts the request buffer in place.
int decrypt_request(kivo_pipeline_t* p, const kivo_subdev_list_t* dev) {
  std::string key;
  if (p->key_type != AES_KEY_TYPE_RANDOM)
    key = product_get_default_key();
  else if (p->sock.type == SOCKET_CONNECT_TYPE_MQTT)
    key = product_get_home_key();
  else
    key = dev->key;
  size_t size = p->rd.req_size;
  if (kivo_aes_decrypt(key.c_str(), p->rd.req_data, &size) != 0) {
    KIVO_LOGW("kivo_aes_decrypt\n");
    return -1;
  }
  p->rd.req_size = size;
  return 0;
}

}  // namespace

int kivo_unwrap_received(kivo_pipeline_t* p, const char* ctx_text, request_ctx_kind_t kind, kivo_subdev_list_t** dev) {
  {
    kivo_cjson_ptr root(cJSON_ParseWithLength(p->rd.req_data, p->rd.req_size));
    if (!root) {
      KIVO_LOGW("pack packet is err!\n");
      return -1;
    }
    const cJSON* t = cJSON_GetObjectItemCaseSensitive(root.get(), "t");
    if (!t) {
      KIVO_LOGW("pack packet have not 't' key!\n");
      return -1;
    }
    if (cJSON_IsString(t) && strcmp(t->valuestring, "pack") == 0 && read_envelope(p, root.get()) != 0) return -1;
  }
  if (p->rd.req_size == 0) {
    KIVO_LOGW("packet is null form app\n");
    return -1;
  }
  p->req.key_type = p->key_type;
  if (p->key_type == AES_KEY_TYPE_NONE) {
    if (choose_plain(p, ctx_text, kind, dev) != 0) return -1;
  } else {
    if (choose_encrypted(p, ctx_text, kind, dev) != 0) return -1;
    if (decrypt_request(p, *dev) != 0) return -1;
    adopt_reply_path(p, *dev);
  }
  KIVO_LOGI("request, size: %zu, type: %d, data: %s\n", p->rd.req_size, p->key_type,
            kivo_mask_payload({p->rd.req_data, p->rd.req_data ? p->rd.req_size : 0}).c_str());
  return 0;
}

int kivo_prepare_outbound(kivo_pipeline_t* p, void* ctx, request_ctx_kind_t kind, kivo_subdev_list_t** dev) {
  p->rd.ctx = nullptr;
  if (p->sock.type == SOCKET_CONNECT_TYPE_BLE) {
    refresh_host_record(p);
    *dev = &p->host;
    p->rd.ctx = ctx;
    return 0;
  }
  if (kind == REQUEST_CTX_DEVICE_MAC && ctx) {
    const char* mac = static_cast<const char*>(ctx);
    *dev = product_get_subdev_form_host(mac);
    if (!*dev) {
      KIVO_LOGW("'%s' device is gone, outbound request skipped\n", mac);
      return -1;
    }
    KIVO_LOGI("subdev_info->dev_socket.type -> %d; %d\n", (*dev)->dev_socket.type, p->sock.type);
    const connect_type_t type = p->sock.type;
    if (type == SOCKET_CONNECT_TYPE_BROADCAST || type == SOCKET_CONNECT_TYPE_MULTICAST) {
      p->req.cid[0] = '\0';
    } else if (type != SOCKET_CONNECT_TYPE_MQTT) {
      kivo_copy_field(p->req.tcid, (*dev)->mac);
      p->sock = (*dev)->dev_socket;
      kivo_copy_field(p->req.cid, (*dev)->mac);
    }
    KIVO_LOGI("request_type.tcid -> %s\n", p->req.tcid);
    return 0;
  }
  if (kind == REQUEST_CTX_BUILDER && ctx) {
    p->rd.ctx = ctx;  // opaque builder context; never a record
  } else {
    KIVO_LOGI("request_type.ctx is NULL!\n");
  }
  *dev = &p->scratch;
  return 0;
}
