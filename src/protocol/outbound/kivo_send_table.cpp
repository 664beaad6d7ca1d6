// The outbound dispatch table as data: every builder of the host's own
// messages, in the order the pipeline searches them (case-insensitively, the
// first match wins; the daemon installs it at start-up).
#include "protocol/handlers/kivo_handle_table.h"
#include "protocol/outbound/kivo_outbound.h"

namespace {

constexpr request_send_handle_t s_send_handles_list[] = {
    {"scan", kivo_send_scan},
    {"binCmd", kivo_send_binCmd},
    {"jsonStatus", kivo_send_jsonStatus},
    {"syncDev", kivo_send_syncDev},
    {"miniAppRes", kivo_send_miniAppRsp},
    {"binStatus", kivo_send_binStatus},
    {"upDevList", kivo_send_upDevList},
    {"jsonStatus_mqtt", kivo_send_jsonStatus_mqtt},
    {"mulcastTst", kivo_send_multicast_test},
    {"syncDone", kivo_send_syncDone},
    {"sceneSingleSetRes", kivo_send_sceneSingleSetRes},
    {"soLoadState", kivo_send_soLoadState},
    {"bleinfo", kivo_send_bleinfo},
    {nullptr, nullptr},
};

}  // namespace

const request_send_handle_t* kivo_send_handles_built() { return s_send_handles_list; }
