// Reports of gateways about their own sub-sub devices: the raw status
// ("binSubStatus") and events ("binSubEvent") of a child device, decoded by
// the child's model converter and announced on the bus.
#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "bus/kivo_uds_publish.h"
#include "model/registry/kivo_devlist.h"
#include "protocol/handlers/kivo_handle_status.h"
#include "protocol/handlers/kivo_handle_util.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"

namespace {

// The names a report kind uses in its members and log lines.
struct sub_report_kind_t {
  const char* t;           // outer "t" and member holding the inner object
  const char* outer_name;  // name of the inner object in log lines
  const char* payload;     // inner member holding the raw text
  const char* payload_name;
};

constexpr sub_report_kind_t kStatus{"binSubStatus", "status_json", "binStatus", "json_status"};
constexpr sub_report_kind_t kEvent{"binSubEvent", "event_json", "binEvent", "json_event"};

struct sub_report_t {
  kivo_subdev_list_t* gateway = nullptr;
  const cJSON* inner = nullptr;
  const char* mac = nullptr;  // child MAC
  const char* mid = nullptr;  // child model
};

// Checks the outer and inner members common to both kinds. 0 or -1.
int sub_report_parse(const cJSON* root, const sub_report_kind_t& k, sub_report_t* out) {
  const kivo_field_t outer[] = {
      {"t", KIVO_FIELD_STRING, true, 0}, {"mac", KIVO_FIELD_STRING, true, 16}, {k.t, KIVO_FIELD_OBJECT, true, 0}};
  const cJSON* o[3];
  kivo_field_result_t r = kivo_fields_get(root, outer, o);
  if (r == KIVO_FIELDS_MISSING) {
    KIVO_LOGW("t_json or mac_json or %s is NULL!\n", k.outer_name);
    return -1;
  }
  if (r != KIVO_FIELDS_OK) {
    KIVO_LOGW("t_json or mac_json or %s type illegal!\n", k.outer_name);
    return -1;
  }
  out->gateway = product_get_subdev_form_host(o[1]->valuestring);
  if (strcasecmp(o[0]->valuestring, k.t) != 0 || !out->gateway) {
    KIVO_LOGW("type isn't %s package or haven't %s sub device!\n", k.t, o[1]->valuestring);
    return -1;
  }
  const kivo_field_t inner[] = {{"t", KIVO_FIELD_STRING, true, 0},
                                {"mac", KIVO_FIELD_STRING, true, 0},
                                {"mid", KIVO_FIELD_STRING, true, 0},
                                {k.payload, KIVO_FIELD_STRING, true, 0}};
  const cJSON* in[4];
  r = kivo_fields_get(o[2], inner, in);
  if (r == KIVO_FIELDS_MISSING) {
    KIVO_LOGW("json_t or json_mac or json_mid or %s is NULL!\n", k.payload_name);
    return -1;
  }
  if (r != KIVO_FIELDS_OK) {
    KIVO_LOGW("json_t or json_mac or json_mid or  %s type illegal!\n", k.payload_name);
    return -1;
  }
  out->inner = o[2];
  out->mac = in[1]->valuestring;
  out->mid = in[2]->valuestring;
  if (&k == &kStatus && strcmp(in[0]->valuestring, "binStatus") != 0) {
    KIVO_LOGW("type isn't binStatus package!\n");
    return -1;
  }
  return 0;
}

// The child under the gateway, added when unknown. Null on failure (logged).
kivo_subdev_list_t* child_get_or_add(const sub_report_t& rep) {
  kivo_subdev_list_t* child = product_get_subsubdev_form_host(rep.gateway->mac, rep.mac);
  if (child) return child;
  kivo_subdev_list_t rec{};
  // The MAC and model must fit their fields with the terminator.
  if (strlen(rep.mac) >= sizeof rec.mac) {
    KIVO_LOGW("json_mac valuestring length bigger than 15!\n");
    return nullptr;
  }
  if (strlen(rep.mid) >= sizeof rec.mid) {
    KIVO_LOGW("json_mid valuestring length bigger than %zu!\n", sizeof rec.mid - 1);
    return nullptr;
  }
  snprintf(rec.mac, sizeof rec.mac, "%s", rep.mac);
  snprintf(rec.mid, sizeof rec.mid, "%s", rep.mid);
  rec.dev_socket.fd = -1;
  child = product_add_subsubdev_to_host(rep.gateway, &rec);
  if (!child) KIVO_LOGW("product_add_subsubdev_to_host failed!\n");
  return child;
}

}  // namespace

int request_handle_binSubStatus(cJSON* root, request_data_t* data, kivo_subdev_list_t*) {
  if (!root || !data) return -1;
  auto registry = product_registry_lock();
  sub_report_t rep;
  if (sub_report_parse(root, kStatus, &rep) != 0) return -1;
  kivo_subdev_list_t* child = child_get_or_add(rep);
  if (!child) return -1;
  kivo_cjson_text text(cJSON_PrintUnformatted(rep.inner));
  if (!text || kivo_subdev_status_decode(child, child->mid, text.get()) != 0) {
    KIVO_LOGW("hex_to_json is fail!\n");
    return -1;
  }
  (void)event_sub_subdev_status_publish(rep.gateway, child);
  return 0;
}

int request_handle_binSubEvent(cJSON* root, request_data_t* data, kivo_subdev_list_t*) {
  if (!root || !data) return -1;
  auto registry = product_registry_lock();
  sub_report_t rep;
  if (sub_report_parse(root, kEvent, &rep) != 0) return -1;
  kivo_subdev_list_t* child = product_get_subsubdev_form_host(rep.gateway->mac, rep.mac);
  if (!child) {
    KIVO_LOGW("the sub-subdevice dose not exist!\n");
    return -1;
  }
  kivo_cjson_text text(cJSON_PrintUnformatted(rep.inner));
  std::vector<char> scratch(KIVO_CONVERT_SCRATCH_SIZE, '\0');
  const int rc = text ? kivo_status_convert(child->mid, text.get(), scratch.data()) : -1;
  scratch.back() = '\0';
  const size_t len = strlen(scratch.data());
  if (rc < 0 || len >= KIVO_SUBSUB_EVENT_BUF_SIZE) {
    KIVO_LOGW("hex_to_json failed!,mid:%s\n", child->mid);
    return -1;
  }
  const char* event = scratch.data();
  if (event_device_event_publish(rep.gateway, child, event) != 0) KIVO_LOGW("event:%s, publish failed!\n", event);
  if (product_subsubdev_event_insert(rep.gateway, child, event, 1) != 0) KIVO_LOGW("event:%s, insert failed!\n", event);
  return 0;
}
