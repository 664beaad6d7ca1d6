// The inbound dispatch table as data, and the documented order of its names
// (the outbound table is in protocol/outbound/kivo_send_table.cpp).
//
// Registration point: a command handler built later gets its row in
// s_handles_list below, at the place its name has in the documented order
// (k_handle_names). Rows exist only
// for handlers that exist; a null func ends a table.
#include <atomic>

#include "protocol/handlers/kivo_handle_table.h"

#include "protocol/handlers/kivo_handle_status.h"

namespace {

// Every inbound command, in table order, with the key type it accepts.
constexpr kivo_handle_name_t k_handle_names[] = {
    {"UBind", 1},          {"status", 0},         {"binStatus", 2},       {"dat", 2},
    {"connect", 2},        {"cmd", 2},            {"jsonCmd", 2},         {"hb", 1},
    {"Utm", 0},            {"ret", 0},            {"res", 0},             {"upgrade", 0},
    {"jsonStatus", 0},     {"configStatus", 0},   {"AddTiming", 2},       {"DeleteTiming", 2},
    {"UpdateTiming", 2},   {"upRoomInfo", 2},     {"checksub", 2},        {"devListPush", 0},
    {"roomListPush", 0},   {"DevOnlineRes", 0},   {"DevOnlineDone", 0},   {"CheckResRes", 0},
    {"CheckResDone", 0},   {"binSubStatus", 1},   {"binSubEvent", 1},     {"syncPersistent", 0},
    {"devListPushRes", 0}, {"485Configure", 0},   {"sceneSinglepush", 0}, {"switchBindPush", 2},
    {"activation", 0},     {"CheckSceneExe", 0},  {"updownFlag", 0},      {"getLoginInfo", 0},
    {"subDev", 0},         {"statusCheckRes", 0}, {"bind", 2},            {"subBDev", 2},
    {"GnetDev", 2},        {"bleCheck", 2},       {"homeBind", 2},
};

// The built inbound table, in the documented order.
constexpr request_handle_t s_handles_list[KIVO_HANDLE_TABLE_SLOTS] = {
    {"UBind", 1, request_handle_UBind},
    {"status", 0, request_handle_status},
    {"binStatus", 2, request_handle_binStatus},
    {"dat", 2, request_handle_dat},
    {"connect", 2, request_handle_connect},
    {"cmd", 2, request_handle_jsonCmd},
    {"jsonCmd", 2, request_handle_jsonCmd},
    {"hb", 1, request_handle_hb},
    {"Utm", 0, request_handle_Utm},
    {"ret", 0, request_handle_ret},
    {"res", 0, request_handle_res},
    // Only from the cloud or under a device's private key: an update order
    // from an unbound LAN peer must never reach the update service.
    {"upgrade", 0, request_handle_upgrade},
    {"jsonStatus", 0, request_handle_jsonStatus},
    {"configStatus", 0, request_handle_configStatus},
    {"binSubStatus", 1, request_handle_binSubStatus},
    {"binSubEvent", 1, request_handle_binSubEvent},
    {"485Configure", 0, request_handle_485Configure},
    {"CheckSceneExe", 0, request_handle_checkSceneExe},
    {"updownFlag", 0, request_handle_updown},
    {"getLoginInfo", 0, request_handle_getLoginInfo},
    {"statusCheckRes", 0, request_handle_statusCheckRes},
    {nullptr, 0, nullptr},
};

std::atomic<const request_handle_t*> g_test_handles{nullptr};

}  // namespace

const request_handle_t* kivo_handles_built() { return s_handles_list; }

const request_handle_t* kivo_handles_list() {
  const request_handle_t* t = g_test_handles.load();
  return t ? t : s_handles_list;
}

const kivo_handle_name_t* kivo_handle_names(size_t* count) {
  if (count) *count = sizeof k_handle_names / sizeof k_handle_names[0];
  return k_handle_names;
}

void kivo_pipeline_set_handles_for_test(const request_handle_t* table) { g_test_handles.store(table); }

