// Linking lists of wired devices.
#include <string>
#include <vector>

#include "devlist_fixture.h"
#include "bus/kivo_uds_publish.h"
#include "model/registry/kivo_registry_hooks.h"
#include "support/bus_capture.h"
#include "runtime/kivo_raii.h"

namespace {

// The struct starts zeroed and strncpy copies at most size - 1 bytes, so the last byte stays a
// terminator even for an overlong mac.
kivo_subdev_info_t info_of(const std::string& mac, dev_type_t type = DEV_TYPE_CAN, const char* mid = "60") {
  kivo_subdev_info_t i{};
  strncpy(i.mac, mac.c_str(), sizeof(i.mac) - 1);
  strncpy(i.mid, mid, sizeof(i.mid) - 1);
  i.dev_type = type;
  return i;
}

}  // namespace

// add returns the new entry's index, 0 to 99. The 101st add is refused with "list is full!", and
// the count stays 100.
TEST_F(DevlistTest, CanListOfCapacity100RefusesThe101st) {
  kivo_subdev_info_list_t* can = product_get_host_list()->list_can_linking;
  for (unsigned i = 0; i < 100; i++) {
    kivo_subdev_info_t r = info_of(mac_of(i));
    ASSERT_EQ(product_subdev_info_list_add(can, &r), static_cast<int>(i));
  }
  kivo_subdev_info_t r = info_of(mac_of(100));
  EXPECT_EQ(product_subdev_info_list_add(can, &r), -1);
  EXPECT_TRUE(test_log().contains("list is full!"));
  EXPECT_EQ(product_subdev_info_list_count(can), 100u);
}

// The list holds five entries. A duplicate MAC is refused and logged by name.
TEST_F(DevlistTest, ListAddRefusesDuplicateAndRemoveMovesLast) {
  kivo_subdev_info_list_t* l = nullptr;
  ASSERT_EQ(product_subdev_info_list_init(&l, 5), 0);
  for (unsigned i = 1; i <= 3; i++) {
    kivo_subdev_info_t r = info_of(mac_of(i));
    ASSERT_GE(product_subdev_info_list_add(l, &r), 0);
  }
  kivo_subdev_info_t dup = info_of(mac_of(2));
  EXPECT_EQ(product_subdev_info_list_add(l, &dup), -1);
  EXPECT_TRUE(test_log().contains("000000000002 device is existing"));
  // Removing the entry at index 0 moves the last entry into its slot, so MAC 3 comes first rather
  // than MAC 2.
  EXPECT_EQ(product_subdev_info_list_remove(l, mac_of(1).c_str()), 0);
  EXPECT_EQ(product_subdev_info_list_count(l), 2u);
  // Filter 0 keeps these entries because info_of makes CAN records by default.
  kivo_cjson_ptr arr(product_devList_info_jsonArry_get(l, 0, 10, 0));
  ASSERT_TRUE(arr);
  EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(arr.get(), 0), "mac")->valuestring, mac_of(3).c_str());
  // Removing an absent MAC still returns 0, while a null list returns -1.
  EXPECT_EQ(product_subdev_info_list_remove(l, "nothere"), 0);
  EXPECT_EQ(product_subdev_info_list_remove(nullptr, "x"), -1);
  // free takes the list's address so it can set the caller's pointer to null.
  product_subdev_info_list_free(&l);
  EXPECT_EQ(l, nullptr);
}

TEST_F(DevlistTest, LinkingAddGoesToTypeListAndSumList) {
  struct Case {
    dev_type_t type;
    // This member pointer names the host list the type should land in. MJGATEWAY shares the 485
    // list, and UDP has no linking list.
    kivo_subdev_info_list_t* kivo_host_info_t::*list;
    int rc_ok;
  } cases[] = {{DEV_TYPE_CAN, &kivo_host_info_t::list_can_linking, 1},
               {DEV_TYPE_485, &kivo_host_info_t::list_485_linking, 1},
               {DEV_TYPE_MJGATEWAY, &kivo_host_info_t::list_485_linking, 1},
               {DEV_TYPE_UDP, nullptr, 0}};
  unsigned n = 0;
  for (const Case& c : cases) {
    std::string mac = mac_of(++n);
    kivo_subdev_info_t r = info_of(mac, c.type);
    int rc = kivo_linkinglist_dev_add(&r);
    if (!c.rc_ok) {
      EXPECT_EQ(rc, -1);
      EXPECT_TRUE(test_log().contains("list_p is NULL!"));
      EXPECT_EQ(product_linkinglist_dev_get(mac.c_str(), c.type, 1, nullptr), -1);
      continue;
    }
    EXPECT_EQ(rc, 0) << c.type;
    kivo_subdev_info_t got{};
    EXPECT_EQ(product_subdev_info_list_get(product_get_host_list()->*c.list, mac.c_str(), &got), 0);
    EXPECT_EQ(got.dev_type, c.type);
    EXPECT_EQ(product_linkinglist_dev_get(mac.c_str(), c.type, 1, nullptr), 0);
    EXPECT_EQ(product_linkinglist_dev_get(mac.c_str(), c.type, 0, nullptr), 0);
    // After removal the device can no longer be found, even with the third argument set to 1.
    EXPECT_EQ(kivo_linkinglist_dev_remove(mac.c_str(), c.type), 0);
    EXPECT_EQ(product_linkinglist_dev_get(mac.c_str(), c.type, 1, nullptr), -1);
  }
}

TEST_F(DevlistTest, BusDeviceHelpersBuildTheRecordOnce) {
  write_mid_config(R"({"70100":{"type_value":14}})");
  // macId_get reports the id the next device will take: the first add uses before, and the refused
  // duplicate leaves the counter at before + 1.
  int before = macId_get();
  ASSERT_EQ(product_linkinglist_candev_add("aabbccddeeff", "60"), 0);  // index on the CAN list
  kivo_subdev_info_t got{};
  ASSERT_EQ(product_linkinglist_dev_get("aabbccddeeff", DEV_TYPE_CAN, 0, &got), 0);
  // The bus helper fills in a fixed hid, ver and vender, the home key set in SetUp, online 1, the
  // CAN type and a fresh macId.
  EXPECT_STREQ(got.hid, "7390215846032+QMX27C5V1.0.bin");
  EXPECT_STREQ(got.ver, "V3.2.MF");
  EXPECT_STREQ(got.vender, "1");
  EXPECT_STREQ(got.key, kHomeKey);
  EXPECT_EQ(got.online, 1);
  EXPECT_EQ(got.dev_type, DEV_TYPE_CAN);
  EXPECT_EQ(got.macId, before);
  // Already there: refused without spending an id.
  EXPECT_EQ(product_linkinglist_candev_add("aabbccddeeff", "60"), -1);
  EXPECT_EQ(macId_get(), before + 1);

  // The 485 helper consults the model configuration. Mid 70100 with type 14 becomes MJGATEWAY, and
  // the unknown mid 99 stays 485. Both go to the 485 list at indexes 0 and 1 and are found by a
  // DEV_TYPE_485 query.
  ASSERT_EQ(product_linkinglist_485dev_add("112233445566", "70100"), 0);
  ASSERT_EQ(product_linkinglist_485dev_add("112233445577", "99"), 1);
  ASSERT_EQ(product_linkinglist_dev_get("112233445566", DEV_TYPE_485, 0, &got), 0);
  EXPECT_EQ(got.dev_type, DEV_TYPE_MJGATEWAY);
  ASSERT_EQ(product_linkinglist_dev_get("112233445577", DEV_TYPE_485, 0, &got), 0);
  EXPECT_EQ(got.dev_type, DEV_TYPE_485);

  EXPECT_EQ(product_linkinglist_candev_add(nullptr, "60"), -1);
  EXPECT_TRUE(test_log().contains("mac or mid is NULL!"));
  // A 20-character mac is refused. The sum list holds only the three devices added above, so no
  // refused call left an entry there.
  EXPECT_EQ(product_linkinglist_candev_add("aabbccddeeff00112233", "60"), -1);
  EXPECT_EQ(product_subdev_info_list_count(product_get_host_list()->subLinkingList), 3u);
}

namespace {
std::vector<std::string> g_status_checks;
// Records each question as type, topic and MAC, and returns 7 so the test can see the hook's
// result passed through.
int record_status_check(int type, const char* t, const char* mac) {
  g_status_checks.push_back(std::to_string(type) + " " + t + " " + mac);
  return 7;
}
}  // namespace

TEST_F(DevlistTest, LineDeviceOnlineAndOffline) {
  g_status_checks.clear();
  kivo_registry_hooks_t hooks;
  hooks.status_check = record_status_check;
  product_registry_set_hooks(hooks);
  ASSERT_EQ(product_linkinglist_candev_add("aabbccddeeff", "60"), 0);
  // A known device is set online directly and returns 0 without calling the hook.
  EXPECT_EQ(product_linkinglist_linedev_online("aabbccddeeff", DEV_TYPE_CAN), 0);
  EXPECT_TRUE(g_status_checks.empty());
  // Unknown device: its status is asked on the bus through the hook, whose
  // result is the call's.
  EXPECT_EQ(product_linkinglist_linedev_online("000000000009", DEV_TYPE_485), 7);
  // Type 2 is the 485 value named in the display-name test.
  EXPECT_EQ(g_status_checks, std::vector<std::string>{"2 status 000000000009"});
  // With the daemon's hook, the question is the bus publication.
  kivo_registry_hooks_t bus_hooks;
  bus_hooks.status_check = uds_subdev_status_check_publish;
  product_registry_set_hooks(bus_hooks);
  (void)take_bus_publications();
  (void)product_set_random_key();  // the key host publications are sealed with
  // Unknown device: its status is asked on the bus.
  EXPECT_EQ(product_linkinglist_linedev_online("000000000009", DEV_TYPE_485), 0);
  auto pubs = take_bus_publications();
  ASSERT_EQ(pubs.size(), 1u);
  // One publication goes to the 485 check topic, naming the device and asking for its status
  // column.
  EXPECT_EQ(count_bus_publications(pubs, "485/check", R"("sub":"000000000009")"), 1);
  EXPECT_EQ(count_bus_publications(pubs, "485/check", R"("cols":["status"],"dat":[1])"), 1);
  // An unknown UDP device returns 0 without publishing anything.
  EXPECT_EQ(product_linkinglist_linedev_online("000000000009", DEV_TYPE_UDP), 0);
  EXPECT_TRUE(take_bus_publications().empty());
  // Without a hook the question cannot be sent: a failure.
  product_registry_set_hooks(kivo_registry_hooks_t{});
  EXPECT_EQ(product_linkinglist_linedev_online("000000000009", DEV_TYPE_485), -1);
  // Offline returns 0 and leaves the device unfound by the third-argument-1 query. A type without
  // a linking list also returns 0.
  EXPECT_EQ(product_linkinglist_linedev_offline("aabbccddeeff", DEV_TYPE_CAN), 0);
  EXPECT_EQ(product_linkinglist_dev_get("aabbccddeeff", DEV_TYPE_CAN, 1, nullptr), -1);
  EXPECT_EQ(product_linkinglist_linedev_offline("aabbccddeeff", DEV_TYPE_FASTCON), 0);
}

TEST_F(DevlistTest, InfoJsonArrayStartsAtListIndexAndFilters) {
  kivo_subdev_info_list_t* sum = product_get_host_list()->subLinkingList;
  kivo_subdev_info_t a = info_of(mac_of(1), DEV_TYPE_CAN);
  kivo_subdev_info_t b = info_of(mac_of(2), DEV_TYPE_MJGATEWAY);
  kivo_subdev_info_t c = info_of(mac_of(3), DEV_TYPE_485);
  // The sum list takes every wired type, including MJGATEWAY.
  for (auto* r : {&a, &b, &c}) ASSERT_GE(product_subdev_info_list_add(sum, r), 0);
  kivo_cjson_ptr all(product_devList_info_jsonArry_get(sum, 0, 10, 0));
  ASSERT_TRUE(all);
  EXPECT_EQ(cJSON_GetArraySize(all.get()), 2);  // filter 0: CAN and RS-485
  // Start here is a list index: index 1 is MAC 2, the only MJGATEWAY entry, so it is returned. A
  // start counted among matches would skip it.
  kivo_cjson_ptr from1(product_devList_info_jsonArry_get(sum, 1, 10, DEV_TYPE_MJGATEWAY));
  ASSERT_TRUE(from1);
  ASSERT_EQ(cJSON_GetArraySize(from1.get()), 1);
  kivo_cjson_text t(cJSON_PrintUnformatted(cJSON_GetArrayItem(from1.get(), 0)));
  // info_of sets only mac, mid and type, so the other members come out as empty strings and zeros.
  EXPECT_STREQ(t.get(),
               "{\"mac\":\"000000000002\",\"macId\":0,\"name\":\"\",\"roomId\":0,\"mid\":\"60\",\"hid\":\"\","
               "\"key\":\"\",\"ver\":\"\",\"vender\":\"\"}");
  // Start 3 equals the entry count, so nothing is left and the call returns null.
  EXPECT_EQ(product_devList_info_jsonArry_get(sum, 3, 10, 0), nullptr);
  EXPECT_TRUE(test_log().contains("get done!"));
}
