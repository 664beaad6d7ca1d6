// The outbound dispatch table as data: every builder of the host's own
// messages, in the order the pipeline searches them (case-insensitively, the
// first match wins; the daemon installs it at start-up).
#include "protocol/handlers/kivo_handle_table.h"
#include "protocol/outbound/kivo_outbound.h"

#include "protocol/pipeline/kivo_pipeline.h"

namespace {

// Runs builder F in the registry section of the request's device (the
// builders that read its status, raw status or command buffer); a device
// removed since the request was queued gets nothing.
template <request_send_func_t F>
int in_section(request_data_t* data, kivo_subdev_list_t* dev) {
  kivo_dev_section section(dev);
  if (dev && !section.dev()) return -1;
  return F(data, section.dev());
}

constexpr request_send_handle_t s_send_handles_list[] = {
    {"scan", kivo_send_scan},
    {"binCmd", in_section<kivo_send_binCmd>},
    {"jsonStatus", in_section<kivo_send_jsonStatus>},
    {"syncDev", kivo_send_syncDev},
    {"miniAppRes", in_section<kivo_send_miniAppRsp>},
    {"binStatus", in_section<kivo_send_binStatus>},
    {"upDevList", kivo_send_upDevList},
    {"jsonStatus_mqtt", in_section<kivo_send_jsonStatus_mqtt>},
    {"mulcastTst", kivo_send_multicast_test},
    {"syncDone", kivo_send_syncDone},
    {"sceneSingleSetRes", in_section<kivo_send_sceneSingleSetRes>},
    {"soLoadState", in_section<kivo_send_soLoadState>},
    {"bleinfo", kivo_send_bleinfo},
    {nullptr, nullptr},
};

}  // namespace

const request_send_handle_t* kivo_send_handles_built() { return s_send_handles_list; }
