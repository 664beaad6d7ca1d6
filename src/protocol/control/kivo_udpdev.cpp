// Scene, room and report frequency of binary (UDP) devices and central
// controllers: each becomes a command routed like any other (queued with
// retries for binary devices).
#include <cstring>
#include <string>
#include <vector>

#include "model/registry/kivo_devlist.h"
#include "protocol/control/kivo_bincmd_retry.h"
#include "protocol/control/kivo_ctrl_route.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_secret_log.h"

namespace {

// The binary form of a JSON command, parsed as the object the device gets.
kivo_cjson_ptr converted(const char* json_cmd, const kivo_subdev_list_t* dev) {
  // Room for the converted command: kivo_json_to_hex_to_buffer fails when the plug-in output with
  // its terminator does not fit, and the result must also parse as a JSON object, else null is
  // returned.
  std::vector<char> buffer(KIVO_SUBDEV_DATA_SIZE, '\0');
  if (kivo_json_to_hex_to_buffer(json_cmd, dev, buffer.data(), static_cast<int>(buffer.size())) != 0) {
    KIVO_LOGW("kivo_json_to_hex_to_buffer fail!\n");
    return nullptr;
  }
  kivo_cjson_ptr o(cJSON_Parse(buffer.data()));
  if (!cJSON_IsObject(o.get())) {
    KIVO_LOGW("'%s' converted command is not an object: %s\n", dev->mac, kivo_mask_payload(buffer.data()).c_str());
    return nullptr;
  }
  return o;
}

// Prints the object and hands it to product_subdev_ctrl_handle, so the device's kind picks the
// route: a central controller gets it through the bus route and a UDP device through the binary
// route.
int route_object(kivo_subdev_list_t* dev, const cJSON* o) {
  kivo_cjson_text text(cJSON_PrintUnformatted(o));
  if (!text) return -1;
  return product_subdev_ctrl_handle(dev, text.get(), static_cast<int>(strlen(text.get())));
}

// The scene command's object before its scene members are added.
kivo_cjson_ptr scene_object(kivo_subdev_list_t* dev, int if_default, int operType, const char* cmd) {
  const bool udp = dev->dev_type == DEV_TYPE_UDP;
  // operType 2 needs no command: only "t" is set, "binCmd" for UDP devices and "cmd" for central
  // controllers.
  if (operType == 2) {
    kivo_cjson_ptr o(cJSON_CreateObject());
    cJSON_AddStringToObject(o.get(), "t", udp ? "binCmd" : "cmd");
    return o;
  }
  if (!udp) {
    kivo_cjson_ptr o(cmd ? cJSON_Parse(cmd) : nullptr);
    return cJSON_IsObject(o.get()) ? std::move(o) : nullptr;
  }
  // A UDP device's scene is the converted command; the default scene converts a fixed Pow command
  // instead of `cmd`.
  return converted(if_default ? R"({"t":"cmd","opt":["Pow"],"p":[1]})" : cmd, dev);
}

}  // namespace

int kivo_udpdev_set_scene(kivo_subdev_list_t* dev, int if_default, unsigned int sceneId, int operType,
                          const char* cmd, const char* reqId) {
  if (!dev) return -1;
  const bool udp = dev->dev_type == DEV_TYPE_UDP;
  // A default scene needs dev->scene == 1, a UDP device needs raw status, and `cmd` is required
  // unless operType is 2 or the scene is the default.
  if ((if_default && dev->scene != 1) || (udp && !dev->binParam) || (!cmd && operType != 2 && !if_default)) {
    KIVO_LOGW("dev_list->scene: %d,binParam:%d\n", dev->scene, dev->binParam ? 1 : 0);
    return -1;
  }
  if (!udp && dev->dev_type != DEV_TYPE_CENTCTRL) {
    KIVO_LOGW("dev type:%s\n", product_get_subdev_type_str(dev->dev_type));
    return -1;
  }
  kivo_cjson_ptr o = scene_object(dev, if_default, operType, cmd);
  if (!o) return -1;
  // The default scene is always sent as scene 1 with operType 1, whatever the arguments say.
  cJSON_AddNumberToObject(o.get(), "sceneId", if_default ? 1 : sceneId);
  cJSON_AddNumberToObject(o.get(), "operType", if_default ? 1 : operType);
  if (reqId) cJSON_AddStringToObject(o.get(), "reqId", reqId);
  cJSON_AddNumberToObject(o.get(), "roomId", dev->roomId);
  const int rc = route_object(dev, o.get());
  // The report frequency follows a UDP default scene even when routing failed, and dev->scene is
  // cleared either way.
  if (if_default && udp) (void)kivo_udpdev_set_reportFreq(dev);
  dev->scene = 0;
  return rc;
}

int kivo_udpdev_set_reportFreq(kivo_subdev_list_t* dev) {
  if (!dev) return -1;
  if (!dev->binParam) {
    KIVO_LOGW("binParam is NULL\n");
    return -1;
  }
  kivo_cjson_ptr o = converted(R"({"t":"cmd","opt":["ReportFreq"],"p":[60]})", dev);
  return o ? route_object(dev, o.get()) : -1;
}

int kivo_udpdev_set_roomId(const kivo_subdev_list_t* dev, uint32_t roomId) {
  if (!dev || dev->dev_type != DEV_TYPE_UDP) return -1;
  kivo_cjson_ptr o(cJSON_CreateObject());
  cJSON_AddStringToObject(o.get(), "t", "binCmd");
  cJSON_AddNumberToObject(o.get(), "roomId", roomId);
  kivo_cjson_text text(cJSON_PrintUnformatted(o.get()));
  // Queued as is, without conversion, and announced on the broker only once queued; the
  // announcement's result is ignored.
  if (!text || subdev_udp_bincmd_ctrl(dev, text.get()) != 0) return -1;
  (void)pub_binReques_event(dev, text.get(), strlen(text.get()));
  return 0;
}
