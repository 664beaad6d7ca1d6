// The sub-device table: capacity, updates in place, the mini-app entry kept
// last, removal, lookups and counters.
#include <cstdlib>
#include <string>
#include <vector>

#include "devlist_fixture.h"

TEST_F(DevlistTest, NinehundredNinetyNinthAddedThousandthRefused) {
  for (unsigned i = 0; i < 999; i++) ASSERT_NE(add(mac_of(i)), nullptr) << i;
  EXPECT_EQ(product_get_host_subdev_count(), 999u);
  // The thousandth add is refused while the count stays at 999, even though the log names 1000.
  EXPECT_EQ(add(mac_of(999)), nullptr);
  EXPECT_TRUE(test_log().contains("the devices number is 1000,the devices list is full,add failed"));
  EXPECT_EQ(product_get_host_subdev_count(), 999u);
  // An existing device is still updated when the table is full.
  EXPECT_NE(add(mac_of(5)), nullptr);
}

TEST_F(DevlistTest, HostMacIsRefused) {
  // The home's own MAC is never stored as a sub-device.
  EXPECT_EQ(add(kHomeMac), nullptr);
  EXPECT_TRUE(test_log().contains("is host,so it doesn't need to add to subdev!"));
  EXPECT_EQ(product_get_host_subdev_count(), 0u);
}

TEST_F(DevlistTest, ReAddWithoutNameChangesOnlyHidAndScene) {
  kivo_subdev_list* e = add("aabbccddeeff", DEV_TYPE_UDP, "kitchen");
  ASSERT_NE(e, nullptr);
  e->roomId = 7;
  e->online = 1;
  kivo_subdev_list_t r = rec("aabbccddeeff", DEV_TYPE_FASTCON, "");
  strcpy(r.hid, "new-hid");
  strcpy(r.key, "other-key-123456");
  r.scene = 1;
  r.roomId = 99;
  r.devExt = strdup("ext");
  // Given an empty name, the re-add takes only hid and scene. Name, roomId and dev_type stay as
  // they were, and the given key is not copied.
  EXPECT_EQ(product_add_subdev_to_host(&r), e);
  // The record's devExt pointer is cleared after the call, so the caller must not free it
  // afterwards.
  EXPECT_EQ(r.devExt, nullptr);  // taken (and dropped) by the registry
  EXPECT_EQ(product_get_host_subdev_count(), 1u);
  EXPECT_STREQ(e->hid, "new-hid");
  EXPECT_EQ(e->scene, 1);
  EXPECT_STREQ(e->name, "kitchen");
  EXPECT_STREQ(e->key, "");
  EXPECT_EQ(e->roomId, 7u);
  EXPECT_EQ(e->dev_type, DEV_TYPE_UDP);
  EXPECT_EQ(e->devExt, nullptr);
}

TEST_F(DevlistTest, ReAddWithNameIsAFullRegistrationKeepingTransportState) {
  kivo_subdev_list* e = add("aabbccddeeff", DEV_TYPE_UDP, "old");
  ASSERT_NE(e, nullptr);
  e->online = 1;
  e->hb_ticks = 55;
  e->dev_socket.fd = 9;
  ASSERT_EQ(kivo_subdev_set_data(e, "{\"Pow\":1}", 9), 0);
  kivo_subdev_list_t r = rec("aabbccddeeff", DEV_TYPE_FASTCON, "new name", "80501");
  strcpy(r.key, "0123456789abcdef");
  r.roomId = 3;
  r.macId = 12;
  r.f_register = SERVER_REGISTERED;
  r.devExt = strdup("{\"a\":1}");
  // Given a name, the re-add copies name, mid, key, roomId, macId, f_register and devExt.
  // dev_type, the online flag, the socket and the status text survive from the old entry.
  ASSERT_EQ(product_add_subdev_to_host(&r), e);
  EXPECT_TRUE(test_log().contains("miniApp register."));
  EXPECT_STREQ(e->name, "new name");
  EXPECT_STREQ(e->mid, "80501");
  EXPECT_STREQ(e->key, "0123456789abcdef");
  EXPECT_EQ(e->roomId, 3u);
  EXPECT_EQ(e->macId, 12);
  EXPECT_EQ(e->f_register, SERVER_REGISTERED);
  EXPECT_STREQ(e->devExt, "{\"a\":1}");
  EXPECT_EQ(e->hb_ticks, 55ul);  // zero in the given record: kept
  EXPECT_EQ(e->dev_type, DEV_TYPE_UDP);
  EXPECT_EQ(e->online, 1);
  EXPECT_EQ(e->dev_socket.fd, 9);
  EXPECT_STREQ(e->data, "{\"Pow\":1}");  // the status stays
}

TEST_F(DevlistTest, NewEntryHasNoStatusAndOwnsExtension) {
  kivo_subdev_list_t r = rec("aabbccddeeff");
  char caller_buf[8] = "mine";
  r.data = caller_buf;
  r.devExt = strdup("x");
  // The entry does not take the record's data pointer, but it does take ownership of devExt, which
  // is cleared in the record.
  kivo_subdev_list* e = product_add_subdev_to_host(&r);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->data, nullptr);  // the caller's buffer stays the caller's
  EXPECT_STREQ(e->devExt, "x");
  EXPECT_EQ(r.devExt, nullptr);
}

TEST_F(DevlistTest, MiniAppEntryStaysLast) {
  for (unsigned i = 0; i < 4; i++) ASSERT_NE(add(mac_of(i)), nullptr);
  ASSERT_NE(add("miniApp", DEV_TYPE_MINIPRO), nullptr);
  EXPECT_EQ(product_get_host_list()->minipro, 1);
  EXPECT_EQ(mac_at(4), "miniApp");
  // Adding mac_of(10) puts it at index 4 and moves miniApp up to index 5, so the mini app always
  // holds the last slot.
  ASSERT_NE(add(mac_of(10)), nullptr);
  EXPECT_EQ(mac_at(4), mac_of(10));
  EXPECT_EQ(mac_at(5), "miniApp");
  EXPECT_TRUE(test_log().contains("the last device mac is miniApp in the subdev list"));
  ASSERT_NE(add(mac_of(11)), nullptr);
  EXPECT_EQ(mac_at(6), "miniApp");
}

TEST_F(DevlistTest, RemovalMovesLastIntoHoleAndUpdatesCounters) {
  add(mac_of(1), DEV_TYPE_CAN);
  add(mac_of(2), DEV_TYPE_FASTCON);
  add(mac_of(3), DEV_TYPE_485);
  kivo_host_info_t* h = product_get_host_list();
  EXPECT_EQ(h->canCnt, 1u);
  EXPECT_EQ(h->d485Cnt, 1u);
  EXPECT_EQ(h->localCnt, 2u);
  // Deleting index 0 moves the last entry, mac_of(3), into the hole. Index 2 is then empty and the
  // CAN counter drops. localCnt counted two of the three devices and stays at 2.
  ASSERT_EQ(product_delete_subdev_form_host(mac_of(1).c_str()), 0);
  EXPECT_EQ(product_get_host_subdev_count(), 2u);
  EXPECT_EQ(mac_at(0), mac_of(3));
  EXPECT_EQ(mac_at(1), mac_of(2));
  EXPECT_EQ(product_get_indexdev_form_host(2), nullptr);
  EXPECT_EQ(h->canCnt, 0u);
  EXPECT_EQ(h->localCnt, 2u);  // never decreased
  // A second delete of the same MAC finds nothing and returns -1.
  EXPECT_EQ(product_delete_subdev_form_host(mac_of(1).c_str()), -1);
  EXPECT_TRUE(test_log().contains("does not exist in the list!"));
}

TEST_F(DevlistTest, CountersPerTransport) {
  struct Case {
    dev_type_t type;
    uint32_t kivo_host_info_t::*counter;
  };
  // The member pointers let one loop check each transport's counter. The MJGATEWAY type is counted
  // in d485Cnt, as 485 devices are.
  const Case cases[] = {{DEV_TYPE_CAN, &kivo_host_info_t::canCnt},
                        {DEV_TYPE_485, &kivo_host_info_t::d485Cnt},
                        {DEV_TYPE_MJGATEWAY, &kivo_host_info_t::d485Cnt},
                        {DEV_TYPE_FASTCON, &kivo_host_info_t::fastconCnt},
                        {DEV_TYPE_CENTCTRL, &kivo_host_info_t::centctrlCnt}};
  unsigned n = 0;
  for (const Case& c : cases) {
    product_host_list_reset();
    kivo_host_info_t* h = product_get_host_list();
    // The pre-increment gives every case a fresh MAC, and the reset above starts each case from an
    // empty table.
    ASSERT_NE(add(mac_of(++n), c.type), nullptr);
    EXPECT_EQ(h->*c.counter, 1u) << c.type;
    ASSERT_EQ(product_delete_subdev_form_host(mac_of(n).c_str()), 0);
    EXPECT_EQ(h->*c.counter, 0u) << c.type;
  }
}

TEST_F(DevlistTest, LookupByMac) {
  add("aabbccddeeff01", DEV_TYPE_CAN);  // channel 1 of a multi-channel device
  add("aabbccddeeff02", DEV_TYPE_CAN);
  add("112233445566");
  add("miniApp", DEV_TYPE_MINIPRO);
  struct Case {
    const char* query;
    const char* found;  // null: not found
  } cases[] = {
      {"aabbccddeeff", "aabbccddeeff01"},  // 12 characters answer for the first channel
      {"aabbccddeeff02", "aabbccddeeff02"},
      {"112233445566", "112233445566"},
      {"11223344556", nullptr},
      {"1122334455660", nullptr},
      {"aabbccddeeff0", nullptr},
      {"miniApp", "miniApp"},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    // A 12-character query also matches a 14-character channel MAC that begins with it, and the
    // earliest such entry wins. 11 or 13 characters, a cut-off 14-character MAC and the empty
    // string match nothing.
    kivo_subdev_list* e = product_get_subdev_form_host(c.query);
    if (c.found) {
      ASSERT_NE(e, nullptr) << c.query;
      EXPECT_STREQ(e->mac, c.found);
    } else {
      EXPECT_EQ(e, nullptr) << c.query;
    }
  }
  EXPECT_EQ(product_get_subdev_form_host(nullptr), nullptr);
  EXPECT_TRUE(test_log().contains("mac is NULL!"));
}

// The lookup answers from an index kept beside the table: after adds,
// removals that move the last entry into the hole and the mini app's moves,
// it answers exactly as a walk of the table in order would.
TEST_F(DevlistTest, LookupAgreesWithATableWalkAfterMoves) {
  // Reference answer: an exact match, or a 12-character query against the first 12 characters of a
  // 14-character MAC, taking the first hit in table order.
  auto walk = [](const std::string& q) -> kivo_subdev_list* {
    for (uint32_t i = 0; i < product_get_host_subdev_count(); i++) {
      kivo_subdev_list* e = product_get_indexdev_form_host(i);
      const std::string mac = e->mac;
      if (mac == q || (q.size() == 12 && mac.size() == 14 && mac.compare(0, 12, q) == 0)) return e;
    }
    return nullptr;
  };
  std::vector<std::string> queries;
  for (unsigned i = 0; i < 40; i++) queries.push_back(mac_of(i));
  // Two gangs give eight queries, the bare 12-character MAC and channels 01 to 03 of each. With
  // the 40 plain MACs and miniApp that makes 49 queries.
  for (const char* gang : {"aabbccddeeff", "aabbccddee00"}) {
    queries.push_back(gang);
    for (const char* n : {"01", "02", "03"}) queries.push_back(std::string(gang) + n);
  }
  queries.push_back("miniApp");
  // Adds, the mini app among them, and removals from the front, the middle
  // and the end, a gang added again after its first channel went.
  const char* steps[] = {"+aabbccddeeff02", "+0", "+1", "+aabbccddeeff01", "+miniApp", "+2", "+aabbccddee0003",
                         "-aabbccddeeff02", "+3", "-0", "+aabbccddeeff02", "-aabbccddeeff01", "-miniApp", "+4",
                         "+miniApp", "-aabbccddee0003", "-3", "+aabbccddeeff03", "-1"};
  for (const char* step : steps) {
    std::string mac = step + 1;
    // Steps of one or two characters are numbers: for example, "+3" adds mac_of(3). Longer steps
    // name the MAC directly.
    if (mac.size() <= 2) mac = mac_of(static_cast<unsigned>(std::stoi(mac)));
    if (step[0] == '+') {
      ASSERT_NE(add(mac, mac == "miniApp" ? DEV_TYPE_MINIPRO : DEV_TYPE_UDP), nullptr) << step;
    } else {
      ASSERT_EQ(product_delete_subdev_form_host(mac.c_str()), 0) << step;
    }
    // Every query is checked after every step, so an index entry left stale by a move shows up at
    // the step that caused it.
    for (const std::string& q : queries) EXPECT_EQ(product_get_subdev_form_host(q.c_str()), walk(q)) << step << " " << q;
  }
  product_host_list_reset();
  // After the reset no query finds anything, so the index is emptied along with the table.
  for (const std::string& q : queries) EXPECT_EQ(product_get_subdev_form_host(q.c_str()), nullptr) << q;
}

TEST_F(DevlistTest, IndexRoomAndTypeWalks) {
  kivo_subdev_list* a = add(mac_of(1), DEV_TYPE_FASTCON);
  add(mac_of(2), DEV_TYPE_UDP);
  kivo_subdev_list* c = add(mac_of(3), DEV_TYPE_FASTCON);
  a->roomId = 5;
  c->roomId = 5;
  EXPECT_EQ(product_get_indexdev_form_host(1)->mac, std::string(mac_of(2)));
  EXPECT_EQ(product_get_indexdev_form_host(3), nullptr);

  kivo_subdev_list copy{};
  // The room walk returns the index of the first entry in the room at or after start. From 0 it
  // finds a at 0, and from 1 it finds c at 2 and copies c into the output.
  EXPECT_EQ(product_get_roomIddev_form_host(0, 5, &copy), 0);
  EXPECT_EQ(product_get_roomIddev_form_host(1, 5, &copy), 2);
  EXPECT_STREQ(copy.mac, mac_of(3).c_str());
  EXPECT_EQ(copy.data, nullptr);  // a copy never aliases the entry's buffers
  // A zero room id, a null output or a start past the count gives -1.
  EXPECT_EQ(product_get_roomIddev_form_host(0, 0, nullptr), -1);
  EXPECT_EQ(product_get_roomIddev_form_host(3, 5, nullptr), -1);
  EXPECT_TRUE(test_log().contains("start_index or roomId is too big or output is NULL!"));

  uint32_t start = 0;
  // Each hit advances start to one past the found index: a at 0 sets it to 1, c at 2 sets it to 3,
  // and then nothing is left.
  EXPECT_EQ(product_get_dev_by_type(&start, DEV_TYPE_FASTCON), a);
  EXPECT_EQ(start, 1u);
  EXPECT_EQ(product_get_dev_by_type(&start, DEV_TYPE_FASTCON), c);
  EXPECT_EQ(start, 3u);
  EXPECT_EQ(product_get_dev_by_type(&start, DEV_TYPE_FASTCON), nullptr);
}

TEST_F(DevlistTest, IndexLookupReachesEntriesPast255) {
  for (unsigned i = 0; i < 300; i++) ASSERT_NE(add(mac_of(i)), nullptr);
  // Index 299 is reached, so the index is not held to eight bits.
  kivo_subdev_list* e = product_get_indexdev_form_host(299);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->mac, mac_of(299).c_str());
}

TEST_F(DevlistTest, ClearFdResetsEveryHolder) {
  kivo_subdev_list* a = add(mac_of(1));
  kivo_subdev_list* b = add(mac_of(2));
  kivo_subdev_list* c = add(mac_of(3));
  a->dev_socket.fd = 7;
  b->dev_socket.fd = 8;
  c->dev_socket.fd = 7;
  // Every entry holding 7 is reset and counted; b, holding 8, is untouched. Clearing -1 matches
  // nothing.
  EXPECT_EQ(product_subdev_clear_fd(7), 2);
  EXPECT_EQ(a->dev_socket.fd, -1);
  EXPECT_EQ(b->dev_socket.fd, 8);
  EXPECT_EQ(c->dev_socket.fd, -1);
  EXPECT_EQ(product_subdev_clear_fd(-1), 0);
}

TEST_F(DevlistTest, SnapshotCopiesStatusText) {
  kivo_subdev_list* e = add("aabbccddeeff");
  ASSERT_EQ(kivo_subdev_set_data(e, "{\"Pow\":1}", 9), 0);
  auto s = product_subdev_snapshot("aabbccddeeff");
  ASSERT_TRUE(s.has_value());
  // The snapshot holds the status in its own string and leaves rec.data null, so deleting the
  // entry does not touch it.
  EXPECT_EQ(s->data, "{\"Pow\":1}");
  EXPECT_EQ(s->rec.data, nullptr);
  ASSERT_EQ(product_delete_subdev_form_host("aabbccddeeff"), 0);
  EXPECT_EQ(s->data, "{\"Pow\":1}");  // the copy outlives the entry
  EXPECT_FALSE(product_subdev_snapshot("aabbccddeeff").has_value());
}

TEST_F(DevlistTest, GnetkeyLongerThanEightIsRefused) {
  EXPECT_EQ(product_set_host_info_gnetkey("12345678"), 0);
  EXPECT_STREQ(product_get_host_list()->Gnetkey, "12345678");
  // Eight characters are accepted. A ninth is refused and the stored key keeps its previous value.
  EXPECT_EQ(product_set_host_info_gnetkey("123456789"), -1);
  EXPECT_TRUE(test_log().contains("setting gnetkey is too biggrt"));
  EXPECT_STREQ(product_get_host_list()->Gnetkey, "12345678");
}
