// Type names, the type adapter, the filters and the JSON arrays of the table.
#include "devlist_fixture.h"
#include "runtime/kivo_raii.h"

// Names are looked up by raw integer. 0, 2, 11 and 14 have their own names, while 15 and -3 both
// come back as "NONE", so an out-of-range value gets the fallback name rather than an error.
TEST(DevlistTypes, DisplayNames) {
  EXPECT_STREQ(product_get_subdev_type_str(0), "NONE");
  EXPECT_STREQ(product_get_subdev_type_str(2), "485");
  EXPECT_STREQ(product_get_subdev_type_str(11), "WIFI");
  EXPECT_STREQ(product_get_subdev_type_str(14), "MJGATEWAY");
  EXPECT_STREQ(product_get_subdev_type_str(15), "NONE");
  EXPECT_STREQ(product_get_subdev_type_str(-3), "NONE");
}

// Each row is source type, filter, model id and expected result, where 0 means the record passes
// the filter and -1 means it does not. Equal values pass, as UDP with 3 and MJGATEWAY with 14
// show. Some filters take several types: 50 passes UDP and CENTCTRL but refuses GATEWAY. Filter 0
// passes CAN and 485 but refuses UDP. Filter 70 also checks the model id, passing only FASTCON
// with "80501".
TEST(DevlistTypes, IsPairedFilters) {
  struct Case {
    int src, filter;
    const char* mid;
    int expected;
  } cases[] = {
      {DEV_TYPE_CAN, 0, "", 0},         {DEV_TYPE_485, 0, "", 0},          {DEV_TYPE_UDP, 0, "", -1},
      {DEV_TYPE_UDP, 3, "", 0},         {DEV_TYPE_UDP, 4, "", -1},         {DEV_TYPE_MJGATEWAY, 14, "", 0},
      {DEV_TYPE_UDP, 50, "", 0},        {DEV_TYPE_CENTCTRL, 50, "", 0},    {DEV_TYPE_GATEWAY, 50, "", -1},
      {DEV_TYPE_GATEWAY, 52, "", 0},    {DEV_TYPE_CAN, 51, "", -1},        {DEV_TYPE_FASTCON, 70, "80501", 0},
      {DEV_TYPE_FASTCON, 70, "80502", -1}, {DEV_TYPE_UDP, 70, "80501", -1}, {DEV_TYPE_NONE, 15, "", -1},
      {DEV_TYPE_UDP, 69, "", -1},       {DEV_TYPE_UDP, 71, "", -1},        {71, 3, "", -1},
  };
  // The rows have no labels, so the streamed source and filter identify a failing row.
  for (const Case& c : cases) {
    EXPECT_EQ(product_dev_type_isPaired(c.src, c.filter, c.mid), c.expected) << c.src << " " << c.filter;
  }
}

// The adapter sets dev_type from the mid's "type_value" and returns 0. Otherwise it leaves
// DEV_TYPE_NONE, returns -1 and logs the reason. A string "3" counts as not a number, and 15 and
// -1 are both outside the accepted range.
TEST_F(DevlistTest, TypeAdapterFromModelConfiguration) {
  write_mid_config(R"({"70001":{"type_value":3,"class_value":10},"70002":{"type_value":15},)"
                   R"("70003":{"type_value":"3"},"70004":{"class_value":8},"70005":{"type_value":-1}})");
  struct Case {
    const char* mid;
    int rc;
    dev_type_t type;
    const char* log;
  } cases[] = {
      {"70001", 0, DEV_TYPE_UDP, "mid 70001 is adpted to type 3"},
      {"70002", -1, DEV_TYPE_NONE, "type value is illegal:15"},
      {"70003", -1, DEV_TYPE_NONE, "Is't number type"},
      {"70004", -1, DEV_TYPE_NONE, "mid 70004 haven't type value"},
      {"70005", -1, DEV_TYPE_NONE, "type value is illegal:-1"},
      {"", -1, DEV_TYPE_NONE, "device mid is null"},
      {"99999", -1, DEV_TYPE_NONE, "mid 99999 isn't existed in mid config"},
  };
  for (const Case& c : cases) {
    // Clearing the log for each row keeps a message from an earlier row from satisfying this row's
    // contains check.
    test_log().clear();
    // The record starts as DEV_TYPE_NONE, so a passing row proves the adapter itself wrote the
    // type.
    kivo_subdev_list_t r = rec("aabbccddeeff", DEV_TYPE_NONE, "n", c.mid);
    EXPECT_EQ(product_subdev_type_adapter(&r), c.rc) << c.mid;
    EXPECT_EQ(r.dev_type, c.type) << c.mid;
    EXPECT_TRUE(test_log().contains(c.log)) << c.mid << " " << test_log().text();
  }
  // The direct lookup reports failure as 0 rather than -1, both for the illegal value 15 and for a
  // mid that is absent.
  EXPECT_EQ(product_get_subdev_type_by_config("70001"), DEV_TYPE_UDP);
  EXPECT_EQ(product_get_subdev_type_by_config("70002"), 0);
  EXPECT_EQ(product_get_subdev_type_by_config("nope"), 0);
  // "class_value" is read on its own. 70004 has no type, so the adapter failed on it, yet its
  // class 8 still resolves to DEV_CLASS_TYPE_LIGHT, and 10 resolves to DEV_CLASS_TYPE_AC.
  EXPECT_EQ(get_dev_class_type_by_mid("70001"), DEV_CLASS_TYPE_AC);
  EXPECT_EQ(get_dev_class_type_by_mid("70004"), DEV_CLASS_TYPE_LIGHT);
  EXPECT_EQ(get_dev_class_type_by_mid("nope"), DEV_CLASS_TYPE_NONE);
}

// SetUp removed the model configuration, so mid "55555" cannot be resolved there. The adapter then
// takes the type of the wired device with the same MAC, and a MAC found in neither place fails.
TEST_F(DevlistTest, TypeAdapterFallsBackToLinkingList) {
  kivo_subdev_info_t info{};
  strcpy(info.mac, "aabbccddeeff");
  info.dev_type = DEV_TYPE_485;
  // A successful add returns the entry's index, so only a negative result is a failure.
  ASSERT_GE(kivo_linkinglist_dev_add(&info), 0);
  kivo_subdev_list_t r = rec("aabbccddeeff", DEV_TYPE_NONE, "n", "55555");
  EXPECT_EQ(product_subdev_type_adapter(&r), 0);
  EXPECT_EQ(r.dev_type, DEV_TYPE_485);
  kivo_subdev_list_t other = rec("000000000001", DEV_TYPE_NONE, "n", "55555");
  EXPECT_EQ(product_subdev_type_adapter(&other), -1);
}

TEST_F(DevlistTest, MidConfigUpdateKeepsOldDocumentOnFailure) {
  // SetUp deleted the configuration file, so init fails with a read error and no document is held.
  EXPECT_EQ(get_mid_config_json(), nullptr);
  EXPECT_EQ(kivo_mid_config_init(), -1);
  EXPECT_TRUE(test_log().contains("read is fail form "));
  write_mid_config(R"({"70001":{"type_value":3}})");
  // The returned handle keeps this document alive. Comparing later results with it shows whether
  // an update replaced the document.
  auto held = get_mid_config_json();
  write_file(kivo_path(KIVO_PATH_MID_CONFIG), "{not json");
  // A parse failure in update keeps the previous document, so readers still get the same handle.
  EXPECT_EQ(kivo_mid_config_update(), -1);
  EXPECT_TRUE(test_log().contains("mid configuration update failed"));
  EXPECT_EQ(get_mid_config_json(), held);
  write_file(kivo_path(KIVO_PATH_MID_CONFIG), R"({"70001":{"type_value":4}})");
  // A successful update installs the new document for lookups, where type 4 is DEV_TYPE_FASTCON.
  EXPECT_EQ(kivo_mid_config_update(), 0);
  EXPECT_TRUE(test_log().contains("mid configuration update successed"));
  EXPECT_EQ(product_get_subdev_type_by_config("70001"), DEV_TYPE_FASTCON);
  // The reader's snapshot is still the old, intact document.
  EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(held.get(), "70001"), "type_value")->valueint, 3);
  // Unlike update, a failed init drops the current document, leaving the getter null.
  write_file(kivo_path(KIVO_PATH_MID_CONFIG), "{not json");
  EXPECT_EQ(kivo_mid_config_init(), -1);
  EXPECT_TRUE(test_log().contains("!!!!mid config parse to json failed!!!!"));
  EXPECT_EQ(get_mid_config_json(), nullptr);
}

// Of four entries, two are FASTCON with "80501", one is FASTCON with "80502" and one is UDP with
// "80501". The curtain filter counts 2 and plain FASTCON counts all 3 whatever their mid. Filter
// 50 counts only the UDP entry, and filter 0 counts none and logs "type error!".
TEST_F(DevlistTest, CurtainFilterCountsOnlyFastconModel80501) {
  add(mac_of(1), DEV_TYPE_FASTCON, "a", "80501");
  add(mac_of(2), DEV_TYPE_FASTCON, "b", "80502");
  add(mac_of(3), DEV_TYPE_UDP, "c", "80501");
  add(mac_of(4), DEV_TYPE_FASTCON, "d", "80501");
  kivo_host_info_t* h = product_get_host_list();
  EXPECT_EQ(product_subDevList_devType_count(h->subList, h->devCnt, DEV_TYPE_CURTAINER), 2);
  EXPECT_EQ(product_subDevList_devType_count(h->subList, h->devCnt, DEV_TYPE_FASTCON), 3);
  EXPECT_EQ(product_subDevList_devType_count(h->subList, h->devCnt, 50), 1);
  EXPECT_EQ(product_subDevList_devType_count(h->subList, h->devCnt, 0), 0);
  EXPECT_TRUE(test_log().contains("type error!"));
}

TEST_F(DevlistTest, SubdevJsonArrayPagesOverMatches) {
  for (unsigned i = 1; i <= 5; i++) {
    // Odd i gives FASTCON and even i gives UDP, so the matches are MACs 1, 3 and 5. The name holds
    // a two-byte UTF-8 sequence, which the expected JSON carries unescaped.
    kivo_subdev_list* e = add(mac_of(i), i % 2 ? DEV_TYPE_FASTCON : DEV_TYPE_UDP, "n\xc3\xa9");
    e->macId = static_cast<int32_t>(i);
    e->roomId = 10 + i;
    strcpy(e->hid, "h");
    strcpy(e->key, "k");
    strcpy(e->ver, "v");
    strcpy(e->vender, "1");
  }
  kivo_host_info_t* h = product_get_host_list();
  // Start counts among matches, not among all entries: start 1 skips MAC 1 and returns 3 and 5.
  kivo_cjson_ptr arr(product_devList_subdev_jsonArry_get(h, 1, 5, DEV_TYPE_FASTCON));
  ASSERT_TRUE(arr);
  // The expected text fixes the member order and shows that only these nine members are written.
  kivo_cjson_text text(cJSON_PrintUnformatted(arr.get()));
  EXPECT_EQ(std::string(text.get()),
            "[{\"mac\":\"000000000003\",\"macId\":3,\"name\":\"n\xc3\xa9\",\"roomId\":13,\"mid\":\"70001\",\"hid\":\"h\","
            "\"key\":\"k\",\"ver\":\"v\",\"vender\":\"1\"},"
            "{\"mac\":\"000000000005\",\"macId\":5,\"name\":\"n\xc3\xa9\",\"roomId\":15,\"mid\":\"70001\",\"hid\":\"h\","
            "\"key\":\"k\",\"ver\":\"v\",\"vender\":\"1\"}]");
  kivo_cjson_ptr one(product_devList_subdev_jsonArry_get(h, 0, 1, DEV_TYPE_FASTCON));
  ASSERT_TRUE(one);
  EXPECT_EQ(cJSON_GetArraySize(one.get()), 1);
  // Only three entries match, so start 3 is past the last one and gives null rather than an empty
  // array.
  EXPECT_EQ(product_devList_subdev_jsonArry_get(h, 3, 5, DEV_TYPE_FASTCON), nullptr);
  EXPECT_TRUE(test_log().contains("get done!"));
}

TEST_F(DevlistTest, IdListsForTheBindReply) {
  // The id set here leads the fastcon list, ahead of every device id.
  ASSERT_EQ(product_set_GnetID(4242), 0);
  struct {
    dev_type_t type;
    int macId;
  } devs[] = {{DEV_TYPE_FASTCON, 11}, {DEV_TYPE_UDP, 0}, {DEV_TYPE_CENTCTRL, 12}, {DEV_TYPE_UDP, 13}, {DEV_TYPE_CAN, 14}};
  unsigned n = 0;
  // add returns the stored entry, so macId is set on the registry's own record.
  for (auto& d : devs) add(mac_of(++n), d.type)->macId = d.macId;
  // FASTCON and CENTCTRL macIds follow the gateway id in list order. The BLE list takes UDP
  // entries, but the one whose macId is 0 is left out, and CAN appears in neither list.
  kivo_cjson_ptr fc(product_get_fastcon_Id_List());
  kivo_cjson_text t1(cJSON_PrintUnformatted(fc.get()));
  EXPECT_STREQ(t1.get(), "[4242,11,12]");
  kivo_cjson_ptr ble(product_get_BLE_Id_List());
  kivo_cjson_text t2(cJSON_PrintUnformatted(ble.get()));
  EXPECT_STREQ(t2.get(), "[13]");
}
