// Control commands from the cloud or the app: "cmd" (addressed by the
// envelope, the MQTT topic or the sender) and "jsonCmd" (addressed by its
// "mac"). The command object is rebuilt in a fixed member order and handed to
// the control router; the answer does not wait for the device.
#include <strings.h>

#include <cstring>

#include "model/registry/kivo_devlist.h"
#include "protocol/control/kivo_ctrl_route.h"
#include "protocol/handlers/kivo_handle_status.h"
#include "protocol/handlers/kivo_handle_util.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_secret_log.h"

namespace {

// A deep copy, so the command keeps its own members. An absent member adds nothing.
void add_copy(cJSON* to, const char* name, const cJSON* item) {
  if (item) cJSON_AddItemToObject(to, name, cJSON_Duplicate(item, 1));
}

// {"t":"cmd","opt","p"[,"sub"][,"mid"][,"mac"[,"sub" from "mac"]]}
kivo_cjson_ptr command_of(const cJSON* root) {
  // The member order is fixed by the order of the calls below, whatever the order in root.
  kivo_cjson_ptr cmd(cJSON_CreateObject());
  cJSON_AddStringToObject(cmd.get(), "t", "cmd");
  add_copy(cmd.get(), "opt", cJSON_GetObjectItemCaseSensitive(root, "opt"));
  add_copy(cmd.get(), "p", cJSON_GetObjectItemCaseSensitive(root, "p"));
  const cJSON* sub = cJSON_GetObjectItemCaseSensitive(root, "sub");
  add_copy(cmd.get(), "sub", sub);
  add_copy(cmd.get(), "mid", cJSON_GetObjectItemCaseSensitive(root, "mid"));
  if (const cJSON* mac = cJSON_GetObjectItemCaseSensitive(root, "mac")) {
    add_copy(cmd.get(), "mac", mac);
    // "sub" comes from "mac" only when root has no "sub": {"mac":"A1"} gives
    // "mac":"A1","sub":"A1".
    if (!sub) add_copy(cmd.get(), "sub", mac);
  }
  return cmd;
}

}  // namespace

// A "jsonCmd" finds its target by "mac"; any other "t" is sent to the sender's record, which may
// be null.
int request_handle_jsonCmd(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev) {
  if (!root || !data) return -1;
  const char* t = kivo_field_str(root, "t");
  // "t" is compared without regard to case, so "JSONCMD" also counts.
  const bool json_cmd = t && strcasecmp(t, "jsonCmd") == 0;
  const cJSON* mac = cJSON_GetObjectItemCaseSensitive(root, "mac");
  kivo_subdev_list_t* target = dev;
  if (json_cmd) {
    if (!cJSON_IsString(mac)) {
      KIVO_LOGW("jsonCmd packet have not 'mac' key!\n");
      return -1;
    }
    // A mac that is not in the registry gives null and a "not bound" refusal below.
    target = product_get_subdev_form_host(mac->valuestring);
  }
  // The command text is built before the target is checked, so an empty or failed print fails
  // first.
  kivo_cjson_ptr cmd = command_of(root);
  kivo_cjson_text text(cJSON_PrintUnformatted(cmd.get()));
  if (!text) return -1;
  if (!target) {
    KIVO_LOGW("'%s' device is not bound!\n", cJSON_IsString(mac) ? mac->valuestring : "");
    return -1;
  }
  // Only types strictly between NONE and MAX can be routed.
  if (target->dev_type <= DEV_TYPE_NONE || target->dev_type >= DEV_TYPE_MAX) {
    KIVO_LOGW("device type error!\n");
    return -1;
  }
  (void)product_subdev_ctrl_handle(target, text.get(), static_cast<int>(strlen(text.get())));
  kivo_cjson_ptr reply(cJSON_CreateObject());
  cJSON_AddStringToObject(reply.get(), "t", "res");
  if (json_cmd) {
    cJSON_AddNumberToObject(reply.get(), "r", 200);
    cJSON_AddStringToObject(reply.get(), "mac", target->mac);
    return kivo_handle_reply(data, reply.get(), AES_KEY_TYPE_RANDOM);
  }
  // For "cmd" the code reports whether the target is online now: 200 if it is, 405 if not.
  cJSON_AddNumberToObject(reply.get(), "r", target->online == 1 ? 200 : 405);
  const cJSON* sub = cJSON_GetObjectItemCaseSensitive(root, "sub");
  // The reply echoes "mac", else "sub", else the target's own mac.
  if (mac)
    add_copy(reply.get(), "mac", mac);
  else if (sub)
    add_copy(reply.get(), "sub", sub);
  else
    cJSON_AddStringToObject(reply.get(), "mac", target->mac);
  add_copy(reply.get(), "opt", cJSON_GetObjectItemCaseSensitive(root, "opt"));
  add_copy(reply.get(), "p", cJSON_GetObjectItemCaseSensitive(root, "p"));
  // The reply is logged only after it is stored.
  if (kivo_handle_reply(data, reply.get(), AES_KEY_TYPE_RANDOM) != 0) return -1;
  KIVO_LOGI("rsp data : %s\n", kivo_mask_payload(data->rsp_data).c_str());
  return 0;
}
