// The receive operations of the AT link, driven frame by frame: what each
// frame does to the rings, the database and the publications.
#include "fastcon/fastcon_at.h"
#include "fastcon_fixture.h"

namespace {

// Each int is cut to one char, so zero bytes and values above 0x7F can sit inside the frame; the
// string's size still counts every byte.
std::string S(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// The size is cast to uint16_t, so a frame must stay below 65536 bytes to arrive whole.
void recv(const std::string& f) {
  fastcon_recv_data(reinterpret_cast<const uint8_t*>(f.data()), static_cast<uint16_t>(f.size()));
}

// An incoming status frame: byte 9 the high-address mark, 13 the address,
// 15 the report type, then the report.
std::string mdata(int addr, std::initializer_list<int> report) {
  // "AT+MDATA" plus seven zeros makes 15 bytes, so the report starts at byte 15; mdata(261, …)
  // sets byte 9 to 0xC1 and byte 13 to 261 & 0xFF = 5.
  std::string f = "AT+MDATA" + std::string(7, '\0');
  f[9] = static_cast<char>(addr > 255 ? 0xC1 : 0);
  f[13] = static_cast<char>(addr & 0xFF);
  for (int b : report) f += static_cast<char>(b);
  return f;
}

using FastconAt = FastconTest;

// For each row, the queued keyword meets one reply: an acknowledgement drops the head's
// repeat_times to 0 and clears the FT_MSG_SEND word, and anything else leaves both alone.
TEST_F(FastconAt, AcknowledgementsEndTheMatchingHead) {
  struct row_t {
    const char* queued;
    std::string frame;
    bool acked;
  };
  const row_t rows[] = {
      {AT_SETINFO, "AT+ACKSET", true},
      {AT_PAIRSTART, "AT+ACKSTART", true},
      {AT_PAIRSTOP, "AT+ACKSTOP", false},  // 10 bytes: not the 11 the reply has
      {AT_PAIRSTOP, "AT+ACKSTOP" + S({0}), true},
      {AT_MONITOR, "AT+ACKMON", true},
      {AT_BYPASS, "AT+ACKBYP", true},
      {AT_SETINFO, "AT+ACKMON", false},  // another keyword's reply
      {AT_SETINFO, "AT+ACKSETX", false},
  };
  for (const row_t& r : rows) {
    // The queues are cleared so that each row's message is the general ring's only head.
    fastcon_queues_clear();
    ASSERT_EQ(fastcon_queue_add(FA_RING_GENERAL, fastcon_msg_make(r.queued, 1), 1, "test"), 0);
    fastcon_timer_start(FT_MSG_SEND, 2);
    recv(r.frame);
    fastcon_msg_t head{};
    ASSERT_TRUE(fastcon_ring(FA_RING_GENERAL).head(&head));
    // The acknowledged message stays at the head with repeat_times 0, so head() still succeeds.
    EXPECT_EQ(head.repeat_times == 0, r.acked) << r.queued << " / " << r.frame;
    EXPECT_EQ(fastcon_timer_word(FT_MSG_SEND) == 0, r.acked) << "pacing cleared on an acknowledgement";
  }
}

TEST_F(FastconAt, StartupAndPairingReplies) {
  // ACKTYPE acknowledges the type head and queues AT_MONITOR behind it, which leaves two entries.
  ASSERT_EQ(at_type_msg_add_queue(), 0);
  recv("AT+ACKTYPE");
  std::vector<fastcon_msg_t> q = drain(FA_RING_GENERAL);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].repeat_times, 0);
  EXPECT_STREQ(q[1].atcmd, AT_MONITOR);

  // A PAIRSUCC of 11 bytes and one of 19 bytes are both accepted: each queues AT_PAIRSAVE and
  // publishes one pairing success.
  for (const std::string& f : {std::string("AT+PAIRSUCC"), "AT+PAIRSUCC" + std::string(8, '\x07')}) {
    clear_pubs();
    recv(f);
    q = drain(FA_RING_GENERAL);
    ASSERT_EQ(q.size(), 1u) << f.size();
    EXPECT_STREQ(q[0].atcmd, AT_PAIRSAVE);
    ASSERT_EQ(pubs_on("/fastcon/pair").size(), 1u);
    EXPECT_EQ(pubs_on("/fastcon/pair")[0].plaintext, R"({"opt":["pair"],"p":["success"]})");
  }
  recv("AT+PAIRSUCC" + std::string(4, '\x07'));  // 15 bytes: nothing
  EXPECT_TRUE(fastcon_ring(FA_RING_GENERAL).empty());

  // ACKSAVE acknowledges the save and queues AT_PAIRSTOP, then AT_MONITOR, in that order.
  ASSERT_EQ(at_pairsave_msg_add_queue(), 0);
  recv("AT+ACKSAVE");
  q = drain(FA_RING_GENERAL);
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].repeat_times, 0);
  EXPECT_STREQ(q[1].atcmd, AT_PAIRSTOP);
  EXPECT_STREQ(q[2].atcmd, AT_MONITOR);
}

TEST_F(FastconAt, CtrlAndIhgRepliesLeaveTheTimers) {
  ASSERT_EQ(fastcon_queue_add(FA_RING_GENERAL, fastcon_msg_make(AT_CTRL, 2), 1, "t"), 0);
  fastcon_timer_start(FT_MSG_SEND, 2);
  // Unlike the replies in the table, ACKCTRL clears repeat_times but leaves the FT_MSG_SEND word
  // running.
  recv("AT+ACKCTRL");
  fastcon_msg_t head{};
  ASSERT_TRUE(fastcon_ring(FA_RING_GENERAL).head(&head));
  EXPECT_EQ(head.repeat_times, 0);
  EXPECT_NE(fastcon_timer_word(FT_MSG_SEND), 0);

  fastcon_queues_clear();
  ASSERT_EQ(fastcon_queue_add(FA_RING_RETRY, fastcon_msg_make(AT_BYPASS, 1), 1, "t"), 0);
  ASSERT_EQ(fastcon_queue_add(FA_RING_GENERAL, fastcon_msg_make(AT_BYPASS, 1), 1, "t"), 0);
  // Both rings hold a BYPASS head, and only the retry ring's is acknowledged.
  recv("AT+ACKIHG");
  ASSERT_TRUE(fastcon_ring(FA_RING_RETRY).head(&head));
  EXPECT_EQ(head.repeat_times, 0) << "the retry ring's head comes before the general ring's";
  ASSERT_TRUE(fastcon_ring(FA_RING_GENERAL).head(&head));
  EXPECT_EQ(head.repeat_times, 1);
}

TEST_F(FastconAt, ModuleMacFromRspc) {
  // "AT+RSPC" and three zero bytes come first, and the next six bytes print as lowercase hex: F0
  // FA 5C 00 0A BC gives "f0fa5c000abc".
  recv("AT+RSPC" + S({0, 0, 0, 0xF0, 0xFA, 0x5C, 0x00, 0x0A, 0xBC}));
  EXPECT_EQ(fastcon_get_fastcon_mac(), "f0fa5c000abc");
  recv("AT+RSPC" + S({0, 0, 0, 0x11}));  // short: ignored, nothing read past it
  EXPECT_EQ(fastcon_get_fastcon_mac(), "f0fa5c000abc");
}

TEST_F(FastconAt, StatusReportsTable) {
  store(dev(5, "aabbccddee05", "70314", 0));
  store(dev(261, "aabbccddee06", "70314", 1));
  store(dev(7, "aabbccddee07", "80401", 1));
  struct row_t {
    const char* name;
    std::string frame;
    int online_addr;  // address whose ONLINE must be 1 afterwards
  };
  const row_t rows[] = {
      {"light, full report", mdata(5, {0x60, 0x80, 0, 0, 0, 0xFF, 0xFF}), 5},
      {"byte 9 0xC1 and byte 13 5: address 261", mdata(261, {0x60, 0x80, 0, 0, 0, 0xFF, 0xFF}), 261},
  };
  for (const row_t& r : rows) {
    recv(r.frame);
    std::vector<host_fastcon_devcie_info_t> out = fastcon_db_device_by_addr(r.online_addr);
    ASSERT_EQ(out.size(), 1u) << r.name;
    EXPECT_EQ(out[0].online, 1) << r.name;
  }
  // The first report of an offline device republishes the device list.
  ASSERT_EQ(pubs_on("/online").size(), 1u);
  // The online-change flag is back to 0 once the republish has happened.
  EXPECT_EQ(fastcon_state().device_online_change.load(), 0);

  // Too short for the model (80401 copies 5 bytes: 20 needed), or below 16:
  // ignored with a warning; nothing read beyond the frame.
  ASSERT_EQ(fastcon_db_set_online(7, 0), 1);
  // 15 header bytes plus 3 is 18, short of the 20 that model 80401 needs; the next frame is 14
  // bytes, below 16.
  recv(mdata(7, {0x60, 0x01, 0x02}));
  recv(std::string("AT+MDATA") + S({0, 0, 0, 0, 0, 7}));
  EXPECT_EQ(fastcon_db_device_by_addr(7)[0].online, 0);
  // 15 plus 5 makes exactly 20 bytes, which is enough to mark device 7 online.
  recv(mdata(7, {0x60, 0x01, 0x02, 0x03, 0x04}));
  EXPECT_EQ(fastcon_db_device_by_addr(7)[0].online, 1);
}

TEST_F(FastconAt, AnsweringDeviceLeavesThePlans) {
  store(dev(5, "aabbccddee05", "70314", 1));
  store(dev(6, "aabbccddee06", "70314", 1));
  // The whole-device query enables a plan for each stored device; a report then disables only its
  // sender's plan.
  fastcon_whole_device_query(1);
  ASSERT_TRUE(fastcon_plan_enabled(5, nullptr));
  recv(mdata(5, {0x60, 0x80, 0, 0, 0, 0xFF, 0xFF}));
  EXPECT_FALSE(fastcon_plan_enabled(5, nullptr));
  EXPECT_TRUE(fastcon_plan_enabled(6, nullptr));
}

TEST_F(FastconAt, StrayDevicesAreToldToReset) {
  host_delete_info_t cube{20, "aabbccddee20", "80205"};
  host_delete_info_t sw{21, "aabbccddee21", "80601"};
  host_delete_info_t light{22, "aabbccddee22", "70314"};
  for (const host_delete_info_t& d : {cube, sw, light})
    ASSERT_EQ(fastcon_delete_sql_table_insert(kivo_path(KIVO_PATH_FASTCON_DELETE_DB), FA_DELETE_TABLE, d), 1);
  // The reset count depends on the stray device's model, and each reset is queued as two copies.
  recv(mdata(20, {0x50, 1, 2, 3, 4, 5}));
  EXPECT_EQ(drain(FA_RING_GENERAL).size(), 6u) << "three panel resets of two copies";
  recv(mdata(21, {0x50, 1, 2, 3, 4, 5}));
  EXPECT_EQ(drain(FA_RING_RETRY).size(), 12u) << "three times two scene-switch resets of two copies";
  recv(mdata(22, {0x60, 1, 2, 3, 4, 5, 6}));
  std::vector<fastcon_msg_t> q = drain(FA_RING_RETRY);
  ASSERT_EQ(q.size(), 10u) << "five control resets of two copies";
  // The stray address 22 sits in the third byte of the first control reset.
  EXPECT_EQ(bytes(q[0].atdata, q[0].atlen), S({0x04, 0x02, 22, 0x90}));
  // While the app adds devices, or for an address nobody knows: nothing.
  fastcon_state().sapp_new_device_add.store(1);
  recv(mdata(22, {0x60, 1, 2, 3, 4, 5, 6}));
  // The flag is cleared again, so the unknown address 23 is tested with adding switched off.
  fastcon_state().sapp_new_device_add.store(0);
  recv(mdata(23, {0x60, 1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(fastcon_ring(FA_RING_RETRY).empty());
  EXPECT_TRUE(pubs().empty());
}

TEST_F(FastconAt, SceneRepliesConfirmTheHead) {
  store(dev(5, "aabbccddee05", "70314"));
  store(dev(8, "aabbccddee08", "80601"));
  ASSERT_EQ(at_scene_msg_add_queue(300, 5, nullptr, 0, "req-1"), 0);
  ASSERT_EQ(at_scene_msg_bind_queue(300, 1, 8, "req-2"), 0);
  // Report type 0x02 from device 5 confirms the scene head and publishes its reqId with r 200 and
  // the device's MAC as sub.
  recv(mdata(5, {0x02, 0}));
  fastcon_msg_t head{};
  ASSERT_TRUE(fastcon_ring(FA_RING_SCENE).head(&head));
  EXPECT_EQ(head.repeat_times, 0);
  EXPECT_EQ(head.scene_set_flag, 1);
  ASSERT_EQ(pubs_on("scene/resp").size(), 1u);
  EXPECT_EQ(pubs_on("scene/resp")[0].plaintext, R"({"reqId":"req-1","r":200})");
  EXPECT_EQ(pubs_on("scene/resp")[0].sub, "aabbccddee05");
  // Report type 0x30 from the bound switch, address 8, answers the bind request "req-2".
  recv(mdata(8, {0x30, 0x22}));
  ASSERT_EQ(pubs_on("scene/bind/resp").size(), 1u);
  EXPECT_EQ(pubs_on("scene/bind/resp")[0].plaintext, R"({"reqId":"req-2","r":200})");
  // A reply matching no head is dropped.
  clear_pubs();
  recv(mdata(5, {0x02, 0}));
  EXPECT_TRUE(pubs_on("scene/resp").empty());
}

TEST_F(FastconAt, PanelSceneReports) {
  std::vector<uint32_t> defaults;
  fastcon_hooks_set({[&](uint32_t id) { defaults.push_back(id); }, nullptr});
  // A scene frame is "AT+SCENE" followed by four bytes: kind, then three id bytes.
  auto scene = [](int kind, int a, int b, int c) { return "AT+SCENE" + S({kind, a, b, c}); };

  recv(scene(2, 0, 9, 1));  // ignored
  EXPECT_TRUE(defaults.empty());
  recv(scene(2, 3, 7, 20));
  // The id packs the three bytes as 3<<16 | 7<<8 | 20 = 0x030714 = 198420, which is the
  // linksceneid published.
  EXPECT_EQ(defaults, std::vector<uint32_t>{0x030714});
  EXPECT_EQ(pubs_on("/linkpad2/scenebroadcast").size(), 1u);
  ASSERT_EQ(pubs_on("/linkpad/scenebroadcast").size(), 1u);
  EXPECT_EQ(pubs_on("/linkpad/scenebroadcast")[0].plaintext, R"({"linksceneid":198420})");
  recv(scene(2, 3, 7, 20));  // same id within the second: no second panel-2 event
  EXPECT_EQ(pubs_on("/linkpad2/scenebroadcast").size(), 1u);
  EXPECT_EQ(pubs_on("/linkpad/scenebroadcast").size(), 2u);

  // With the first two id bytes zero, the third byte is stored as the default scene id and nothing
  // is published.
  recv(scene(2, 0, 0, 5));  // a default scene key: remembered, not published
  EXPECT_EQ(fastcon_state().default_scene_id.load(), 5u);
  EXPECT_EQ(pubs_on("/linkpad/scenebroadcast").size(), 2u);

  // The host's own broadcast coming back within a second is not republished;
  // a second later it is.
  clear_pubs();
  // The host sends id 0x000528 itself; after five ticks its echo is not republished, and after six
  // more ticks, with the panel-2 status cleared, it is.
  ASSERT_EQ(at_scene_ctrl_msg_add_queue(0x000500 + 40), 0);
  for (int i = 0; i < 5; ++i) fastcon_sent_scene_tick();
  recv(scene(2, 0, 5, 40));
  EXPECT_TRUE(pubs_on("/linkpad/scenebroadcast").empty());
  for (int i = 0; i < 6; ++i) fastcon_sent_scene_tick();
  fastcon_state().scene_linkpad2_status.store(0);
  recv(scene(2, 0, 5, 40));
  EXPECT_EQ(pubs_on("/linkpad/scenebroadcast").size(), 1u);

  // Factory test keys.
  fastcon_queues_clear();
  // Id bytes 0, 1, 2 queue one general-ring message carrying the bytes 04 0B 00 00 02.
  recv(scene(2, 0, 1, 2));
  std::vector<fastcon_msg_t> q = drain(FA_RING_GENERAL);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(bytes(q[0].atdata, q[0].atlen), S({0x04, 0x0B, 0, 0, 2}));
}

TEST_F(FastconAt, UnknownFramesAreLoggedOnly) {
  recv("AT+WHATEVER");
  // ACKTYPE with two extra bytes no longer matches its reply length, so it falls through to the
  // log like an unknown keyword.
  recv("AT+ACKTYPEXX");  // wrong length
  EXPECT_TRUE(fastcon_ring(FA_RING_GENERAL).empty());
  EXPECT_TRUE(test_log().contains("[FASTCON][fastcon_recv_data]other cmd:"));
}

}  // namespace
