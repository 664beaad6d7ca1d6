// The registry kept across restarts: what a restart brings back, what it
// refuses from a damaged file, and the saver thread that follows changes.
#include <gtest/gtest.h>

#include <string>

#include "devlist_fixture.h"
#include "model/registry/kivo_registry_store.h"
#include "runtime/kivo_file_tools.h"

namespace {

// Each test starts with no saver thread and no saved registry file, because TearDown leaves
// neither behind.
class RegistryStore : public DevlistTest {
 protected:
  void TearDown() override {
    // The saver is stopped before the file is removed, so a save still in flight cannot write the
    // file again after the removal.
    product_registry_store_stop();
    std::error_code ec;
    // The error_code overload does not throw when no file was ever saved, as happens after the
    // damaged-file test.
    std::filesystem::remove(kivo_path(KIVO_PATH_DEVLIST_FILE), ec);
    DevlistTest::TearDown();
  }
  // An ASSERT inside this helper returns only from the helper. The calling test keeps running,
  // with the failure recorded.
  static void write(const std::string& text) {
    ASSERT_EQ(kivo_file_write_atomic(kivo_path(KIVO_PATH_DEVLIST_FILE), text.data(), text.size()), 0);
  }
};

// Saving, then resetting the host list, then loading, round-trips three devices and two rooms.
// Only the two devices that are not mini-program entries come back, so the load reports 2.
TEST_F(RegistryStore, BoundDevicesAndRoomsSurviveARestart) {
  kivo_subdev_list_t rec = test_subdev_record("0000aaaa00000001", DEV_TYPE_UDP);
  test_set_text(rec.key, "UdpKey0123456789");
  rec.roomId = 7;
  rec.macId = 12;
  rec.online = 1;
  rec.f_register = SERVER_REGISTERED;
  ASSERT_NE(test_subdev_add(rec), nullptr);
  ASSERT_NE(test_subdev_add("0000aaaa00000002", DEV_TYPE_FASTCON), nullptr);
  ASSERT_NE(test_subdev_add("miniApp", DEV_TYPE_MINIPRO), nullptr);
  {
    // The room list is edited while the registry lock is held, the same lock the lookups below
    // take.
    auto registry = product_registry_lock();
    kivo_host_info_t* h = product_get_host_list();
    h->roomlist[0] = dev_roomlist_t{21, 1, "hall"};
    h->roomlist[1] = dev_roomlist_t{0, 0, "全屋"};
  }
  ASSERT_EQ(product_registry_save(), 0);

  product_host_list_reset();  // the restart
  EXPECT_EQ(product_registry_load(), 2);
  auto registry = product_registry_lock();
  const kivo_subdev_list_t* e = product_get_subdev_form_host("0000aaaa00000001");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->dev_type, DEV_TYPE_UDP);
  EXPECT_STREQ(e->key, "UdpKey0123456789");
  EXPECT_EQ(e->roomId, 7u);
  EXPECT_EQ(e->macId, 12);
  EXPECT_EQ(e->f_register, SERVER_REGISTERED);
  // Live state is not restored: a loaded device is offline and has no socket until it talks again.
  EXPECT_EQ(e->online, 0);  // until it is heard again
  EXPECT_EQ(e->dev_socket.fd, -1);
  EXPECT_NE(product_get_subdev_form_host("0000aaaa00000002"), nullptr);
  EXPECT_EQ(product_get_subdev_form_host("miniApp"), nullptr);  // binds itself again
}

TEST_F(RegistryStore, DamagedFilesAndEntriesAreRefused) {
  // A missing file is not an error: nothing is loaded and the result is 0.
  EXPECT_EQ(product_registry_load(), 0);  // no file
  // Truncated JSON is refused as a whole, with -1.
  write("{\"rooms\":");
  EXPECT_EQ(product_registry_load(), -1);
  // Of six devices only the first is valid. The second has a 20-character key, the third type 99,
  // the fourth type 5, the fifth an 18-character mac and the sixth a negative roomId; "junk" is
  // not an object. Room 2 has a string id and room 3 an empty name.
  write(R"({"rooms":[{"id":1,"sId":1,"name":"a"},{"id":"2","sId":2,"name":"b"},{"id":3,"sId":3,"name":""}],)"
        R"("devices":[)"
        R"({"mac":"0000aaaa00000001","type":3,"mid":"70001","macId":1,"roomId":0,"key":"k","register":1},)"
        R"({"mac":"0000aaaa00000002","type":3,"mid":"70001","macId":1,"roomId":0,"key":"TooLongKey0123456789","register":1},)"
        R"({"mac":"0000aaaa00000003","type":99,"mid":"70001","macId":1,"roomId":0,"key":"k","register":1},)"
        R"({"mac":"0000aaaa00000004","type":5,"mid":"70001","macId":1,"roomId":0,"key":"k","register":1},)"
        R"({"mac":"0000aaaa0000000500","type":3,"mid":"70001","macId":1,"roomId":0,"key":"k","register":1},)"
        R"({"mac":"0000aaaa00000006","type":3,"mid":"70001","macId":1,"roomId":-3,"key":"k","register":1},)"
        R"("junk"]})");
  // The result counts restored devices: 1 here, matching the host's device count.
  EXPECT_EQ(product_registry_load(), 1);
  EXPECT_EQ(product_get_host_subdev_count(), 1u);
  EXPECT_STREQ(product_get_host_list()->roomlist[0].name, "a");
  // Neither the room with a string id nor the one with an empty name puts a name into slot 1.
  EXPECT_EQ(product_get_host_list()->roomlist[1].name[0], '\0');
}

TEST_F(RegistryStore, TheSaverFollowsChanges) {
  // A pending change before start makes the saver write at once, so the first wait sees a save
  // without any device being added.
  kivo_registry_changed();
  ASSERT_EQ(product_registry_store_start(), 0);
  ASSERT_TRUE(wait_until([] { return product_registry_store_saves() > 0; }));
  const int before = product_registry_store_saves();
  ASSERT_NE(test_subdev_add("0000aaaa00000009", DEV_TYPE_UDP), nullptr);
  // The save counter only shows that a save ran. The file itself is then polled until its text
  // holds, or no longer holds, the mac.
  ASSERT_TRUE(wait_until([before] { return product_registry_store_saves() > before; }));
  std::string text;
  ASSERT_TRUE(wait_until([&text] {
    return kivo_file_read_string(kivo_path(KIVO_PATH_DEVLIST_FILE), &text) == 0 &&
           text.find("0000aaaa00000009") != std::string::npos;
  }));
  // A removal is written too.
  const int after_add = product_registry_store_saves();
  ASSERT_EQ(product_delete_subdev_form_host("0000aaaa00000009"), 0);
  ASSERT_TRUE(wait_until([after_add] { return product_registry_store_saves() > after_add; }));
  ASSERT_TRUE(wait_until([&text] {
    return kivo_file_read_string(kivo_path(KIVO_PATH_DEVLIST_FILE), &text) == 0 &&
           text.find("0000aaaa00000009") == std::string::npos;
  }));
}

}  // namespace
