// Sub-sub devices behind a gateway entry, their event queues, and rooms.
#include "devlist_fixture.h"
#include "support/bus_capture.h"

TEST_F(DevlistTest, SubSubDevicesThreeSlots) {
  kivo_subdev_list_t orphan = rec("000000000099");
  kivo_subdev_list_t child = rec("c00000000001");
  // A host that is not in the table gets no child, only a log line.
  EXPECT_EQ(product_add_subsubdev_to_host(&orphan, &child), nullptr);
  EXPECT_TRUE(test_log().contains("the host subdev list haven't this subdev"));

  kivo_subdev_list* gw = add("aabbccddeeff", DEV_TYPE_OPGATEWAY);
  kivo_subdev_list* first = product_add_subsubdev_to_host(gw, &child);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(gw->sub_subdev_list[0], first);
  EXPECT_EQ(first->data, nullptr);  // no status until it reports one
  // Adding a MAC that a child already holds returns that child instead of filling another slot.
  EXPECT_EQ(product_add_subsubdev_to_host(gw, &child), first);
  EXPECT_TRUE(test_log().contains("the sub_sub device is exitst"));
  for (int i = 2; i <= 3; i++) {
    kivo_subdev_list_t c = rec("c0000000000" + std::to_string(i));
    ASSERT_NE(product_add_subsubdev_to_host(gw, &c), nullptr);
  }
  kivo_subdev_list_t fourth = rec("c00000000004");
  // Slots 0..2 now hold c00000000001 to c00000000003, so a fourth child is refused.
  EXPECT_EQ(product_add_subsubdev_to_host(gw, &fourth), nullptr);
  EXPECT_TRUE(test_log().contains("The sub_sub device nodes have reached the maximum of 3."));
  EXPECT_EQ(product_get_subsubdev_form_host("aabbccddeeff", "c00000000003"), gw->sub_subdev_list[2]);
  EXPECT_EQ(product_get_subsubdev_form_host("aabbccddeeff", "c00000000004"), nullptr);
  gw->sub_subdev_list[1]->dev_socket.fd = 4;
  // The descriptor clear reaches children as well: the one child holding 4 is counted and reset to
  // -1.
  EXPECT_EQ(product_subdev_clear_fd(4), 1);
  EXPECT_EQ(gw->sub_subdev_list[1]->dev_socket.fd, -1);
}

TEST_F(DevlistTest, SubSubEventsKeepTheLatestTwenty) {
  kivo_subdev_list* gw = add("aabbccddeeff", DEV_TYPE_OPGATEWAY);
  kivo_subdev_list_t c = rec("c00000000001");
  kivo_subdev_list* child = product_add_subsubdev_to_host(gw, &c);
  ASSERT_NE(child, nullptr);
  // Passing the gateway itself as the child is refused with a return of -1.
  EXPECT_EQ(product_subsubdev_event_insert(gw, gw, "e", 0), -1);
  EXPECT_TRUE(test_log().contains("aabbccddeeff device isn't sub-sub device"));
  // Twenty-five inserts into a queue that keeps twenty drop the oldest five, leaving ev5 to ev24.
  for (int i = 0; i < 25; i++) {
    ASSERT_EQ(product_subsubdev_event_insert(gw, child, ("ev" + std::to_string(i)).c_str(), 0), 0);
  }
  auto events = product_subsubdev_events(child);
  ASSERT_EQ(events.size(), 20u);
  EXPECT_EQ(events.front(), "ev5");
  EXPECT_EQ(events.back(), "ev24");
  // With publication: the kept events go out on the child's store topic.
  (void)product_set_random_key();
  (void)take_bus_publications();
  // Because the capture was drained first, only this insert's publication is seen. The new event
  // pushes ev5 out, so the body runs from ev6 to pub while the count stays at 20.
  EXPECT_EQ(product_subsubdev_event_insert(gw, child, "pub", 1), 0);
  EXPECT_EQ(product_subsubdev_event_count(child), 20);
  auto pubs = take_bus_publications();
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_EQ(pubs[0].topic, "store4massage/event/c00000000001");
  EXPECT_EQ(pubs[0].retain, 1);
  EXPECT_NE(pubs[0].body.find(R"("plaintext":["ev6",)"), std::string::npos) << pubs[0].body;
  EXPECT_NE(pubs[0].body.find(R"("ev24","pub"]})"), std::string::npos) << pubs[0].body;
}

TEST_F(DevlistTest, RoomScanStopsAtFirstEmptyName) {
  {
    auto g = product_registry_lock();
    dev_roomlist_t* rooms = product_get_host_list()->roomlist;
    rooms[0] = {0, 0, "全屋"};
    rooms[1] = {1001, 3, ""};  // ends the list
    rooms[2] = {1002, 3, "kitchen"};
  }
  // The empty name at index 1 ends the scan, so kitchen is never reached and sId 3 gives the
  // all-ones not-found value. Index 0 still answers for sId 0.
  EXPECT_EQ(product_get_roomId_form_rooomlist(3), 0xFFFFFFFFu);
  EXPECT_EQ(product_get_roomId_form_rooomlist(0), 0u);
  EXPECT_EQ(roomId_to_sId(1002), 0xFFFFFFFFu);
  {
    auto g = product_registry_lock();
    dev_roomlist_t* rooms = product_get_host_list()->roomlist;
    rooms[1] = {1001, 3, "bedroom"};
  }
  // Once index 1 has a name, the scan reaches both rooms: sId 3 yields the first match, 1001, and
  // either room id maps back to 3.
  EXPECT_EQ(product_get_roomId_form_rooomlist(3), 1001u);
  EXPECT_EQ(roomId_to_sId(1001), 3u);
  EXPECT_EQ(roomId_to_sId(1002), 3u);
  EXPECT_EQ(roomId_to_sId(5), 0xFFFFFFFFu);
}
