// The inbound dispatch table of the request pipeline as data: every inbound
// command once, in the order the pipeline searches (the first row whose name
// matches without regard to case wins), each row holding the name, the highest key
// type it accepts and its handler (the outbound table is in
// protocol/outbound/kivo_send_table.cpp). A row whose handler is not part of
// this build holds a null handler; the pipeline answers nothing for it. The
// daemon installs the tables in the pipeline at start-up.
#include "protocol/handlers/kivo_handle_table.h"

#include "protocol/handlers/kivo_handle_bind.h"
#include "protocol/handlers/kivo_handle_status.h"
#include "protocol/handlers/kivo_handle_timing.h"

namespace {

// Key types: 0 private key only, 1 private or default key, 2 also plain.
constexpr request_handle_t s_handles_list[] = {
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
    {"AddTiming", 2, request_handle_time},
    {"DeleteTiming", 2, request_handle_time},
    {"UpdateTiming", 2, request_handle_time},
    {"upRoomInfo", 2, request_handle_upRoomInfo},
    {"checksub", 2, request_handle_checksub},
    {"devListPush", 0, request_handle_devListPush},
    {"roomListPush", 0, request_handle_roomListPush},
    {"DevOnlineRes", 0, request_handle_devOnlineRes},
    {"DevOnlineDone", 0, request_handle_devOnlineDone},
    {"CheckResRes", 0, request_handle_checkResRes},
    {"CheckResDone", 0, request_handle_checkResDone},
    {"binSubStatus", 1, request_handle_binSubStatus},
    {"binSubEvent", 1, request_handle_binSubEvent},
    {"syncPersistent", 0, request_handle_syncPersistent},
    {"devListPushRes", 0, request_handle_devListPushRes},
    {"485Configure", 0, request_handle_485Configure},
    {"sceneSinglepush", 0, request_handle_sceneSinglepush},
    {"switchBindPush", 2, request_handle_switchBindPush},
    {"activation", 0, request_handle_activation},
    {"CheckSceneExe", 0, request_handle_checkSceneExe},
    {"updownFlag", 0, request_handle_updown},
    {"getLoginInfo", 0, request_handle_getLoginInfo},
    {"subDev", 0, request_handle_subDev},
    {"statusCheckRes", 0, request_handle_statusCheckRes},
    // The BLE provisioning dialogue: hands out the random key, rebinds the
    // home and replaces the Wi-Fi network, so only a BLE peer may use it.
    {"bind", 2, request_bind_handle, true},
    {"subBDev", 2, request_subBDev_handle, true},
    {"GnetDev", 2, request_GnetDev_handle, true},
    {"bleCheck", 2, request_bleCheck_handle, true},
    {"homeBind", 2, request_homeBind_handle, true},
    {nullptr, 0, nullptr},
};

}  // namespace

const request_handle_t* kivo_handles_built() { return s_handles_list; }
