// The control router: hands one control command to a device by the device's
// kind, converts JSON commands into binary ones through the model plug-in,
// and routes one command to every device of a type (and room).
//
// Bus-reached kinds get the command in their binCmd buffer and a control
// publication; binary (UDP) devices get the converted command queued with
// retries; Wi-Fi devices get the JSON text queued with "t" = "jsonCmd"; the
// host's own commands go to the host-command hook installed at start-up.
//
// Locking: the router is called without the registry lock, with a record of
// the device (a copy will do). It takes the lock only to look the entry up by
// MAC and change its binCmd or copy out its raw status; the plug-in call, the
// queueing and the publication use copies.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bus/kivo_uds_publish.h"
#include "model/registry/kivo_devlist.h"
#include "protocol/control/kivo_bincmd_retry.h"
#include "protocol/control/kivo_ctrl_route.h"
#include "runtime/codec/kivo_base64.h"
#include "runtime/codec/kivo_convert.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_secret_log.h"
#include "runtime/kivo_thread.h"

namespace {

// Scratch room for a plug-in's output; what it writes must then fit the
// caller's buffer.
constexpr size_t kConvertScratch = 64 * 1024;

std::atomic<kivo_host_cmd_hook_t> g_host_hook{nullptr};
std::atomic<kivo_json_to_hex_fn_t> g_converter{nullptr};

// Makes sure dev->binCmd holds `len` characters (the router's sizing rule).
// -1 for a binary device without raw status. Caller holds the registry lock
// when `dev` is a registry entry.
int ensure_binCmd(kivo_subdev_list_t* dev, size_t len) {
  const int32_t n = static_cast<int32_t>(len);
  if (!dev->binCmd) {
    int32_t size = dev->binParam && dev->binParam_size > 0 ? 4 * dev->binParam_size : 1024;
    if (dev->dev_type == DEV_TYPE_UDP && !dev->binParam) {
      KIVO_LOGW("subdev type is UDP,but binParam is NULL\n");
      return -1;
    }
    if (n >= size) size = n + 256;
    KIVO_LOGI("'%s' applied for memory of binCmd for the first time\n", dev->mac);
    dev->binCmd = static_cast<char*>(kivo_calloc_or_die(static_cast<size_t>(size), 1));
    dev->binCmd_size = size;
  } else if (n >= dev->binCmd_size) {
    KIVO_LOGI("command size [%d] is more than bincmd_size [%d],expanded it\n", n, dev->binCmd_size);
    free(dev->binCmd);
    dev->binCmd_size = n + 512;
    dev->binCmd = static_cast<char*>(kivo_calloc_or_die(static_cast<size_t>(dev->binCmd_size), 1));
  }
  return 0;
}

// The registry entry of `dev`'s MAC, or `dev` itself when it is no entry (a
// caller's own record). Caller holds the registry lock.
kivo_subdev_list_t* live_record(kivo_subdev_list_t* dev) {
  kivo_subdev_list_t* e = product_get_subdev_form_host(dev->mac);
  return e && strcmp(e->mac, dev->mac) == 0 ? e : dev;
}

// Bus-reached kinds: the command into binCmd, then a control publication of a
// copy made under the registry lock.
int route_bus(kivo_subdev_list_t* rec, const char* command, size_t len) {
  kivo_subdev_list_t copy{};
  std::string text(command, len);
  {
    auto registry = product_registry_lock();
    kivo_subdev_list_t* dev = live_record(rec);
    if (ensure_binCmd(dev, len) != 0) return -1;
    memset(dev->binCmd, 0, static_cast<size_t>(dev->binCmd_size));
    memcpy(dev->binCmd, command, len);
    product_subdev_copy_plain(dev, &copy);
  }
  copy.binCmd = text.data();
  copy.binCmd_size = static_cast<int32_t>(text.size() + 1);
  if (even_dev_ctrl_publish(&copy, UDS_TYPE_CTRL) != 0) return -1;
  KIVO_LOGI("even_dev_ctrl_publish  ok.\n");
  return 0;
}

// Queues a command for a device and announces it on the local broker.
int queue_and_announce(const kivo_subdev_list_t* dev, const char* text) {
  if (subdev_udp_bincmd_ctrl(dev, text) != 0) return -1;
  KIVO_LOGI("subdev_udp_bincmd_ctrl ok.\n");
  (void)pub_binReques_event(dev, text, strlen(text));
  return 0;
}

int route_udp(kivo_subdev_list_t* dev, const char* command) {
  kivo_cjson_ptr cmd(cJSON_Parse(command));
  if (!cmd) {
    KIVO_LOGW("j_cmd is NULL\n");
    return 0;
  }
  const cJSON* t = cJSON_GetObjectItemCaseSensitive(cmd.get(), "t");
  if (!cJSON_IsString(t) || strcmp(t->valuestring, "cmd") != 0) return queue_and_announce(dev, command);
  std::vector<char> buffer(KIVO_SUBDEV_DATA_SIZE, '\0');
  if (kivo_json_to_hex_to_buffer(command, dev, buffer.data(), static_cast<int>(buffer.size())) != 0) {
    KIVO_LOGW("It's not binCmd,kivo_json_to_hex_handle failed:mid:%s\n", dev->mid);
    return 0;
  }
  return queue_and_announce(dev, buffer.data());
}

int route_wifi(kivo_subdev_list_t* dev, const char* command) {
  kivo_cjson_ptr cmd(cJSON_Parse(command));
  if (!cmd) {
    KIVO_LOGW("j_cmd is NULL\n");
    return -1;
  }
  cJSON* t = cJSON_GetObjectItemCaseSensitive(cmd.get(), "t");
  if (!cJSON_IsString(t)) {
    KIVO_LOGW("t key invalid\n");
    return -1;
  }
  if (strcmp(t->valuestring, "cmd") != 0) return subdev_udp_bincmd_ctrl(dev, command);
  cJSON_ReplaceItemInObjectCaseSensitive(cmd.get(), "t", cJSON_CreateString("jsonCmd"));
  kivo_cjson_text text(cJSON_PrintUnformatted(cmd.get()));
  return text ? subdev_udp_bincmd_ctrl(dev, text.get()) : -1;
}

}  // namespace

void kivo_ctrl_route_set_host_hook(kivo_host_cmd_hook_t hook) { g_host_hook.store(hook); }
void kivo_ctrl_route_set_converter_for_test(kivo_json_to_hex_fn_t fn) { g_converter.store(fn); }

int product_subdev_ctrl_handle(kivo_subdev_list_t* dev, char* command, int size) {
  if (!dev || !command || size < 0) {
    KIVO_LOGW("subdev or command is null\n");
    return -1;
  }
  const size_t len = strnlen(command, static_cast<size_t>(size));
  const dev_type_t type = dev->dev_type;
  switch (type) {
    case DEV_TYPE_CAN:
    case DEV_TYPE_485:
    case DEV_TYPE_FASTCON:
    case DEV_TYPE_CENTCTRL:
    case DEV_TYPE_OPGATEWAY:
    case DEV_TYPE_OPDEV:
    case DEV_TYPE_MJGATEWAY:
      return route_bus(dev, command, len);
    case DEV_TYPE_UDP:
    case DEV_TYPE_WIFI: {
      {
        auto registry = product_registry_lock();
        if (ensure_binCmd(live_record(dev), len) != 0) return -1;
      }
      const std::string text(command, len);
      return type == DEV_TYPE_UDP ? route_udp(dev, text.c_str()) : route_wifi(dev, text.c_str());
    }
    case DEV_TYPE_HOST: {
      kivo_host_cmd_hook_t hook = g_host_hook.load();
      if (!hook) {
        KIVO_LOGW("host commands are not available\n");
        return -1;
      }
      return hook(std::string(command, len).c_str());
    }
    case DEV_TYPE_PWRGATEWAY:
    case DEV_TYPE_GATEWAY:
    case DEV_TYPE_BLE:
      return 0;
    default:
      KIVO_LOGW("device type error,type:%s!\n", product_get_subdev_type_str(type));
      return -1;
  }
}

int kivo_json_to_hex_to_buffer(const char* json_cmd, const kivo_subdev_list_t* dev, char* buffer, int bufsize) {
  if (!json_cmd || !dev || !buffer || bufsize <= 0) {
    KIVO_LOGW("json_cmd or dev_list or buffer or bufsize is illegal\n");
    return -1;
  }
  const int n = static_cast<int>(strlen(json_cmd));
  std::vector<char> encoded(static_cast<size_t>(n) / 3 * 4 + 8, '\0');
  (void)Base64Encode(const_cast<char*>(json_cmd), encoded.data(), n);
  std::string param, ver, mid;
  {
    auto registry = product_registry_lock();
    const kivo_subdev_list_t* live = live_record(const_cast<kivo_subdev_list_t*>(dev));
    if (!live->binParam || live->binParam_size <= 0) {
      KIVO_LOGW("'%s' binParam is NULL, Unable to control!\n", dev->mac);
      return -1;
    }
    param.assign(live->binParam, strnlen(live->binParam, static_cast<size_t>(live->binParam_size)));
    ver = live->ver;
    mid = live->mid;
  }
  kivo_cjson_ptr raw(cJSON_Parse(param.c_str()));
  const cJSON* b64 = cJSON_GetObjectItemCaseSensitive(raw.get(), "base64Param");
  if (!cJSON_IsString(b64)) {
    KIVO_LOGW("'%s' binParam is NULL, Unable to control!\n", dev->mac);
    return -1;
  }
  std::string input = std::string("{\"requestParam\":\"") + encoded.data() + "\",\"binParam\":\"" + b64->valuestring +
                      "\", \"ver\":\"" + ver + "\"}";
  KIVO_LOGI("cmdbuf -> %s\n", kivo_mask_payload(input).c_str());
  std::vector<unsigned char> out(kConvertScratch, 0);
  kivo_json_to_hex_fn_t fn = g_converter.load();
  const int rc = fn ? fn(mid.c_str(), input.c_str(), out.data()) : json_to_hex(mid.c_str(), input.c_str(), out.data());
  out.back() = 0;
  const size_t produced = strnlen(reinterpret_cast<const char*>(out.data()), out.size());
  if (rc < 0 || produced >= static_cast<size_t>(bufsize)) {
    KIVO_LOGW("[%d]json_to_hex is fail!\n", rc);
    return -1;
  }
  memcpy(buffer, out.data(), produced);
  buffer[produced] = '\0';
  KIVO_LOGI("[%d]json_to_hex output -> %s\n", rc, buffer);
  return 0;
}

int subdev_ctrl_batch_by_type(int type, const char* command) {
  if (type < DEV_TYPE_CAN || type >= DEV_TYPE_MAX || !command) {
    KIVO_LOGW("type or command or host is error;\n");
    return -1;
  }
  std::vector<std::string> macs;
  product_subdev_for_each([&](kivo_subdev_list* e) {
    if (e->dev_type != type) return true;
    macs.emplace_back(e->mac);
    return type != DEV_TYPE_OPGATEWAY;  // one gateway of other makers is enough
  });
  int ret = -1;
  for (const std::string& mac : macs) ret = kivo_ctrl_route_mac(mac.c_str(), command);
  return ret;
}

int subdev_ctrl_batch_by_roomid_devType(uint32_t roomId, int type, const char* command) {
  if (!command) {
    KIVO_LOGW("oomid or command or host is error;\n");
    return -1;
  }
  std::vector<std::string> macs;
  product_subdev_for_each([&](kivo_subdev_list* e) {
    if (e->dev_type == type && e->roomId == roomId) macs.emplace_back(e->mac);
    return true;
  });
  for (const std::string& mac : macs) (void)kivo_ctrl_route_mac(mac.c_str(), command);
  return 0;
}

int kivo_ctrl_route_mac(const char* mac, const char* command) {
  if (!mac || !command) return -1;
  kivo_subdev_list_t copy{};
  {
    auto registry = product_registry_lock();
    const kivo_subdev_list_t* dev = product_get_subdev_form_host(mac);
    if (!dev) return -1;
    product_subdev_copy_plain(dev, &copy);
  }
  std::string text = command;
  return product_subdev_ctrl_handle(&copy, text.data(), static_cast<int>(text.size()));
}
