// Configuration and service requests of the apps and local devices: the
// opaque configuration store ("configStatus"), RS-485 port settings
// ("485Configure"), the firmware upgrade order ("upgrade"), scene-execution
// checks ("CheckSceneExe"), up/down relays of the mini app ("updownFlag") and
// the local broker credentials ("getLoginInfo").
#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "bus/kivo_uds_publish.h"
#include "model/registry/kivo_devlist.h"
#include "model/config/kivo_flash.h"
#include "model/identity/kivo_info.h"
#include "mqtt/local_mqtt_event.h"
#include "platform/kivo_paths.h"
#include "protocol/handlers/kivo_handle_bind.h"
#include "protocol/handlers/kivo_handle_status.h"
#include "protocol/handlers/kivo_handle_util.h"
#include "protocol/miniapp/kivo_miniapp_push.h"
#include "protocol/pipeline/kivo_pipeline.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "update/kivo_ota.h"

namespace {

// The last "updownFlag" request id, kept in a 50-byte buffer.
// Ids longer than 49 characters are refused, so every stored id is whole and
// duplicate detection compares complete ids. Pipeline thread only.
char g_updown_reqid[50] = {};
// Set only after a successful start, so a failed start is tried again on the next request.
std::atomic<bool> g_scene_check_started{false};

constexpr size_t kUrlMax = 255;

// Request ids and scene ids may be strings or numbers; they are copied as they are.
bool is_scalar(const cJSON* item) { return cJSON_IsString(item) || cJSON_IsNumber(item); }

// An update is fetched over HTTP only: "http://" or "https://" (any case),
// something after it, and nothing but visible ASCII characters.
bool upgrade_url_allowed(const char* url, size_t len) {
  size_t scheme = 0;
  if (strncasecmp(url, "http://", 7) == 0)
    scheme = 7;
  else if (strncasecmp(url, "https://", 8) == 0)
    scheme = 8;
  if (scheme == 0 || len <= scheme) return false;
  // Every byte is checked, the scheme included. Spaces, control bytes and non-ASCII bytes are
  // refused whether char is signed or not.
  for (size_t i = 0; i < len; ++i)
    if (url[i] <= 0x20 || url[i] >= 0x7f) return false;
  return true;
}

// Always 0. A missing or unreadable file still answers "data":"".
int config_read(cJSON* reply) {
  const char* path = kivo_path(KIVO_PATH_CONFIG_BUFFER);
  std::string text;
  // The probe is there only so the log can tell a missing file from one that cannot be read.
  FILE* probe = fopen(path, "r");
  if (!probe) {
    KIVO_LOGW("the file is not existent!\n");
  } else {
    fclose(probe);
    kivo_malloc_ptr<char> content(read_file(path));
    if (!content) {
      KIVO_LOGW("file open fail!\n");
    } else {
      text = content.get();
    }
  }
  cJSON_AddStringToObject(reply, "data", text.c_str());
  return 0;
}

// Publishes one "updownFlag" element to its device as a package envelope
// from the host MAC on "/jsonRequest/<home>/<device>". 0 or -1.
int updown_forward(const cJSON* element, const char* sub) {
  // The element is forwarded whole, "sub" included.
  kivo_cjson_text text(cJSON_PrintUnformatted(element));
  if (!text) return -1;
  char topic[64];
  // snprintf cuts the topic at 63 characters.
  snprintf(topic, sizeof topic, "/jsonRequest/%s/%s", product_get_mac_str().c_str(), sub);
  return local_mqtt_pack_publish(topic, product_get_host_mac_str().c_str(), sub, 0, text.get(), 0);
}

// Value of one "getLoginInfo" name; false for an unknown name.
bool login_value(const char* name, kivo_subdev_list_t* dev, cJSON* out) {
  // Each known name adds one member to out; the first unknown one returns false.
  if (strcmp(name, "mqttUser") == 0) {
    cJSON_AddStringToObject(out, name, product_get_mqttuser().c_str());
  } else if (strcmp(name, "mqttPsw") == 0) {
    cJSON_AddStringToObject(out, name, product_get_mqttpsw().c_str());
  } else if (strcmp(name, "redisPsw") == 0) {
    cJSON_AddStringToObject(out, name, product_get_redispsw().c_str());
  } else if (strcmp(name, "mqttPort") == 0) {
    // The port is a fixed number, not read from the configuration.
    cJSON_AddNumberToObject(out, name, 1883);
  } else if (strcmp(name, "GnetID") == 0) {
    // A short id below 1 is assigned on request, so the answer carries the new id.
    if (dev->macId < 1) (void)assign_macId(dev);
    cJSON_AddNumberToObject(out, name, dev->macId);
  } else {
    return false;
  }
  return true;
}

}  // namespace

int request_handle_configStatus(cJSON* root, request_data_t* data, kivo_subdev_list_t*) {
  if (!root || !data) return -1;
  const cJSON* oper = cJSON_GetObjectItemCaseSensitive(root, "oper");
  if (!oper) {
    KIVO_LOGW("oper_json is NULL\n");
    return -1;
  }
  if (!cJSON_IsString(oper)) {
    KIVO_LOGW("oper_json value type  is error\n");
    return -1;
  }
  kivo_cjson_ptr reply(cJSON_CreateObject());
  cJSON_AddStringToObject(reply.get(), "t", "configStatusAck");
  // "w" stores "data" as it is, and the acknowledgement carries only "t". "r" adds the stored
  // text.
  if (strcmp(oper->valuestring, "w") == 0) {
    const char* text = kivo_field_str(root, "data");
    if (!text) {
      KIVO_LOGW("data_json is NULL\n");
      return -1;
    }
    if (save_file(kivo_path(KIVO_PATH_CONFIG_BUFFER), text) != 0) {
      KIVO_LOGW("open [%s] fail!\n", kivo_path_board(KIVO_PATH_CONFIG_BUFFER));
      return -1;
    }
  } else if (strcmp(oper->valuestring, "r") == 0) {
    config_read(reply.get());
  } else {
    KIVO_LOGW("oper_json value is error,%s\n", oper->valuestring);
    return -1;
  }
  return kivo_handle_reply(data, reply.get(), AES_KEY_TYPE_RANDOM);
}

int request_handle_485Configure(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev) {
  if (!root || !data) return -1;
  // "configure" may be of any JSON type; its unformatted text becomes the port configuration file.
  const kivo_field_t fields[] = {{"t", KIVO_FIELD_STRING, true, 0}, {"configure", KIVO_FIELD_ANY, true, 0}};
  const cJSON* m[2];
  if (kivo_fields_get(root, fields, m) != KIVO_FIELDS_OK) {
    KIVO_LOGW("t_json or cfg_json is NULL!\n");
    return -1;
  }
  kivo_cjson_text text(cJSON_PrintUnformatted(m[1]));
  if (!text || save_file(kivo_path(KIVO_PATH_485_CONFIG), text.get()) != 0) {
    KIVO_LOGW("485 configure save failed\n");
    return -1;
  }
  (void)event_host_publish("485Config", "upgrade", -1);
  // The acknowledgement goes through the mini app's repetition channel. A failure is only logged,
  // and 0 means no pipeline reply.
  if (miniApp_retry_response_send(dev, "{\"t\":\"485ConfigureAck\",\"r\":200}") != 0)
    KIVO_LOGW("485ConfigureAck send failed\n");
  return 0;
}

int request_handle_upgrade(cJSON* root, request_data_t* data, kivo_subdev_list_t*) {
  if (!root || !data) return -1;
  const kivo_field_t fields[] = {
      {"t", KIVO_FIELD_STRING, true, 0}, {"mac", KIVO_FIELD_STRING, true, 0}, {"url", KIVO_FIELD_STRING, true, 0}};
  const cJSON* m[3];
  if (kivo_fields_get(root, fields, m) != KIVO_FIELDS_OK) {
    KIVO_LOGW("t_json or mac_json or url_json is null!\n");
    return -1;
  }
  if (strcasecmp(m[0]->valuestring, "upgrade") != 0) {
    KIVO_LOGW("this isn't upgrade!\n");
    return -1;
  }
  // The request must name this host's own MAC string exactly.
  if (product_get_mac_str() != m[1]->valuestring) {
    KIVO_LOGW("the target host isn't this machine\n");
    return -1;
  }
  // Counting stops at 256 characters, so a longer URL measures 256 and is refused.
  const size_t len = strnlen(m[2]->valuestring, kUrlMax + 1);
  if (len <= 8 || len > kUrlMax || !upgrade_url_allowed(m[2]->valuestring, len)) {
    KIVO_LOGW("url is error!\n");
    return -1;
  }
  // The download starts on its own thread before any answer is written.
  if (kivo_ota_thread(m[2]->valuestring) != 0) {
    KIVO_LOGW("the upgrade could not be started\n");
    return -1;
  }
  // The answer is the request's own bytes, unchanged, sealed with the random key.
  if (request_buffer_expand(data, data->req_size) != 0) return -1;
  memcpy(data->rsp_data, data->req_data, data->req_size);
  data->rsp_data[data->req_size] = '\0';
  data->rsp_size = data->req_size;
  data->rsp_key = AES_KEY_TYPE_RANDOM;
  return 0;
}

int request_handle_checkSceneExe(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev) {
  if (!root || !data) return -1;
  // The answer subscription starts on the first request from any sender, even one that is not
  // forwarded below.
  if (!g_scene_check_started.load() && start_subscribe_scene_check_rsp() == 0) g_scene_check_started.store(true);
  // A sender that is not the mini app gets 0 and no reply.
  if (!dev || dev->dev_type != DEV_TYPE_MINIPRO) return 0;
  const cJSON* reqid = cJSON_GetObjectItemCaseSensitive(root, "reqId");
  const cJSON* scene = cJSON_GetObjectItemCaseSensitive(root, "sceneId");
  if (!is_scalar(reqid) || !is_scalar(scene)) {
    KIVO_LOGW("json_reqid or json_sceneid is null\n");
    return -1;
  }
  kivo_cjson_ptr body(cJSON_CreateObject());
  cJSON_AddItemToObject(body.get(), "reqId", cJSON_Duplicate(reqid, 1));
  cJSON_AddItemToObject(body.get(), "sceneId", cJSON_Duplicate(scene, 1));
  kivo_cjson_text text(cJSON_PrintUnformatted(body.get()));
  if (!text) return -1;
  (void)event_type_0_publish("scene/checkExe", nullptr, nullptr, text.get(), 0);
  return 0;
}

int request_handle_updown(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev) {
  if (!root || !data) return -1;
  if (!dev || dev->dev_type != DEV_TYPE_MINIPRO) {
    KIVO_LOGW("updown flag is only taken from the mini app\n");
    return -1;
  }
  const kivo_field_t fields[] = {{"requestId", KIVO_FIELD_STRING, true, sizeof g_updown_reqid - 1},
                                 {"config", KIVO_FIELD_ARRAY, false, 0}};
  const cJSON* m[2];
  if (kivo_fields_get(root, fields, m) != KIVO_FIELDS_OK) {
    KIVO_LOGW("updown flag reqid is NULL\n");
    return -1;
  }
  // A repeat of the last stored id is refused before anything is forwarded.
  if (strcmp(g_updown_reqid, m[0]->valuestring) == 0) {
    KIVO_LOGW("updown info  reqid is same\n");
    return -1;
  }
  // An empty or missing "config" is refused before the id is stored, so the same id can be sent
  // again.
  if (!m[1] || cJSON_GetArraySize(m[1]) == 0) {
    KIVO_LOGW("config parameter is null or empty\n");
    return -1;
  }
  // The id is stored before forwarding, so a repeat is refused even if every forward failed.
  snprintf(g_updown_reqid, sizeof g_updown_reqid, "%s", m[0]->valuestring);
  kivo_cjson_ptr answer(cJSON_CreateObject());
  cJSON_AddStringToObject(answer.get(), "t", "updownFlagRes");
  cJSON* entries = cJSON_AddArrayToObject(answer.get(), "r");
  const cJSON* element = nullptr;
  cJSON_ArrayForEach(element, m[1]) {
    const char* sub = kivo_field_str(element, "sub");
    if (!sub) {
      KIVO_LOGW("updown sub is null\n");
      continue;
    }
    // A "sub" not in the registry is skipped with no entry in the answer.
    if (!product_get_subdev_form_host(sub)) continue;
    const int rc = updown_forward(element, sub);
    cJSON* entry = cJSON_CreateObject();
    cJSON_AddStringToObject(entry, "mac", sub);
    // 200 when the publish succeeded, 500 otherwise.
    cJSON_AddNumberToObject(entry, "r", rc == 0 ? 200 : 500);
    const cJSON* reqid = cJSON_GetObjectItemCaseSensitive(element, "reqId");
    if (is_scalar(reqid)) cJSON_AddItemToObject(entry, "reqId", cJSON_Duplicate(reqid, 1));
    cJSON_AddItemToArray(entries, entry);
  }
  kivo_cjson_text text(cJSON_PrintUnformatted(answer.get()));
  // The answer goes through the repetition channel; the result is 0 whether or not it was sent.
  if (!text || miniApp_retry_response_send(dev, text.get()) != 0) KIVO_LOGW("updwownRes reply send failed\n");
  return 0;
}

int request_handle_getLoginInfo(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev) {
  if (!root || !data || !dev) return -1;
  int code = 200;
  // An unregistered sender still needs a valid "loginInfo" array; it is then answered 404 with an
  // empty object.
  if (dev->f_register != SERVER_REGISTERED || !kivo_subdev_is_registered(dev)) {
    KIVO_LOGW("dev_list is not register \n");
    code = 404;
  }
  const cJSON* names = cJSON_GetObjectItemCaseSensitive(root, "loginInfo");
  if (!names) {
    KIVO_LOGW("json_login is NULL\n");
    return -1;
  }
  if (!cJSON_IsArray(names)) {
    KIVO_LOGW("getLoginInfo type isn't cjson_array\n");
    return -1;
  }
  kivo_cjson_ptr values(cJSON_CreateObject());
  const cJSON* name = nullptr;
  if (code == 200) {
    cJSON_ArrayForEach(name, names) {
      // The first name that is not a string, or unknown, stops with 406; the values added before
      // it stay in the reply.
      if (cJSON_IsString(name) && login_value(name->valuestring, dev, values.get())) continue;
      KIVO_LOGW("option invalid\n");
      code = 406;
      break;
    }
  }
  kivo_cjson_ptr reply(cJSON_CreateObject());
  cJSON_AddStringToObject(reply.get(), "t", "loginInfoRes");
  cJSON_AddNumberToObject(reply.get(), "r", code);
  // release hands the object to reply, which then frees it with the rest.
  cJSON_AddItemToObject(reply.get(), "loginInfo", values.release());
  return kivo_handle_reply(data, reply.get(), AES_KEY_TYPE_RANDOM);
}
