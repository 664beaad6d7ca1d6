// The dispatch table of the main bus subscription and the dispatch by topic
// prefix. Order matters: the first row whose prefix begins the topic wins,
// and the handler gets the full topic.
#include <cstring>

#include "bus/handlers/kivo_uds_handle.h"
#include "bus/handlers/kivo_uds_handlers.h"
#include "runtime/kivo_log.h"

namespace {

#define ROW(prefix, fn) {prefix, fn, #fn}

constexpr event_handle_map_s event_handle_map[] = {
    ROW("/online", evnt_handler_cb_envType4),
    ROW("/key", evnt_handler_cb_envType1),
    ROW("/parameter", evnt_handler_cb_envType1),
    ROW("mqtt/connect", evnt_handler_cb_envType1),
    ROW("/jsonStatus", evnt_handler_cb_jsonStatus),
    ROW("/fakeStatus", evnt_handler_cb_jsonStatus),
    ROW("Timer/set", evnt_handler_cb_frames),
    ROW("/jsonRequest", evnt_handler_cb_jsonReq),
    ROW("/host", evnt_handler_cb_envType1),
    ROW("/fastcon/pair", evnt_handler_cb_envType5),
    ROW("/check", evnt_handler_cb_envType1),
    ROW("opGateway/info", evnt_handler_cb_envType7),
    ROW("opGateway/tokens", evnt_handler_cb_envType1),
    ROW("opDevices/update", evnt_handler_cb_envType7),
    ROW("/binStatus", evnt_handler_cb_binStatus),
    ROW("/jsonResponse", evnt_handler_cb_jsonResp),
    ROW("/linkpad2/scenebroadcast", evnt_handler_cb_linkBroc),
    ROW("store4massage/event/", evnt_handler_cb_envPersist),
    ROW("TimerInfo", evnt_handler_cb_timeInfo),
    ROW("devInfoHttp", evnt_handler_cb_envType7),
    ROW("roomInfoHttp", evnt_handler_cb_envType0),
    ROW("delDevInfoHttp", evnt_handler_cb_envType7),
    ROW("checkDevHttp", evnt_handler_cb_envType0),
    ROW("syncPersistentHttp", evnt_handler_cb_envType0),
    ROW("activationHttp", evnt_handler_cb_envType0),
    ROW("switchBindPush", evnt_handler_cb_frames),
    ROW("room/set", evnt_handler_cb_roomSet),
    ROW("scene/set/", evnt_handler_cb_sceneSet),
    ROW("soUpdate", evnt_handler_cb_soUpdate),
    ROW("/hb", evnt_handler_cb_hb),
    ROW("scene/broadcast", evnt_handler_cb_sceneBroc),
    ROW("/notice", evnt_handler_cb_notive),
    ROW("scene/bind/resp", evnt_handler_cb_BindRsp),
    ROW("scene/unbind/resp", evnt_handler_cb_BindRsp),
    ROW("/appInsInfo", evnt_handler_cb_appInfo),
    ROW("restore/cloud/touch", evnt_handler_cb_mAppResore),
    ROW("host/info/request", evnt_handler_cb_mAppRequest),
    ROW("udpdev/check", evnt_handler_cb_udpDevCheck),
};

#undef ROW

}  // namespace

const event_handle_map_s* event_handle_map_rows(size_t* count) {
  if (count) *count = sizeof event_handle_map / sizeof event_handle_map[0];
  return event_handle_map;
}

const event_handle_map_s* event_handle_match(const char* topic) {
  if (!topic) return nullptr;
  for (const auto& row : event_handle_map)
    if (strncmp(topic, row.topic, strlen(row.topic)) == 0) return &row;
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
