// Control command routing: the router by device kind, the conversion of JSON
// commands through a model plug-in loaded from the board root, the "cmd" and
// "jsonCmd" handlers, and the commands addressed to the host.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bus/kivo_uds_publish.h"
#include "handle_fixture.h"
#include "protocol/control/kivo_bincmd_retry.h"
#include "protocol/control/kivo_ctrl_route.h"
#include "protocol/monitor/kivo_host_cmd.h"
#include "support/bus_capture.h"
#include "update/kivo_restore_record.h"

namespace {

namespace fs = std::filesystem;

// Every routing case adds its device under this one mac, so the retry queue and the bus topic are
// always looked up by it.
constexpr const char* kDevice = "0000bbbb00000002";

// Copies the test converter into the board's library directory as lib<mid>.so, so that any device
// with that mid converts commands through it; overwriting lets each SetUp run again over a copy
// left by an earlier test.
void install_model_plugin(const std::string& mid) {
  fs::create_directories(kivo_path(KIVO_PATH_LIB_DIR));
  fs::copy_file(KIVO_TEST_MODEL_PLUGIN, std::string(kivo_path(KIVO_PATH_LIB_DIR)) + "lib" + mid + ".so",
                fs::copy_options::overwrite_existing);
}

// The last command the host hook received; each routing case clears it and then compares it, so ""
// means the hook was not called.
std::string g_host_cmd;
int record_host_cmd(const char* cmd) {
  g_host_cmd = cmd;
  return 0;
}

// Routing fixture: an empty retry list, the test plug-in for mid 70001, and the recorder as host
// hook, all undone in TearDown.
class CtrlRoute : public HandleTest {
 protected:
  void SetUp() override {
    HandleTest::SetUp();
    bincmd_retry_list_init(kivo_bincmd_retry_list());
    install_model_plugin("70001");
    g_host_cmd.clear();
    kivo_ctrl_route_set_host_hook(record_host_cmd);
  }
  void TearDown() override {
    // The hook is reset first, so no command routed during the base teardown reaches the recorder.
    kivo_ctrl_route_set_host_hook(nullptr);
    bincmd_retry_list_init(kivo_bincmd_retry_list());
    HandleTest::TearDown();
  }
  // The command is taken by value, so data() gives a writable buffer; its length is passed without
  // the terminator.
  static int route(kivo_subdev_list_t* dev, std::string cmd) {
    return product_subdev_ctrl_handle(dev, cmd.data(), static_cast<int>(cmd.size()));
  }
  // Stores a raw status on the device under the registry lock; the tests below show that
  // conversion and scene setting are refused without one.
  static void raw_status(kivo_subdev_list_t* dev) {
    auto registry = product_registry_lock();
    ASSERT_EQ(kivo_subdev_binparam_store(dev, "qlUAAQ=="), 0);
  }
  // The command the device's retry queue holds in hand; an empty string is compared as "nothing
  // queued".
  static std::string queued(const char* mac) { return bincmd_retry_queue_info(mac).in_hand; }
};

constexpr const char* kCmd = R"({"t":"cmd","opt":["Pow"],"p":[1]})";

// Each kind of device is routed the same command, and its outcome is checked in three places: the
// binCmd buffer, the retry queue and the host hook.
TEST_F(CtrlRoute, RoutesByDeviceKind) {
  struct Case {
    dev_type_t type;
    bool raw;            // the device has a raw status
    const char* cmd;
    int rc;
    const char* bin_cmd;  // what binCmd holds afterwards (null: no buffer)
    const char* queue;    // the command queued for the device ("" none)
    const char* host;     // what the host hook got ("" none)
  } cases[] = {
      {DEV_TYPE_CAN, false, kCmd, 0, kCmd, "", ""},  // published on the bus
      {DEV_TYPE_FASTCON, false, kCmd, 0, kCmd, "", ""},
      {DEV_TYPE_CENTCTRL, false, kCmd, 0, kCmd, "", ""},
      {DEV_TYPE_MJGATEWAY, false, kCmd, 0, kCmd, "", ""},
      {DEV_TYPE_UDP, false, kCmd, -1, nullptr, "", ""},  // no raw status: refused
      {DEV_TYPE_UDP, true, kCmd, 0, "", R"({"t":"binCmd","hex":"A1B2","in":95})", ""},
      {DEV_TYPE_UDP, true, R"({"t":"binCmd","roomId":2})", 0, "", R"({"t":"binCmd","roomId":2})", ""},
      {DEV_TYPE_UDP, true, R"({"t":"cmd","opt":["FAIL"],"p":[1]})", 0, "", "", ""},  // the converter fails
      {DEV_TYPE_UDP, true, "not json", 0, "", "", ""},
      {DEV_TYPE_WIFI, false, kCmd, 0, "", R"({"t":"jsonCmd","opt":["Pow"],"p":[1]})", ""},
      {DEV_TYPE_WIFI, false, R"({"t":"ota"})", 0, "", R"({"t":"ota"})", ""},
      {DEV_TYPE_HOST, false, kCmd, 0, nullptr, "", kCmd},
      {DEV_TYPE_PWRGATEWAY, false, kCmd, 0, nullptr, "", ""},
      {DEV_TYPE_BLE, false, kCmd, 0, nullptr, "", ""},
      {DEV_TYPE_NONE, false, kCmd, -1, nullptr, "", ""},
      {DEV_TYPE_MINIPRO, false, kCmd, -1, nullptr, "", ""},
  };
  (void)take_bus_publications();
  // Host list, retry list and hook record are reset for every case, so one kind's buffer or queued
  // command cannot show up under the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(product_get_subdev_type_str(c.type)) + " " + c.cmd);
    product_host_list_reset();
    bincmd_retry_list_init(kivo_bincmd_retry_list());
    g_host_cmd.clear();
    kivo_subdev_list_t* dev = add(kDevice, c.type);
    ASSERT_NE(dev, nullptr);
    if (c.raw) raw_status(dev);
    // A device ver of "FAIL" makes the test plug-in's conversion fail; the route still returns 0
    // and queues nothing.
    if (strstr(c.cmd, "FAIL")) snprintf(dev->ver, sizeof dev->ver, "%s", "FAIL");  // the test plug-in fails
    EXPECT_EQ(route(dev, c.cmd), c.rc);
    // A null bin_cmd asserts no buffer was made; an empty one skips the buffer check, since those
    // kinds are not checked for it.
    if (!c.bin_cmd) {
      EXPECT_EQ(dev->binCmd, nullptr);
    } else if (*c.bin_cmd) {
      ASSERT_NE(dev->binCmd, nullptr);
      EXPECT_STREQ(dev->binCmd, c.bin_cmd);
    }
    EXPECT_EQ(queued(kDevice), c.queue);
    EXPECT_EQ(g_host_cmd, c.host);
  }
  // The four bus-reached kinds were published as control requests.
  const std::string topic = "/jsonRequest/" + product_get_mac_str() + "/" + kDevice;
  // Only CAN, FASTCON, CENTCTRL and MJGATEWAY publish to /jsonRequest/<host mac>/<device>; a count
  // of exactly 4 shows no other case published there.
  EXPECT_EQ(count_bus_publications(take_bus_publications(), topic, ""), 4);
}

// The buffer is sized with slack past the command: 1100 bytes give 1356 (256 more), and a later
// 1400-byte command grows it to 1912 (512 more), keeping the whole text.
TEST_F(CtrlRoute, BinCmdBufferSizing) {
  kivo_subdev_list_t* can = add(kDevice, DEV_TYPE_CAN);
  const std::string head = R"({"t":"cmd","opt":["x"],"p":[")", tail = R"("]})";
  // The filler length is 1100 minus head and tail, so the command is exactly 1100 bytes, as the
  // next assertion checks.
  const std::string big = head + std::string(1100 - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(big.size(), 1100u);
  (void)route(can, big);
  EXPECT_EQ(can->binCmd_size, 1356);
  (void)route(can, big + std::string(300, ' '));
  EXPECT_EQ(can->binCmd_size, 1400 + 512);
  EXPECT_EQ(std::string(can->binCmd), big + std::string(300, ' '));
}

TEST_F(CtrlRoute, JsonToHexFramesTheCommandWithTheRawStatus) {
  kivo_subdev_list_t* dev = add(kDevice, DEV_TYPE_UDP);
  snprintf(dev->ver, sizeof dev->ver, "%s", "2.1");
  char out[64];
  // Without a raw status the conversion fails and logs before any plug-in call.
  EXPECT_EQ(kivo_json_to_hex_to_buffer(kCmd, dev, out, sizeof out), -1);  // no raw status
  EXPECT_TRUE(test_log().contains("binParam is NULL, Unable to control!"));
  raw_status(dev);
  ASSERT_EQ(kivo_json_to_hex_to_buffer(kCmd, dev, out, sizeof out), 0);
  EXPECT_STREQ(out, R"({"t":"binCmd","hex":"A1B2","in":98})");
  // The log shows what the plug-in receives: the encoded request, the stored raw status and the
  // device ver.
  EXPECT_TRUE(test_log().contains(R"(cmdbuf -> {"requestParam":"eyJ0IjoiY21kIiwib3B0IjpbIlBvdyJdLCJwIjpbMV19",)"
                                  R"("binParam":"qlUAAQ==", "ver":"2.1"})"));
  char small[16];
  // The plug-in's answer does not fit in 16 bytes, and a zero size is refused too; both return -1.
  EXPECT_EQ(kivo_json_to_hex_to_buffer(kCmd, dev, small, sizeof small), -1);  // does not fit
  EXPECT_EQ(kivo_json_to_hex_to_buffer(kCmd, dev, out, 0), -1);
  // A mid holding a path is refused, so no library is loaded from outside the directory.
  snprintf(dev->mid, sizeof dev->mid, "%s", "../x");  // never reaches the loader
  EXPECT_EQ(kivo_json_to_hex_to_buffer(kCmd, dev, out, sizeof out), -1);
}

TEST_F(CtrlRoute, CmdAndJsonCmdAnswerAtOnce) {
  // Registered but offline: the answer is r 405 with the mac, yet the command is still queued as
  // jsonCmd.
  kivo_subdev_list_t* wifi = add(kDevice, DEV_TYPE_WIFI, SERVER_REGISTERED, 0);
  HandlerResult r = call(request_handle_jsonCmd, R"({"t":"cmd","opt":["Pow"],"p":[1]})", wifi);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.reply, std::string(R"({"t":"res","r":405,"mac":")") + kDevice + R"(","opt":["Pow"],"p":[1]})");
  EXPECT_EQ(r.key, AES_KEY_TYPE_RANDOM);
  EXPECT_EQ(queued(kDevice), R"({"t":"jsonCmd","opt":["Pow"],"p":[1]})");

  // Once online, the answer is r 200 and carries the request's sub instead of the mac.
  wifi->online = 1;
  r = call(request_handle_jsonCmd, R"({"t":"cmd","sub":"s1","opt":["Pow"],"p":[0]})", wifi);
  EXPECT_EQ(r.reply, R"({"t":"res","r":200,"sub":"s1","opt":["Pow"],"p":[0]})");

  // A jsonCmd reaching the scratch record names its target by mac; it is queued on that device,
  // which is why the queue then holds three commands.
  r = call(request_handle_jsonCmd, std::string(R"({"t":"jsonCmd","mac":")") + kDevice + R"(","opt":["A"],"p":[2]})",
           &p->scratch);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.reply, std::string(R"({"t":"res","r":200,"mac":")") + kDevice + R"("})");
  EXPECT_EQ(bincmd_retry_queue_info(kDevice).count, 3);  // the last one: sub taken from mac
  // An unknown mac, a jsonCmd with no mac, and a scratch record of type NONE each return -1.
  EXPECT_EQ(call(request_handle_jsonCmd, R"({"t":"jsonCmd","mac":"0000ffff00000009","opt":[],"p":[]})", wifi).rc, -1);
  EXPECT_EQ(call(request_handle_jsonCmd, R"({"t":"jsonCmd","opt":[],"p":[]})", wifi).rc, -1);
  EXPECT_EQ(call(request_handle_jsonCmd, kCmd, &p->scratch).rc, -1);  // type NONE
}

// Host commands go through the real host handler here.
class HostCmd : public CtrlRoute {
 protected:
  // Host commands go to the real handler, and two room entries are set so group control finds
  // rooms 3 and 4.
  void SetUp() override {
    CtrlRoute::SetUp();
    kivo_ctrl_route_set_host_hook(host_cloud_cmd_handle);
    auto registry = product_registry_lock();
    kivo_host_info_t* h = product_get_host_list();
    h->roomlist[0] = {3, 2, "bedroom"};
    h->roomlist[1] = {4, 1, "hall"};
  }
  // Builds a cmd whose sub is the home mac, with opt and p given as raw JSON text.
  std::string host_cmd(const std::string& opt, const std::string& p) {
    return std::string(R"({"t":"cmd","sub":")") + kHome + R"(","opt":)" + opt + R"(,"p":)" + p + "}";
  }
};

TEST_F(HostCmd, GroupControlBroadcastsTheRoomSceneAndRefusesUnknownRooms) {
  kivo_subdev_list_t* gw = add("0000cccc00000001", DEV_TYPE_OPGATEWAY);
  ASSERT_NE(gw, nullptr);
  // Each group control logs its broadcast scene id; the gateway also gets the command with its own
  // sub and mid appended.
  EXPECT_EQ(host_cloud_cmd_handle(host_cmd(R"(["RoomID","DevType","Pow"])", R"(["3",8,1])").c_str()), 0);
  EXPECT_TRUE(test_log().contains("sceneid broadcast:0x20801"));
  ASSERT_NE(gw->binCmd, nullptr);
  EXPECT_STREQ(gw->binCmd, R"({"t":"cmd","opt":["RoomID","DevType","Pow"],"p":["3",8,1],"sub":"0000cccc00000001",)"
                           R"("mid":"70001"})");
  EXPECT_EQ(host_cloud_cmd_handle(host_cmd(R"(["RoomID","DevType","Pow"])", R"(["4",7,0])").c_str()), 0);
  EXPECT_TRUE(test_log().contains("sceneid broadcast:0x10700"));

  test_log().clear();
  // Room 99 is not in the room list: refused before any group control or broadcast is logged.
  EXPECT_EQ(host_cloud_cmd_handle(host_cmd(R"(["RoomID","DevType","Pow"])", R"(["99",1,1])").c_str()), -1);
  EXPECT_FALSE(test_log().contains("(group control"));
  EXPECT_FALSE(test_log().contains("sceneid broadcast"));
  EXPECT_EQ(host_cloud_cmd_handle(host_cmd(R"(["RoomID","DevType","Pow"])", R"(["0",1,1])").c_str()), 0);
  EXPECT_TRUE(test_log().contains("sceneid broadcast:0x101"));  // room 0: the whole home

  // Malformed commands.
  EXPECT_EQ(host_cloud_cmd_handle(R"({"t":"cmd","sub":"0000ffff00000009","opt":["Pow"],"p":[1]})"), -1);
  EXPECT_EQ(host_cloud_cmd_handle(host_cmd(R"(["Pow","DevType"])", "[1]").c_str()), -1);
  EXPECT_EQ(host_cloud_cmd_handle(host_cmd(R"(["RoomID","DevType"])", "[3,1]").c_str()), -1);  // room not a text
}

// A refused time still returns 0, but leaves the month from the last accepted case: 5 after the
// first, until the last case stores 12.
TEST_F(HostCmd, RestartTimeNeedsEveryFieldInRange) {
  struct Case {
    const char* when;
    int month;  // stored afterwards (the previous 1 when refused)
  } cases[] = {
      {"5月6日7时8分", 5},
      {"13月6日7时8分", 5},
      {"5月6日24时8分", 5},
      {"5月6日7时", 5},
      {"garbage", 5},
      {"12月31日23时59分", 12},
  };
  (void)product_set_restart_time("month", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    EXPECT_EQ(host_cloud_cmd_handle(host_cmd(R"(["restart_timer_sw","restart_timer_time","restart_interval"])",
                                             std::string(R"([1,")") + c.when + R"(","7"])")
                                        .c_str()),
              0);
    EXPECT_EQ(product_get_restart_time_info("month"), c.month);
  }
  // Switch and interval are stored from every call; the interval text "7" becomes 7.
  EXPECT_EQ(product_get_restart_sw(), 1);
  EXPECT_EQ(product_get_restart_interval(), 7);
}

TEST_F(HostCmd, BackupSwitchAndWebRestore) {
  ASSERT_EQ(host_cloud_cmd_handle(host_cmd(R"(["cloud_backup_sw"])", "[1]").c_str()), 0);
  EXPECT_EQ(product_get_cloud_backup_sw(), 1);
  // A restore id stores the file id, sets the touch flag to 2 and raises the download flag; the
  // flag is cleared afterwards so no later test sees it.
  ASSERT_EQ(host_cloud_cmd_handle(host_cmd(R"(["restore_id"])", "[4711]").c_str()), 0);
  EXPECT_EQ(get_restore_file_id(), 4711);
  EXPECT_EQ(get_restore_touch_flag(), 2);
  EXPECT_EQ(product_get_restore_download(), 1);
  (void)product_set_restore_download(0);
}

}  // namespace

namespace {

TEST_F(CtrlRoute, SceneAndRoomOfBinaryDevices) {
  kivo_subdev_list_t* dev = add(kDevice, DEV_TYPE_UDP);
  dev->roomId = 3;
  // A scene of 0 means no default scene is pending, so the call fails before checking the raw
  // status.
  EXPECT_EQ(kivo_udpdev_set_scene(dev, 1, 0, 0, nullptr, nullptr), -1);  // no default scene pending
  dev->scene = 1;
  EXPECT_EQ(kivo_udpdev_set_scene(dev, 1, 0, 0, nullptr, nullptr), -1);  // no raw status
  raw_status(dev);
  // On success the pending scene is cleared and two commands are queued: the framed scene with
  // room, and the report frequency.
  ASSERT_EQ(kivo_udpdev_set_scene(dev, 1, 0, 0, nullptr, nullptr), 0);
  EXPECT_EQ(dev->scene, 0);
  EXPECT_EQ(queued(kDevice), R"({"t":"binCmd","hex":"A1B2","in":95,"sceneId":1,"operType":1,"roomId":3})");
  EXPECT_EQ(bincmd_retry_queue_info(kDevice).count, 2);  // and the report frequency

  bincmd_retry_list_init(kivo_bincmd_retry_list());
  // With a scene id given, no conversion is done: the frame carries the scene, operation type,
  // request id and room, and no hex.
  ASSERT_EQ(kivo_udpdev_set_scene(dev, 0, 7, 2, nullptr, "r9"), 0);
  EXPECT_EQ(queued(kDevice), R"({"t":"binCmd","sceneId":7,"operType":2,"reqId":"r9","roomId":3})");

  bincmd_retry_list_init(kivo_bincmd_retry_list());
  ASSERT_EQ(kivo_udpdev_set_roomId(dev, 5), 0);
  EXPECT_EQ(queued(kDevice), R"({"t":"binCmd","roomId":5})");
  kivo_subdev_list_t* can = add("0000cccc00000001", DEV_TYPE_CAN);
  // CAN devices are refused for both room and scene setting.
  EXPECT_EQ(kivo_udpdev_set_roomId(can, 5), -1);
  EXPECT_EQ(kivo_udpdev_set_scene(can, 0, 7, 1, kCmd, nullptr), -1);
}

// A second update rewrites Mode in place and appends Temp, keeping Pow; empty name and value
// arrays are refused.
TEST_F(CtrlRoute, ShadowStatusMergesNamesAndValues) {
  kivo_subdev_list_t* dev = add(kDevice, DEV_TYPE_WIFI);
  kivo_cjson_ptr opt(cJSON_Parse(R"(["Pow","Mode"])")), p1(cJSON_Parse(R"([1,"cool"])"));
  ASSERT_EQ(kivo_update_shadow_data(opt.get(), p1.get(), dev), 0);
  EXPECT_STREQ(dev->data, R"({"t":"dat","cols":["Pow","Mode"],"dat":[1,"cool"]})");
  kivo_cjson_ptr opt2(cJSON_Parse(R"(["Mode","Temp"])")), p2(cJSON_Parse(R"(["heat",24])"));
  ASSERT_EQ(kivo_update_shadow_data(opt2.get(), p2.get(), dev), 0);
  EXPECT_STREQ(dev->data, R"({"t":"dat","cols":["Pow","Mode","Temp"],"dat":[1,"heat",24]})");
  kivo_cjson_ptr empty(cJSON_Parse("[]"));
  EXPECT_EQ(kivo_update_shadow_data(empty.get(), empty.get(), dev), -1);
}

// Timer, bus and pipeline threads route to one bus-reached device while
// another reads its record: the binCmd buffer changes only under the lock.
TEST_F(CtrlRoute, ConcurrentRoutesToOneBusDevice) {
  ASSERT_NE(add(kDevice, DEV_TYPE_CAN), nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    // Three senders, 50 commands each, every one 40 bytes longer than the last, so the buffer is
    // regrown while the reader runs.
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        std::string cmd = R"({"t":"cmd","opt":["Pow"],"p":[)" + std::to_string(t) + "]," + R"("pad":")" +
                          std::string(static_cast<size_t>(i * 40), 'x') + R"("})";
        (void)kivo_ctrl_route_mac(kDevice, cmd.c_str());
      }
    });
  }
  // The reader takes the lock on every pass; a first character other than '{' would mean it saw a
  // buffer being rewritten.
  threads.emplace_back([] {
    for (int i = 0; i < 200; ++i) {
      auto registry = product_registry_lock();
      const kivo_subdev_list_t* dev = product_get_subdev_form_host(kDevice);
      if (dev && dev->binCmd) {
        EXPECT_EQ(dev->binCmd[0], '{');
      }
    }
  });
  for (auto& t : threads) t.join();
  auto registry = product_registry_lock();
  const kivo_subdev_list_t* dev = product_get_subdev_form_host(kDevice);
  ASSERT_TRUE(dev && dev->binCmd);
  // The last command of any sender is 42 fixed bytes (one-digit p) plus 49*40 padding, so this
  // length means one whole final command was kept.
  EXPECT_EQ(strlen(dev->binCmd), 49u * 40 + 42);  // one of the last commands, whole
}

}  // namespace
