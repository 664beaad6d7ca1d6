// The inbound dispatch table of the request pipeline as data: every inbound
// command once, in the order the pipeline searches (the first row whose name
// matches without regard to case wins), each row holding the name, the highest key
// type it accepts and its handler (the outbound table is in
// protocol/outbound/kivo_send_table.cpp). A row whose handler is not part of
// this build holds a null handler; the pipeline answers nothing for it. The
// daemon installs the tables in the pipeline at start-up.
//
// Handlers run without the registry lock. A row marked `in_section` runs its
// whole handler inside the registry section of the request's device (the
// handler reads or changes the live entry and does nothing slow); the others
// take the registry lock themselves, only around their registry work, because
// they save parameters, start services, route commands or publish.
#include "protocol/handlers/kivo_handle_table.h"

#include "protocol/handlers/kivo_handle_bind.h"
#include "protocol/handlers/kivo_handle_status.h"
#include "protocol/handlers/kivo_handle_timing.h"

#include "protocol/pipeline/kivo_pipeline.h"
#include "runtime/kivo_log.h"

namespace {

// Runs handler F in the registry section of the request's device; a device
// removed since the request arrived is not handled.
template <request_func_t F>
int in_section(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev) {
  kivo_dev_section section(dev);
  if (dev && !section.dev()) return -1;
  return F(root, data, section.dev());
}

// The handlers that run whole inside their device's registry section.
constexpr request_func_t kSectionHandlers[] = {
    request_handle_UBind,       request_handle_status,        request_handle_binStatus,    request_handle_dat,
    request_handle_hb,          request_handle_res,           request_handle_jsonStatus,   request_handle_485Configure,
    request_handle_getLoginInfo, request_handle_statusCheckRes,
};

// Key types: 0 private key only, 1 private or default key, 2 also plain.
constexpr request_handle_t s_handles_list[] = {
    {"UBind", 1, in_section<request_handle_UBind>},
    {"status", 0, in_section<request_handle_status>},
    {"binStatus", 2, in_section<request_handle_binStatus>},
    {"dat", 2, in_section<request_handle_dat>},
    {"connect", 2, request_handle_connect},
    {"cmd", 2, request_handle_jsonCmd},
    {"jsonCmd", 2, request_handle_jsonCmd},
    {"hb", 1, in_section<request_handle_hb>},
    {"Utm", 0, request_handle_Utm},
    {"ret", 0, request_handle_ret},
    {"res", 0, in_section<request_handle_res>},
    // Only from the cloud or under a device's private key: an update order
    // from an unbound LAN peer must never reach the update service.
    {"upgrade", 0, request_handle_upgrade},
    {"jsonStatus", 0, in_section<request_handle_jsonStatus>},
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
    {"485Configure", 0, in_section<request_handle_485Configure>},
    {"sceneSinglepush", 0, request_handle_sceneSinglepush},
    {"switchBindPush", 2, request_handle_switchBindPush},
    {"activation", 0, request_handle_activation},
    {"CheckSceneExe", 0, request_handle_checkSceneExe},
    {"updownFlag", 0, request_handle_updown},
    {"getLoginInfo", 0, in_section<request_handle_getLoginInfo>},
    {"subDev", 0, request_handle_subDev},
    {"statusCheckRes", 0, in_section<request_handle_statusCheckRes>},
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

bool kivo_handle_in_section(request_func_t fn) {
  for (request_func_t f : kSectionHandlers)
    if (f == fn) return true;
  return false;
}
