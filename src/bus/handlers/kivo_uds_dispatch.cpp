// The topic table of the main bus subscription: one row per topic, the
// filter the subscription asks the broker for and the handler of what
// arrives on it. The subscription list is made from these rows, so a topic
// is written once.
//
// Matching rule, first match: rows are tried in table order and the first
// whose prefix begins the topic handles it, with the full topic. A row's
// prefix is its filter up to the home MAC or the trailing "/#" ("/notice/#"
// and "/notice" both begin "/notice", "TimerInfo/{mac}" is "TimerInfo"), so a
// topic that merely begins with a prefix ("/noticeboard") still reaches it.
// The rows stand in subscription order, which is also the order in which the
// broker hands over retained messages at start.
#include <cstring>

#include "bus/handlers/kivo_uds_handle.h"
#include "bus/handlers/kivo_uds_handlers.h"
#include "model/identity/kivo_info.h"
#include "runtime/kivo_log.h"

namespace {

#define ROW(filter, fn) {filter, fn, #fn}

constexpr event_handle_map_s event_handle_map[] = {
    ROW("devInfoHttp/#", evnt_handler_cb_envType7),
    ROW("roomInfoHttp/#", evnt_handler_cb_envType0),
    ROW("store4massage/event/#", evnt_handler_cb_envPersist),
    ROW("/jsonStatus/#", evnt_handler_cb_jsonStatus),
    ROW("/online", evnt_handler_cb_envType4),
    ROW("/key", evnt_handler_cb_envType1),
    ROW("mqtt/connect", evnt_handler_cb_envType1),
    ROW("/parameter", evnt_handler_cb_envType1),
    ROW("/jsonRequest/#", evnt_handler_cb_jsonReq),
    ROW("/notice/#", evnt_handler_cb_notive),
    ROW("room/set/#", evnt_handler_cb_roomSet),
    ROW("Timer/set/#", evnt_handler_cb_frames),
    ROW("scene/set/#", evnt_handler_cb_sceneSet),
    ROW("/host", evnt_handler_cb_envType1),
    ROW("/fastcon/pair", evnt_handler_cb_envType5),
    ROW("opGateway/info", evnt_handler_cb_envType7),
    ROW("opGateway/tokens", evnt_handler_cb_envType1),
    ROW("opDevices/update/#", evnt_handler_cb_envType7),
    ROW("/binStatus/#", evnt_handler_cb_binStatus),
    ROW("/jsonResponse/#", evnt_handler_cb_jsonResp),
    ROW("scene/broadcast", evnt_handler_cb_sceneBroc),
    ROW("/linkpad2/scenebroadcast", evnt_handler_cb_linkBroc),
    ROW("soUpdate", evnt_handler_cb_soUpdate),
    ROW("delDevInfoHttp/#", evnt_handler_cb_envType7),
    ROW("checkDevHttp", evnt_handler_cb_envType0),
    ROW("syncPersistentHttp", evnt_handler_cb_envType0),
    ROW("activationHttp", evnt_handler_cb_envType0),
    ROW("switchBindPush", evnt_handler_cb_frames),
    ROW("/notice", evnt_handler_cb_notive),
    ROW("scene/bind/resp", evnt_handler_cb_BindRsp),
    ROW("scene/unbind/resp", evnt_handler_cb_BindRsp),
    ROW("/appInsInfo", evnt_handler_cb_appInfo),
    ROW("restore/cloud/touch", evnt_handler_cb_mAppResore),
    ROW("host/info/request", evnt_handler_cb_mAppRequest),
    ROW("udpdev/check", evnt_handler_cb_udpDevCheck),
    ROW("/check", evnt_handler_cb_envType1),
    ROW("TimerInfo/" KIVO_BUS_FILTER_MAC, evnt_handler_cb_timeInfo),
    ROW("/hb/" KIVO_BUS_FILTER_MAC "/#", evnt_handler_cb_hb),
    ROW("/fakeStatus/" KIVO_BUS_FILTER_MAC "/#", evnt_handler_cb_jsonStatus),
};

#undef ROW

}  // namespace

const event_handle_map_s* event_handle_map_rows(size_t* count) {
  if (count) *count = sizeof event_handle_map / sizeof event_handle_map[0];
  return event_handle_map;
}

size_t event_handle_prefix_len(const event_handle_map_s& row) {
  const char* f = row.filter;
  size_t n = strlen(f);
  if (const char* mac = strstr(f, "/" KIVO_BUS_FILTER_MAC)) n = static_cast<size_t>(mac - f);
  if (n >= 2 && strncmp(f + n - 2, "/#", 2) == 0) n -= 2;
  return n;
}

std::vector<std::string> kivo_bus_main_topics() {
  const std::string mac = product_get_mac_str();
  const std::string marker = KIVO_BUS_FILTER_MAC;
  std::vector<std::string> topics;
  for (const auto& row : event_handle_map) {
    std::string t = row.filter;
    const size_t at = t.find(marker);
    if (at != std::string::npos) t.replace(at, marker.size(), mac);
    topics.push_back(std::move(t));
  }
  return topics;
}

const event_handle_map_s* event_handle_match(const char* topic) {
  if (!topic) return nullptr;
  for (const auto& row : event_handle_map)
    if (strncmp(topic, row.filter, event_handle_prefix_len(row)) == 0) return &row;
  return nullptr;
}

int event_dispatch_handle(const char* topic, const cJSON* payload) {
  if (!topic) {
    KIVO_LOGW("topic  is null!\n");
    return -1;
  }
  const event_handle_map_s* row = event_handle_match(topic);
  if (!row) {
    KIVO_LOGW("topic can't paired\n");
    return -1;
  }
  return row->handler(topic, payload);
}
