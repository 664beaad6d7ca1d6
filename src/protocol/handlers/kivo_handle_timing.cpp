// The user-timer packets: the device's timers are changed in the timer
// service (src/schedule) and the answer goes back as a bus message. See
// kivo_handle_timing.h.
#include "protocol/handlers/kivo_handle_timing.h"

#include <strings.h>

#include <iterator>
#include <string>

#include "bus/client/kivo_event_msg.h"
#include "model/identity/kivo_info.h"
#include "model/registry/kivo_devlist.h"
#include "mqtt/local_mqtt_event.h"
#include "protocol/handlers/kivo_handle_util.h"
#include "runtime/kivo_events.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_secret_log.h"
#include "schedule/kivo_timer_app.h"

namespace {

// OTHER stands for any "t" that is not one of the three timer commands.
enum class timing_op_t { ADD, UPDATE, DELETE, OTHER };

// Matching ignores case, like the dispatch table, so "addtiming" selects ADD.
timing_op_t op_of(const char* t) {
  if (strcasecmp(t, "AddTiming") == 0) return timing_op_t::ADD;
  if (strcasecmp(t, "UpdateTiming") == 0) return timing_op_t::UPDATE;
  if (strcasecmp(t, "DeleteTiming") == 0) return timing_op_t::DELETE;
  return timing_op_t::OTHER;
}

// The add and update members.
constexpr kivo_field_t kTimeFields[] = {
    {"mday", KIVO_FIELD_NUMBER, true, 0}, {"hour", KIVO_FIELD_NUMBER, true, 0},
    {"min", KIVO_FIELD_NUMBER, true, 0},  {"action", KIVO_FIELD_OBJECT, true, 0},
    {"enable", KIVO_FIELD_NUMBER, true, 0},
};

// Maps timer_node_Add's return to the answer's "r". For example, -2 becomes 501, and any code
// other than 0, -1 or -2 becomes 503.
int add_result(int rc) {
  switch (rc) {
    case 0:
      return 200;
    case -1:
      return 500;
    case -2:
      return 501;
    default:
      return 503;
  }
}

// Adds or changes the timer of `target` described by `root`. The result code.
int add_or_update(const cJSON* root, timing_op_t op, const kivo_subdev_list_t* target, int32_t tid) {
  // The array is sized from kTimeFields, so f[0] to f[4] are mday, hour, min, action and enable in
  // that order.
  const cJSON* f[std::size(kTimeFields)] = {};
  if (kivo_fields_get(root, kTimeFields, f) != KIVO_FIELDS_OK) {
    KIVO_LOGW("json_mday json_hour json_min json_action json_enable is null\n");
    return 500;
  }
  // The action object is stored in the timer as unformatted text.
  kivo_cjson_text action(cJSON_PrintUnformatted(f[3]));
  if (!action) return 500;
  // Central controllers keep their timers with the multi flag set to 1; every other device type
  // uses 0.
  const char multi = target->dev_type == DEV_TYPE_CENTCTRL ? 1 : 0;
  // An update changes the timer tid in place, so the model's maximum timer count is checked only
  // on add.
  if (op == timing_op_t::UPDATE)
    return timer_node_Modify(&timer_app_list, target->mac, tid, f[0]->valueint, f[1]->valueint, f[2]->valueint,
                             f[4]->valueint, action.get(), multi) == 0
               ? 200
               : 500;
  // The node is handed to timer_node_Add by move.
  auto node = timer_node_create(tid, f[0]->valueint, f[1]->valueint, f[2]->valueint, f[4]->valueint, action.get());
  if (!node) return 500;
  return add_result(timer_node_Add(&timer_app_list, std::move(node), target->mac, multi,
                                   kivo_timer_max_quantity_get(target->mid)));
}

// The answer {"t":"tres","r","timeid","mac"} in a bus payload from the home
// MAC, in a bus message from the host MAC, written as plain text; the bus
// reply topic is TimerRsp/<home>/<sender>.
int answer(request_data_t* data, const cJSON* root, int result, const kivo_subdev_list_t* sender) {
  // "r" is the result code computed by the caller.
  kivo_cjson_ptr res(cJSON_CreateObject());
  cJSON_AddStringToObject(res.get(), "t", "tres");
  cJSON_AddNumberToObject(res.get(), "r", result);
  // "timeid" and "mac" are deep-copied from the request only when present, so the answer echoes
  // them.
  for (const char* name : {"timeid", "mac"}) {
    const cJSON* m = cJSON_GetObjectItemCaseSensitive(root, name);
    if (m) cJSON_AddItemToObject(res.get(), name, cJSON_Duplicate(m, 1));
  }
  const std::string home = product_get_mac_str();
  const std::string host = product_get_host_mac_str();
  // Without a sender the MAC is empty, and the topic ends in "/".
  const char* sender_mac = sender ? sender->mac : "";
  kivo_cjson_ptr payload(event_msg_payload_aseemble(home.c_str(), sender_mac, sender ? sender->mid : "",
                                                    res.release()));
  if (!payload) return -1;
  const std::string pack = event_msg_print(payload.get());
  kivo_cjson_ptr msg(event_msg_package_aseemble(host.c_str(), 0, sender_mac, 0, pack.c_str()));
  if (!msg) return -1;
  const std::string text = event_msg_print(msg.get());
  const std::string topic = "TimerRsp/" + home + "/" + sender_mac;
  // The bus topic is set before the reply text is handed to the pipeline.
  uds_send_topic_set(topic.c_str());
  KIVO_LOGI("TimerRsp pack is %s\n", kivo_mask_payload(text).c_str());
  return kivo_handle_reply_text(data, text.c_str(), text.size(), AES_KEY_TYPE_NONE);
}

}  // namespace

// Every packet with a "t" naming a timer command gets a "tres" answer, and failures answer 500. A
// "t" naming anything else gets no answer.
int request_handle_time(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev) {
  if (!root || !data) return -1;
  const char* t = kivo_field_str(root, "t");
  const timing_op_t op = t ? op_of(t) : timing_op_t::OTHER;
  if (t && op == timing_op_t::OTHER) {
    KIVO_LOGW("t is illegel,%s\n", t);
    return -1;
  }
  const char* mac = kivo_field_str(root, "mac");
  int tid = 0;
  const bool have_tid = kivo_field_int(root, "timeid", &tid);
  int result = 500;
  // A missing "t" is still answered, with 500.
  if (!t) {
    KIVO_LOGW("timer packet has no t\n");
  } else if (!mac || !have_tid) {
    KIVO_LOGW("json_mac or json_tid is null\n");
  } else if (const kivo_subdev_list_t* target = product_get_subdev_form_host(mac); !target) {
    KIVO_LOGW("subdev is not exist\n");
  } else if (op == timing_op_t::DELETE) {
    result = timer_app_delete(&timer_app_list, target->mac, tid, target->dev_type == DEV_TYPE_CENTCTRL ? 1 : 0) == 0
                 ? 200
                 : 500;
  } else {
    result = add_or_update(root, op, target, tid);
  }
  // When building the answer fails, -1 suppresses the reply and the broadcasts are skipped.
  if (answer(data, root, result, dev) != 0) return -1;
  // Only a change that succeeded broadcasts the request and the refreshed timer list.
  if (result == 200) {
    kivo_cjson_text request(cJSON_PrintUnformatted(root));
    if (request) timer_app_notify(KIVO_EVENT_TIMER_BROADCAST, request.get());
    timer_app_notify_list(&timer_app_list);
  }
  return 0;
}
