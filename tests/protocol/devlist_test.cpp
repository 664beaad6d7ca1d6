// The device list and room list from the mini app in chunks, the room list
// from the cloud, and the malformed elements each of them skips.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bus_capture.h"
#include "handle_fixture.h"
#include "protocol/control/kivo_bincmd_retry.h"
#include "protocol/handlers/kivo_handle_bind.h"
#include "protocol/handlers/kivo_handle_hooks.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_mid_config.h"
#include "runtime/kivo_seam_calls.h"

namespace {

std::string entry(const char* mac, const char* mid, int room, const char* name = "lamp") {
  char buf[512];
  snprintf(buf, sizeof buf,
           R"({"mac":"%s","name":"%s","roomId":%d,"mid":"%s","hid":"h1","key":"Key%s","ver":"1","vender":"v"})", mac,
           name, room, mid, mac + 8);
  return buf;
}

// Publications whose topic begins with `prefix` and whose body holds `needle`.
int count_prefixed(const std::vector<bus_publication_t>& pubs, const std::string& prefix, const std::string& needle) {
  int n = 0;
  // rfind(prefix, 0) == 0 is a starts-with test: it only looks for the prefix at position 0.
  for (const auto& p : pubs)
    if (p.topic.rfind(prefix, 0) == 0 && p.body.find(needle) != std::string::npos) ++n;
  return n;
}

// Every list is pushed by `mini`, a mini-app device. The model config loaded in SetUp knows only
// models 70001 and 70314. The first test shows that entries of 70001 become DEV_TYPE_UDP devices
// and entries of 70314 become DEV_TYPE_FASTCON devices.
class DevList : public HandleTest {
 protected:
  void SetUp() override {
    HandleTest::SetUp();
    bincmd_retry_list_init(kivo_bincmd_retry_list());
    write_file(kivo_path(KIVO_PATH_MID_CONFIG), R"({"70001":{"type_value":3},"70314":{"type_value":4}})");
    // If the config fails to load, the ASSERT in SetUp stops the test before any handler runs
    // against a missing model table.
    ASSERT_EQ(kivo_mid_config_init(), 0);
    mini = test_subdev_add("miniApp", DEV_TYPE_MINIPRO);
    ASSERT_NE(mini, nullptr);
    (void)take_bus_publications();
    kivo_seam_recording_set(true);
    kivo_seam_calls_clear();
  }
  void TearDown() override {
    kivo_seam_recording_set(false);
    bincmd_retry_list_init(kivo_bincmd_retry_list());
    kivo_mid_config_clear();
    HandleTest::TearDown();
  }
  void announce(uint32_t total, uint32_t received = 0) {
    product_get_host_list()->miniproCnt = total;
    product_get_host_list()->miniprocurCnt = received;
  }
  // `extra` is spliced in between "sum" and "devList", so it must start with a comma, e.g.
  // R"(,"operType":1)".
  HandlerResult push(int i, int sum, const std::string& entries, const char* extra = "") {
    const std::string text = R"({"t":"devListPush","i":)" + std::to_string(i) + R"(,"sum":)" + std::to_string(sum) +
                             extra + R"(,"devList":[)" + entries + "]}";
    return call(request_handle_devListPush, text, mini);
  }
  HandlerResult rooms(int i, int sum, const std::string& list) {
    const std::string text = R"({"t":"roomListPush","i":)" + std::to_string(i) + R"(,"sum":)" + std::to_string(sum) +
                             R"(,"roomList":[)" + list + "]}";
    return call(request_handle_roomListPush, text, mini);
  }
  // Collects room names up to the first empty name or KIVO_ROOM_MAX, with a comma after each one.
  // Rooms "hall" and "bed" give "hall,bed,".
  static std::string room_names() {
    std::string out;
    const kivo_host_info_t* h = product_get_host_list();
    for (int i = 0; i < KIVO_ROOM_MAX && h->roomlist[i].name[0]; i++) out += std::string(h->roomlist[i].name) + ",";
    return out;
  }

  kivo_subdev_list_t* mini = nullptr;
};

// Three devices are announced. Chunk 0 carries two entries and is answered with num 2. The next
// chunk must then be i = 2, because the received count is now 2; it brings the total to 3, so the
// reply is syncDone instead of devListPushRes. Each of the three devices is published once under
// devinfo/.
TEST_F(DevList, ChunksInOrderThenSyncDone) {
  announce(3);
  HandlerResult r = push(0, 3, entry("0000ffff00000001", "70001", 0) + "," + entry("0000ffff00000002", "70314", 0));
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.reply, R"({"t":"devListPushRes","i":0,"num":2,"sum":3})");
  const kivo_subdev_list_t* udp = product_get_subdev_form_host("0000ffff00000001");
  ASSERT_NE(udp, nullptr);
  EXPECT_EQ(udp->dev_type, DEV_TYPE_UDP);
  EXPECT_EQ(udp->f_register, SERVER_REGISTERED);
  EXPECT_EQ(udp->online, 1);
  EXPECT_STREQ(udp->key, "Key00000001");
  ASSERT_NE(product_get_subdev_form_host("0000ffff00000002"), nullptr);
  EXPECT_EQ(product_get_subdev_form_host("0000ffff00000002")->dev_type, DEV_TYPE_FASTCON);
  r = push(2, 3, entry("0000ffff00000003", "70001", 0));
  EXPECT_EQ(r.reply, std::string(R"({"t":"syncDone","mac":")") + kHome + R"(","sum":3})");
  EXPECT_EQ(count_prefixed(take_bus_publications(), "devinfo/", "0000ffff0000000"), 3);
}

// The host has already received 10 devices, so a chunk with i = 0 does not match. It still gets a
// devListPushRes with its own num, but neither the registry size nor miniprocurCnt changes.
TEST_F(DevList, OutOfOrderChunkIsOnlyAnswered) {
  announce(20, 10);
  const uint32_t before = product_get_host_subdev_count();
  HandlerResult r = push(0, 20, entry("0000ffff00000001", "70001", 0));
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.reply, R"({"t":"devListPushRes","i":0,"num":1,"sum":20})");
  EXPECT_EQ(product_get_host_subdev_count(), before);
  EXPECT_EQ(product_get_host_list()->miniprocurCnt, 10u);
  EXPECT_TRUE(test_log().contains("i value[0] is unequal to host_info->miniprocurCnt[10] !"));
  // Only the mini app pushes lists; malformed chunks are refused.
  kivo_subdev_list_t* udp = add("0000ffff00000009", DEV_TYPE_UDP);
  // A push from a device that is not the mini app is refused even when its chunk index would
  // match.
  EXPECT_EQ(call(request_handle_devListPush, R"({"t":"devListPush","i":10,"devList":[]})", udp).rc, -1);
  // A negative chunk index is refused, and so is (next line) a devList that is an object rather
  // than an array.
  EXPECT_EQ(call(request_handle_devListPush, R"({"t":"devListPush","i":-1,"devList":[]})", mini).rc, -1);
  EXPECT_EQ(call(request_handle_devListPush, R"({"t":"devListPush","i":10,"devList":{}})", mini).rc, -1);
}

// Of the four entries, the one with model suffix "_2" (virtual), the one with no name and the one
// with a model missing from the config stay out of the registry. All four still count towards
// miniprocurCnt, and the virtual one is still published on devinfo/.
TEST_F(DevList, VirtualAndMalformedEntriesNeverEnterTheRegistry) {
  announce(4);
  const std::string list = entry("0000ffff00000001", "70001_2", 0) + "," +
                           R"({"mac":"0000ffff00000002","roomId":0,"mid":"70001"})" + "," +
                           entry("0000ffff00000003", "99999", 0) + "," + entry("0000ffff00000004", "70001", 0);
  HandlerResult r = push(0, 4, list);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(product_get_subdev_form_host("0000ffff00000001"), nullptr);  // virtual
  EXPECT_EQ(product_get_subdev_form_host("0000ffff00000002"), nullptr);  // no name
  EXPECT_EQ(product_get_subdev_form_host("0000ffff00000003"), nullptr);  // unknown model
  EXPECT_NE(product_get_subdev_form_host("0000ffff00000004"), nullptr);  // good entries still processed
  EXPECT_TRUE(test_log().contains("device type adapter failed,mac :0000ffff00000003"));
  const auto pubs = take_bus_publications();
  EXPECT_EQ(count_prefixed(pubs, "devinfo/", "0000ffff00000001"), 1);  // announced as a virtual device
  EXPECT_EQ(product_get_host_list()->miniprocurCnt, 4u);
}

// The device starts in room 1 and the pushed entry puts it in room 2. That change updates the
// registry, reaches the room_change hook once with subMac and roomid, and queues a binCmd with the
// new roomId for the device.
TEST_F(DevList, RoomChangeReachesTheDevice) {
  kivo_subdev_list_t* udp = add("0000ffff00000001", DEV_TYPE_UDP);
  udp->roomId = 1;
  // The bus handlers' room change, above the handlers, only noted here.
  std::vector<std::string> calls;
  kivo_handle_hooks_t hooks;
  // The lambda captures the local `calls` vector by reference, so it must not stay installed after
  // the test returns.
  hooks.room_change = [&calls](const cJSON* payload) {
    kivo_cjson_text text(cJSON_PrintUnformatted(payload));
    calls.emplace_back(text.get());
    return 0;
  };
  kivo_handle_set_hooks(hooks);
  announce(1);
  ASSERT_EQ(push(0, 1, entry("0000ffff00000001", "70001", 2)).rc, 0);
  // The hooks are cleared before any EXPECT or ASSERT can end the test, so the lambda that refers
  // to `calls` is never left installed for later tests.
  kivo_handle_set_hooks({});
  EXPECT_EQ(product_get_subdev_form_host("0000ffff00000001")->roomId, 2u);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], R"({"subMac":"0000ffff00000001","roomid":2})");
  EXPECT_EQ(bincmd_retry_queue_info("0000ffff00000001").in_hand, R"({"t":"binCmd","roomId":2})");
}

// With operType 1 on both chunks, the room of each pushed device is reported on an /updateRoomId
// topic. Here the check looks for the second chunk's device with roomId 6.
TEST_F(DevList, ChangedListGathersRoomUpdates) {
  announce(2);
  ASSERT_EQ(push(0, 2, entry("0000ffff00000001", "70001", 5), R"(,"operType":1)").rc, 0);
  ASSERT_EQ(push(1, 2, entry("0000ffff00000002", "70001", 6), R"(,"operType":1)").rc, 0);
  const auto pubs = take_bus_publications();
  EXPECT_EQ(count_bus_publications(pubs, "/updateRoomId", R"("mac":"0000ffff00000002","roomId":6)"), 1);
}

TEST_F(DevList, RoomListInChunksWithMalformedRooms) {
  // The list announces four rooms in one chunk. A room whose sId is a string and a room with no
  // name are skipped. The chunk still completes the announced sum of 4, so the reply is
  // syncRoomListDone even though only two rooms are stored.
  HandlerResult r = rooms(0, 4, R"({"sId":1,"name":"hall"},{"sId":"2","name":"x"},{"sId":3},{"sId":4,"name":"bed"})");
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(room_names(), "hall,bed,");
  EXPECT_EQ(r.reply, std::string(R"({"t":"syncRoomListDone","sum":4,"mac":")") + kHome + R"("})");
  // Out of order: nothing stored, answered with what is missing.
  r = rooms(0, 3, R"({"sId":7,"name":"a"})");
  EXPECT_EQ(r.reply, R"({"t":"roomListPushRes","i":0,"num":1,"sum":3})");
  // Only chunk 0 of the new list has arrived, so i = 2 is out of order. Nothing is stored and the
  // reply carries num -1.
  r = rooms(2, 3, R"({"sId":9,"name":"c"})");
  EXPECT_EQ(r.reply, R"({"t":"roomListPushRes","i":2,"num":-1,"sum":3})");
  EXPECT_EQ(room_names(), "a,");
  struct Bad {
    const char* text;
  } bad[] = {{R"({"t":"roomListPush","i":0,"sum":1})"},
             {R"({"t":"roomListPushX","i":0,"sum":1,"roomList":[]})"},
             {R"({"t":"roomListPush","i":"0","sum":1,"roomList":[]})"},
             {R"({"t":"roomListPush","i":1,"sum":1,"roomList":[]})"}};
  for (const Bad& b : bad) EXPECT_EQ(call(request_handle_roomListPush, b.text, mini).rc, -1) << b.text;
}

// Five chunks of 50 rooms (i = 0, 50, …, 200) bring 250 rooms named r0…r249 with sId n+1. The last
// slot of the room table holds r199, the 200th name, so the rooms after it are not stored.
TEST_F(DevList, TwoHundredFiftyRoomsStoreTwoHundred) {
  for (int chunk = 0; chunk < 5; ++chunk) {
    std::string list;
    for (int i = 0; i < 50; ++i) {
      const int n = chunk * 50 + i;
      list += (i ? "," : "") + std::string(R"({"sId":)") + std::to_string(n + 1) + R"(,"name":"r)" +
              std::to_string(n) + "\"}";
    }
    HandlerResult r = rooms(chunk * 50, 250, list);
    ASSERT_EQ(r.rc, 0);
    // The first four chunks reach 200 of 250 rooms and are acknowledged; the fifth reaches 250 and
    // ends the sync.
    if (chunk < 4) EXPECT_NE(r.reply.find("roomListPushRes"), std::string::npos);
    else EXPECT_NE(r.reply.find("syncRoomListDone"), std::string::npos);
  }
  const kivo_host_info_t* h = product_get_host_list();
  EXPECT_STREQ(h->roomlist[KIVO_ROOM_MAX - 1].name, "r199");
}

TEST_F(DevList, CloudRoomListAppendsTheWholeHouse) {
  // The cloud list skips the element without sId. After the four valid rooms it appends one fixed
  // last entry, and it keeps the cloud id of each room, so roomId_to_sId(15) gives 5.
  ASSERT_EQ(call(request_handle_upRoomInfo,
                 R"({"t":"upRoomInfo","roomList":[{"id":11,"sId":1,"name":"a"},{"id":12,"sId":2,"name":"b"},)"
                 R"({"id":13,"sId":3,"name":"c"},{"id":14,"name":"bad"},{"id":15,"sId":5,"name":"e"}]})",
                 mini)
                .rc,
            0);
  EXPECT_EQ(room_names(), "a,b,c,e,全屋,");
  EXPECT_EQ(roomId_to_sId(15), 5u);
  // An empty roomList and a missing roomList are both refused and leave the stored rooms as they
  // were.
  EXPECT_EQ(call(request_handle_upRoomInfo, R"({"t":"upRoomInfo","roomList":[]})", mini).rc, -1);
  EXPECT_EQ(call(request_handle_upRoomInfo, R"({"t":"upRoomInfo"})", mini).rc, -1);
  // A list holding only id 0 and sId 0 replaces every earlier room. It leaves the single entry
  // "all" with nothing appended after it.
  ASSERT_EQ(call(request_handle_upRoomInfo, R"({"t":"upRoomInfo","roomList":[{"id":0,"sId":0,"name":"all"}]})", mini)
                .rc,
            0);
  EXPECT_EQ(room_names(), "all,");
}

}  // namespace
