// The outbound dispatch table as data: every builder of the host's own
// messages, in the documented order, searched case-insensitively by the
// pipeline (kivo_send_handles_list, declared in kivo_handle_table.h).
#include <atomic>

#include "protocol/handlers/kivo_handle_table.h"
#include "protocol/outbound/kivo_outbound.h"

namespace {

// Every outbound builder, in table order.
constexpr const char* k_send_handle_names[] = {
    "scan",    "binCmd",          "jsonStatus", "syncDev",  "miniAppRes",        "binStatus",   "upDevList",
    "jsonStatus_mqtt", "mulcastTst", "syncDone", "sceneSingleSetRes", "soLoadState", "bleinfo",
};

constexpr request_send_handle_t s_send_handles_list[KIVO_HANDLE_TABLE_SLOTS] = {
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

std::atomic<const request_send_handle_t*> g_test_send_handles{nullptr};

}  // namespace

const request_send_handle_t* kivo_send_handles_built() { return s_send_handles_list; }

const request_send_handle_t* kivo_send_handles_list() {
  const request_send_handle_t* t = g_test_send_handles.load();
  return t ? t : s_send_handles_list;
}

const char* const* kivo_send_handle_names(size_t* count) {
  if (count) *count = sizeof k_send_handle_names / sizeof k_send_handle_names[0];
  return k_send_handle_names;
}

void kivo_pipeline_set_send_handles_for_test(const request_send_handle_t* table) {
  g_test_send_handles.store(table);
}
