// The fastcon bus events: every handler family as a table of topic and event
// against the commands queued, the publications and the database changes;
// malformed events; the bounds of multi-part events; the scene locks.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fastcon/fastcon_bus.h"
#include "fastcon/fastcon_service.h"
#include "fastcon/kivo_fastcon.h"
#include "fastcon_bus_fixture.h"
#include "mqtt/kivo_mqtt_cloud.h"
#include "mqtt/local_mqtt_event.h"
#include "support/bus_capture.h"

namespace {

using FastconBus = FastconBusTest;

// Checks the topic table both ways. The subscribed filters and the handler rows must name the same
// set, with no filter subscribed twice. Dispatch then matches by prefix, and a topic that no row
// matches is logged.
TEST_F(FastconBus, TopicTableIsPrefixMatchedInOrder) {
  // Every row's filter is subscribed, once, and every subscribed filter has a row.
  size_t n = 0;
  // n receives the row count, and the map is read only up to that count.
  const fastcon_event_handle_map_t* map = fastcon_event_handle_map(&n);
  const std::vector<const char*> topics = fastcon_sub_topics();
  std::set<std::string> subscribed;
  // set::insert returns false in .second for a filter already seen, so a duplicate subscription
  // fails with its name.
  for (const char* t : topics) EXPECT_TRUE(subscribed.insert(t).second) << t << " subscribed twice";
  std::set<std::string> rows;
  for (size_t i = 0; i < n; ++i) rows.insert(map[i].topic);
  // Comparing the two sets catches a subscribed filter with no handler row, and a row whose filter
  // is never subscribed.
  EXPECT_EQ(subscribed, rows);

  // "/jsonRequest" with or without a following "/"; "deletedev8app/" with any rest.
  light(5);
  // The bare topic and one with a further path both reach the control handler, and each must queue
  // the same two messages.
  for (const char* topic : {"/jsonRequest", "/jsonRequest/a1b2/aabbccddee05"}) {
    // Clearing per topic keeps the count below to this pass only.
    fastcon_queues_clear();
    fastcon_event_process(topic, request("aabbccddee05", R"({"t":"cmd","sub":"aabbccddee05","opt":["Pow"],"p":[1]})").c_str());
    EXPECT_EQ(fastcon_ring(FA_RING_GENERAL).count(), 2) << topic;
  }
  // A "deletedev8app/" topic matches with any suffix, and the device row for the MAC leaves the
  // database.
  fastcon_event_process("deletedev8app/home", bus(R"({"mac":"aabbccddee05"})").c_str());
  EXPECT_TRUE(fastcon_db_device_by_mac("aabbccddee05").empty());
  // A topic that no row matches is only logged.
  fastcon_event_process("no/such/topic", bus(R"({"x":1})").c_str());
  EXPECT_TRUE(test_log().contains("[FASTCON]fastcon topic can't paired"));
}

// Each row's event goes through "/jsonRequest", and the named ring is drained. The test counts its
// messages and, when a payload is given, compares the first message's bytes.
TEST_F(FastconBus, DeviceControl) {
  light(5);
  sw(6);
  struct row_t {
    const char* name;
    std::string event;
    fastcon_ring_id_t ring;
    size_t queued;
    std::string payload;  // the first message's payload, when checked
  };
  // Rows cover several ways of addressing a device: the body's "sub", the envelope's "tcid" alone,
  // and a switch channel by its longer id. They also cover the "jsonCmd" type and a colour
  // gradient that goes to the scene ring. The refusals are an "r" value, an unknown MAC, text that
  // is not JSON, a pack under another key, and a non-string "sub".
  const row_t rows[] = {
      {"light on", request("aabbccddee05", R"({"t":"cmd","sub":"aabbccddee05","opt":["Pow"],"p":[1]})"),
       FA_RING_GENERAL, 2, S({0x01, kTag, 0, 5, 0, 1, 0x80})},
      {"jsonCmd is a command", request("aabbccddee05", R"({"t":"jsonCmd","mac":"aabbccddee05","opt":["Lum"],"p":[50]})"),
       FA_RING_GENERAL, 2, S({0x01, kTag, 0, 5, 0, 1, 63})},
      {"switch gang 2", request("aabbccddee06", R"({"t":"cmd","sub":"aabbccddee0601","opt":["Sw2"],"p":[1]})"),
       FA_RING_GENERAL, 2, S({0x01, kTag, 0, 6, 0, 2, 2, 1})},
      {"addressed by the envelope alone", request("aabbccddee05", R"({"t":"cmd","opt":["Pow"],"p":[1]})"),
       FA_RING_GENERAL, 2, S({0x01, kTag, 0, 5, 0, 1, 0x80})},
      {"a switch channel by the envelope alone", request("aabbccddee0601", R"({"t":"cmd","opt":["Sw2"],"p":[1]})"),
       FA_RING_GENERAL, 2, S({0x01, kTag, 0, 6, 0, 2, 2, 1})},
      {"colour gradient, then the converted command", request("aabbccddee05",
       R"({"t":"cmd","sub":"aabbccddee05","opt":["ColorGradient","Speed"],"p":[3,5]})"), FA_RING_SCENE, 1, ""},
      {"a response is ignored", request("aabbccddee05", R"({"t":"cmd","sub":"aabbccddee05","opt":["Pow"],"p":[1]})", 200),
       FA_RING_GENERAL, 0, ""},
      {"unknown device", request("ffffffffffff", R"({"t":"cmd","sub":"ffffffffffff","opt":["Pow"],"p":[1]})"),
       FA_RING_GENERAL, 0, ""},
      {"not JSON", "{nope", FA_RING_GENERAL, 0, ""},
      {"pack under another key", request("aabbccddee05", R"({"t":"cmd","sub":"aabbccddee05"})", -1, "AnotherKey123456"),
       FA_RING_GENERAL, 0, ""},
      {"MAC of the wrong type", request("aabbccddee05", R"({"t":"cmd","sub":5,"opt":["Pow"],"p":[1]})"), FA_RING_GENERAL,
       0, ""},
  };
  for (const row_t& r : rows) {
    // Clearing before each row keeps earlier rows' messages out of the count.
    fastcon_queues_clear();
    fastcon_event_process("/jsonRequest", r.event.c_str());
    // drain empties the named ring into a vector, so each row sees only what its own event queued.
    std::vector<fastcon_msg_t> q = drain(r.ring);
    // ASSERT stops the row before q[0] is read when the count differs.
    ASSERT_EQ(q.size(), r.queued) << r.name;
    if (!r.payload.empty()) {
      EXPECT_EQ(bytes(q[0].atdata, q[0].atlen), r.payload) << r.name;
    }
  }
  // After a control the light is queried again 6 s later.
  EXPECT_TRUE(fastcon_timer_expired(FT_CTRL_QUERY));
}

// Feeds converted-command JSON straight to fastcon_cmd_to_at and counts what lands on all rings. A
// refusal therefore shows as zero wherever the command would have gone.
TEST_F(FastconBus, CommandBytesAreChecked) {
  light(5);
  // The stored record of address 5 is the target of every row.
  const host_fastcon_devcie_info_t rec = fastcon_db_device_by_addr(5)[0];
  struct row_t {
    const char* conv;
    size_t queued;
  };
  // Only "0280" among the "bin" rows queues. Scene ids 255 and 70000 are refused. A numeric
  // "roomid", with or without "keyid", queues one message, and so does a delete type; a string
  // "roomid" queues nothing.
  const row_t rows[] = {
      {R"({"bin":"0280","atcmd":"AT+CTRL"})", 2},
      {R"({"bin":"0080","atcmd":"AT+CTRL"})", 0},   // count 0
      {R"({"bin":"0180","atcmd":"AT+CTRL"})", 0},   // count 1: no command byte
      {R"({"bin":"0580","atcmd":"AT+CTRL"})", 0},   // count past the bytes
      {R"({"bin":"02zz","atcmd":"AT+CTRL"})", 0},   // not hex
      {R"({"bin":"028","atcmd":"AT+CTRL"})", 0},    // odd length
      {R"({"bin":5,"atcmd":"AT+CTRL"})", 0},
      {R"({"bin":"0280","atcmd":"AT+SCENE","fasceneid":255,"reqId":"r"})", 0},
      {R"({"bin":"0280","atcmd":"AT+SCENE","fasceneid":70000,"reqId":"r"})", 0},
      {R"({"roomid":3,"keyid":1})", 1},
      {R"({"roomid":3})", 1},
      {R"({"roomid":"3"})", 0},
      {R"({"type":"delete","fasceneid":9})", 1},
  };
  for (const row_t& r : rows) {
    fastcon_queues_clear();
    kivo_cjson_ptr conv(cJSON_Parse(r.conv));
    (void)fastcon_cmd_to_at(conv.get(), rec);
    size_t n = 0;
    // Sums every ring from 0 to FA_RING_COUNT - 1, so the check does not depend on which ring a
    // row's command uses.
    for (int i = 0; i < FA_RING_COUNT; ++i) n += fastcon_ring(static_cast<fastcon_ring_id_t>(i)).count();
    EXPECT_EQ(n, r.queued) << r.conv;
  }
}

// A "matching" key starts pairing, and a "success" status on "/host" stops it. Other values and
// shapes are logged, and "reset" removes the device database file.
TEST_F(FastconBus, PairingKeysAndStatus) {
  // Starting to pair both queues AT_PAIRSTART and publishes one "fail" pair result on
  // "/fastcon/pair".
  fastcon_event_process("/key", bus(R"({"plaintext":{"cols":["key"],"dat":["matching"]}})").c_str());
  std::vector<fastcon_msg_t> q = drain(FA_RING_GENERAL);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_STREQ(q[0].atcmd, AT_PAIRSTART);
  ASSERT_EQ(pubs_on("/fastcon/pair").size(), 1u);
  EXPECT_EQ(pubs_on("/fastcon/pair")[0].plaintext, R"({"opt":["pair"],"p":["fail"]})");

  // Only the first of these three events acts. "later" is logged as not a success value, and the
  // column "other" as not a status event.
  fastcon_event_process("/host", bus(R"({"plaintext":{"cols":["matching"],"dat":["success"]}})").c_str());
  fastcon_event_process("/host", bus(R"({"plaintext":{"cols":["matching"],"dat":["later"]}})").c_str());
  fastcon_event_process("/host", bus(R"({"plaintext":{"cols":["other"],"dat":["success"]}})").c_str());
  // A "/key" event with no "dat" is logged as a cols or dat error and queues nothing. That leaves
  // the stop as the one message below.
  fastcon_event_process("/key", bus(R"({"plaintext":{"cols":["key"]}})").c_str());
  q = drain(FA_RING_GENERAL);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_STREQ(q[0].atcmd, AT_PAIRSTOP);
  EXPECT_TRUE(test_log().contains("not a success status value"));
  EXPECT_TRUE(test_log().contains("not a status event"));
  EXPECT_TRUE(test_log().contains("get cols or dat error!"));

  light(5);
  // A device is stored first so that a file exists for "reset" to remove.
  fastcon_event_process("/key", bus(R"({"plaintext":{"cols":["key"],"dat":["reset"]}})").c_str());
  EXPECT_FALSE(file_exists(kivo_path(KIVO_PATH_FASTCON_DB)));
}

// Removal by bus event records a deleted row and queues ten retry messages. Removal again through
// the app entry point keeps one deleted row. Check events enable the poll plan of address 6 with a
// repeat count of 10 by MAC, or 1 with "sub" "0" once the device is offline.
TEST_F(FastconBus, DeviceRemovalAndChecks) {
  light(5);
  sw(6);
  fastcon_event_process("deletedev8app/x", bus(R"({"mac":"aabbccddee05"})").c_str());
  EXPECT_TRUE(fastcon_db_device_by_addr(5).empty());
  std::vector<host_delete_info_t> del;
  // The deleted-devices table holds one row for address 5 with its MAC.
  ASSERT_EQ(fastcon_delete_sql_table_select(kivo_path(KIVO_PATH_FASTCON_DELETE_DB), FA_DELETE_TABLE, "DELETEADDR", 5, &del), 1);
  EXPECT_STREQ(del[0].mac, "aabbccddee05");
  EXPECT_EQ(drain(FA_RING_RETRY).size(), 10u) << "five control resets of two copies";
  // Removed again from the app: the older deleted row is replaced.
  light(5);
  // A second removal of the same MAC through the app entry point returns 0, and the table still
  // holds one row.
  EXPECT_EQ(fastcon_device_applet_delete_handle("aabbccddee05"), 0);
  EXPECT_EQ(fastcon_delete_sql_table_select(kivo_path(KIVO_PATH_FASTCON_DELETE_DB), FA_DELETE_TABLE, nullptr, 0, &del), 1);

  // A check addressed by MAC enables the poll plan of address 6 with a repeat count of 10.
  fastcon_event_process("fastcon/check", bus(R"({"sub":"aabbccddee06"})").c_str());
  uint16_t repeat = 0;
  EXPECT_TRUE(fastcon_plan_enabled(6, &repeat));
  EXPECT_EQ(repeat, 10);
  // Address 6 is set offline and the poll state reset, so the next check starts fresh.
  ASSERT_EQ(fastcon_db_set_online(6, 0), 1);
  fastcon_poll_reset();
  // With "sub" "0" and the device offline, the plan of address 6 is enabled again, now with a
  // repeat count of 1.
  fastcon_event_process("fastcon/check", bus(R"({"sub":"0"})").c_str());
  EXPECT_TRUE(fastcon_plan_enabled(6, &repeat));
  EXPECT_EQ(repeat, 1);
}

// Runs a scene through its life on the bus: defined, removed from one member, a panel key bound
// and unbound, the bound scene removed, and then run.
TEST_F(FastconBus, ScenesDefinedBoundRunAndRemoved) {
  light(5);
  panel(8, "70718");
  // scene/set runs the delete step first, then the set step.
  fastcon_event_process("scene/set/home",
                        bus(R"({"subSceneID":300,"reqId":"q1","cmd":"{\"sub\":\"aabbccddee05\",\"opt\":[\"Pow\"],\"p\":[1]}"})").c_str());
  // One scene message for the light, sent three times and carrying request id "q1" for its reply.
  std::vector<fastcon_msg_t> q = drain(FA_RING_SCENE);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].repeat_times, 3);
  EXPECT_STREQ(q[0].scene_reqId, "q1");
  EXPECT_EQ(bytes(q[0].atdata, q[0].atlen), S({0x07, kTag, 0, 0, 1, 0x2C, 0, 5, 0, 1, 0x80}));
  // The deletion names the light and a MAC missing from the sub-device list. Only the light gets a
  // removal, and the other MAC is logged.
  fastcon_event_process("scene/set/home", bus(R"({"type":"delete","subSceneID":300,"subMac":["aabbccddee05","ffffffffffff"]})").c_str());
  q = drain(FA_RING_SCENE);
  ASSERT_EQ(q.size(), 1u) << "removal sent at once to a light";
  EXPECT_EQ(q[0].atdata[0], 0x08);
  EXPECT_TRUE(test_log().contains("sublist do not have this mac!"));

  // Binding a panel key stores the key and queues the bind.
  fastcon_event_process("scene/bind/home",
                        bus(R"({"subSceneID":300,"subMac":"aabbccddee08","keyid":2,"type":"bind","reqId":"q2"})").c_str());
  // Binding uses its own ring, and the message is flagged scene_bind.
  q = drain(FA_RING_SCENE_BIND);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].scene_bind, 1);
  EXPECT_EQ(bytes(q[0].atdata, q[0].atlen), S({0x09, kTag, 0, 0, 1, 0x2C, 0, 8, 1, 0}));
  std::vector<host_fastcon_scene_devcie_info_t> rows;
  // The scene table gets one row for the panel key, holding the whole id 300.
  ASSERT_EQ(fastcon_scene_sql_table_select(kivo_path(KIVO_PATH_FASTCON_SCENE_DB), FA_SCENE_TABLE, "ADDRKEYNUM", 81, &rows), 1);
  EXPECT_EQ(rows[0].sceneid, 300u);
  // Unbinding on this panel binds the key to the free scene 100.
  fastcon_event_process("scene/unbind/home",
                        bus(R"({"subSceneID":300,"subMac":"aabbccddee08","keyid":2,"type":"unbind","reqId":"q3"})").c_str());
  q = drain(FA_RING_SCENE_BIND);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].atdata[0], 0x09);
  // The sixth byte now holds the free scene 100 rather than the unbound 300.
  EXPECT_EQ(q[0].atdata[5], 100);
  // Keys outside 1..10 and missing members: nothing.
  fastcon_event_process("scene/bind/home",
                        bus(R"({"subSceneID":300,"subMac":"aabbccddee08","keyid":0,"type":"bind","reqId":"q"})").c_str());
  // Without "keyid" and "reqId" the bind is refused, as is key 0 above.
  fastcon_event_process("scene/bind/home", bus(R"({"subSceneID":300,"subMac":"aabbccddee08","type":"bind"})").c_str());
  // Both refused binds left the bind ring empty.
  EXPECT_TRUE(fastcon_ring(FA_RING_SCENE_BIND).empty());

  // Removal of a bound scene: the panel key is freed, then three removals for all.
  fastcon_event_process("scene/deleteb/home",
                        bus(R"({"subSceneID":300,"mac":"aabbccddee08","type":"deleteb","reqId":"q4"})").c_str());
  // One bind-ring message frees the panel key before the three removals go on the scene ring.
  EXPECT_EQ(drain(FA_RING_SCENE_BIND).size(), 1u);
  q = drain(FA_RING_SCENE);
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].addr, 0);

  // Runs: 1..65535 only.
  for (const char* id : {"0", "70000"}) {
    // Ids 0 and 70000 fall outside 1..65535, so neither queues anything.
    fastcon_event_process("scene/broadcast", bus(std::string(R"({"subSceneID":)") + id + "}").c_str());
    EXPECT_TRUE(fastcon_ring(FA_RING_GENERAL).empty()) << id;
  }
  fastcon_event_process("scene/broadcast", bus(R"({"subSceneID":300})").c_str());
  // A valid run queues three messages and publishes the scene id once on
  // "/linkpad2/scenebroadcast".
  EXPECT_EQ(drain(FA_RING_GENERAL).size(), 3u);
  ASSERT_EQ(pubs_on("/linkpad2/scenebroadcast").size(), 1u);
  EXPECT_EQ(pubs_on("/linkpad2/scenebroadcast")[0].plaintext, R"({"linksceneid":300})");
}

// Lock one is set by "scenelock" on "/parameter", and lock two by "scenelock2" on "/scene/lock2".
// fastcon_scene_lock_send publishes the release of lock one only once, and not while lock two is
// passed as held.
TEST_F(FastconBus, SceneLocks) {
  // Builds the "/parameter" event for lock one with v spliced into the "dat" array.
  auto lock1 = [&](int v) {
    fastcon_event_process("/parameter",
                          bus(std::string(R"({"plaintext":{"cols":["scenelock"],"dat":[)") + std::to_string(v) + "]}}").c_str());
  };
  lock1(1);
  EXPECT_EQ(fastcon_state().scene_lock_one.load(), 1);
  // The retry ring draining releases the lock once.
  fastcon_scene_lock_send(0, 0);
  // The second call finds lock one already released and publishes nothing, so the count stays at
  // one.
  fastcon_scene_lock_send(0, 0);
  ASSERT_EQ(pubs_on("/parameter").size(), 1u);
  EXPECT_EQ(pubs_on("/parameter")[0].plaintext, R"({"cols":["scenelock"],"dat":[0]})");
  lock1(1);
  // Lock two is set while lock one is held again.
  fastcon_event_process("/scene/lock2", bus(R"({"plaintext":{"cols":["scenelock2"],"dat":[1]}})").c_str());
  EXPECT_EQ(fastcon_state().scene_lock_two.load(), 1);
  // With lock two passed as held, no release is published and the lock is logged.
  fastcon_scene_lock_send(0, fastcon_state().scene_lock_two.load());
  EXPECT_EQ(pubs_on("/parameter").size(), 1u) << "the second lock still holds";
  EXPECT_TRUE(test_log().contains("[FASTCON]SCENE_LOCK is lock!"));
}

// fastcon_event_parts splits an event into its top-level brace-delimited parts and skips text
// around them. It accepts at most 256 parts, each under 16384 bytes, and the receiver refuses an
// over-long event outright.
TEST_F(FastconBus, MultiPartBounds) {
  // One envelope glued to itself forms the two-part row.
  const std::string env = bus(R"({"subSceneID":1})");
  struct row_t {
    const char* name;
    std::string event;
    bool ok;
    size_t parts;
  };
  // "{" plus 16381 letters plus "}" is 16383 bytes and is kept. One more letter makes 16384, and
  // the whole event fails with no parts.
  const row_t rows[] = {
      {"one", env, true, 1},
      {"two glued", env + env, true, 2},
      {"garbage around", "xx" + env + "yy{unfinished", true, 1},
      {"256 parts", [] { std::string s; for (int i = 0; i < 256; ++i) s += "{}"; return s; }(), true, 256},
      {"257 parts", [] { std::string s; for (int i = 0; i < 257; ++i) s += "{}"; return s; }(), false, 0},
      {"part of 16383 bytes", "{" + std::string(16381, 'a') + "}", true, 1},
      {"part of 16384 bytes", "{" + std::string(16382, 'a') + "}", false, 0},
      {"event of 102400 bytes", std::string(102399, ' ') + "{}", false, 0},
  };
  for (const row_t& r : rows) {
    std::vector<std::string> parts;
    // Every failing row expects an empty parts vector alongside false.
    EXPECT_EQ(fastcon_event_parts(r.event.c_str(), &parts), r.ok) << r.name;
    EXPECT_EQ(parts.size(), r.parts) << r.name;
  }
  // An over-long event is refused at the door.
  fastcon_env_receiver("scene/broadcast", (std::string(102400, ' ') + env).c_str());
  EXPECT_TRUE(test_log().contains("too long, dropped"));
}

// Setting a device's room queues three retry messages. It refuses a suffixed model id and an
// unknown MAC. Room-wide control queues one scene message per call, and type 9 is refused.
TEST_F(FastconBus, RoomEntryPoints) {
  light(5);
  light(7, 3);
  // Moving address 5 to room 4 returns 0 and leaves three messages on the retry ring.
  EXPECT_EQ(fastcon_room_set_handle("aabbccddee05", "70314", 4), 0);
  std::vector<fastcon_msg_t> q = drain(FA_RING_RETRY);
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(bytes(q[0].atdata, q[0].atlen), S({0x05, kTag, 0, 5, 4}));
  // "70314_01" is refused with -1 although "70314" is stored, and so is a MAC with no row.
  EXPECT_EQ(fastcon_room_set_handle("aabbccddee05", "70314_01", 4), -1);
  EXPECT_EQ(fastcon_room_set_handle("ffffffffffff", "70314", 4), -1);

  // Room 3 with type 8 queues one scene message.
  EXPECT_EQ(fastcon_device_all_ctrl(3, 1, 8, 0, 0, 0), 0);
  q = drain(FA_RING_SCENE);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(bytes(q[0].atdata, q[0].atlen), S({0x03, kTag, 3, 0xA8, 0x2A, 1, 0x80}));
  EXPECT_EQ(fastcon_device_all_ctrl(3, 3, 8, 0, 4000, 0), 0);
  q = drain(FA_RING_SCENE);
  // Worked: 255 * 1300 = 331500, and integer division by 2300 gives 144. The last two bytes are
  // then 111 and 144.
  const uint8_t b = static_cast<uint8_t>(255 * 1300 / 2300);
  EXPECT_EQ(bytes(q[0].atdata, q[0].atlen), S({0x03, kTag, 3, 0xA8, 0x2A, 6, 0x80, 0, 0, 0, 255 - b, b}));
  // Type 9 returns -1 and logs the type it got.
  EXPECT_EQ(fastcon_device_all_ctrl(3, 2, 9, 0, 0, 0), -1);
  EXPECT_TRUE(test_log().contains("fastcon_device_all_ctrl DevType is error: 9"));
}

// A pair result and a device status reach the local bus, and the status also updates the product's
// sub-device snapshot.
TEST_F(FastconBus, PublicationsReachTheLocalBus) {
  (void)take_bus_publications();
  // Registers the MAC with its model and address 5 so the status below can be published for it.
  reg("aabbccddee05", DEV_TYPE_FASTCON, "70314", 5);
  fastcon_pair_send(1);
  const host_fastcon_devcie_info_t rec = dev(5, "aabbccddee05", "70314");
  // A status frame for address 5. The publication below expects it to read as Pow 1 and Lum 100.
  const std::string frame = "AT+MDATA" + S({5, 0, 0x60, 0x80, 0, 0, 0, 0xFF, 0xFF});
  ASSERT_EQ(fastcon_host_status_event_send(rec, reinterpret_cast<const uint8_t*>(frame.data()),
                                           static_cast<int>(frame.size()), 0),
            0);
  const std::vector<bus_publication_t> got = take_bus_publications();
  // The pair success goes out once, with MAC "f0f0f0f0f0f0" and an empty sub and mid.
  EXPECT_EQ(count_bus_publications(got, "/fastcon/pair",
                                   R"({"mac":"f0f0f0f0f0f0","sub":"","mid":"","plaintext":{"opt":["pair"],"p":["success"]}})"),
            1);
  // The status opens by the bus rules (cid the home MAC, "i" 0: the home key).
  const std::string topic = std::string("/jsonStatus/") + kHome + "/aabbccddee05";
  EXPECT_EQ(count_bus_publications(
                got, topic, R"({"t":"dat","cols":["Pow","Lum"],"dat":[1,100],"mid":"70314","mac":"aabbccddee05","r":200})"),
            1);
  // The product's snapshot for the MAC now holds a "dat" status.
  std::optional<kivo_subdev_snapshot_t> snap = product_subdev_snapshot("aabbccddee05");
  ASSERT_TRUE(snap.has_value());
  EXPECT_NE(snap->data.find(R"("t":"dat")"), std::string::npos) << snap->data;
}

// Assumed per-gang statuses go out in the same home-key envelope as polled ones.
TEST_F(FastconBus, AssumedGangStatusesAreEnveloped) {
  (void)take_bus_publications();
  // A ready status for gang 1 of a two-gang switch, pushed to the status list as it is.
  const std::string text =
      R"({"t":"dat","cols":["Sw1"],"dat":[1],"mid":"70721","mac":"aabbccddee0600","cid":"aabbccddee0600","num":2,"currentIndex":1,"r":200})";
  fastcon_status_list_push(text);
  // One publish call sends one queued entry and reports true.
  ASSERT_TRUE(fastcon_status_list_publish_one());
  const std::vector<bus_publication_t> got = take_bus_publications();
  ASSERT_EQ(got.size(), 1u);
  // The topic comes from the home id and the entry's MAC, and the body is the text unchanged.
  EXPECT_EQ(got[0].topic, std::string("/jsonStatus/") + kHome + "/aabbccddee0600");
  EXPECT_EQ(got[0].body, text);
}

// What the service publishes as it goes to the broker, through the host's
// status relay: the statuses reach the cloud under the home key, a switch's
// one per channel.
TEST_F(FastconBus, DeviceStatusesReachTheCloudThroughTheRelay) {
  // Stopping the cloud client first leaves the queue dump holding only what this test sends.
  kivo_mqtt_cloud_stop_for_test();
  (void)local_mqtt_pub_take_all_for_test();
  // Each channel of the switch is registered under its own suffixed id, and both share address 6.
  reg("aabbccddee05", DEV_TYPE_FASTCON, "70314", 5);
  reg("aabbccddee0600", DEV_TYPE_FASTCON, "70721", 6);
  reg("aabbccddee0601", DEV_TYPE_FASTCON, "70721", 6);
  // A light frame and a two-gang frame. The statuses below expect Lum 49 for the light and Sw1 0,
  // Sw2 1 for each channel.
  const std::string light = "AT+MDATA" + S({5, 0, 0x60, 0x3f, 0, 0, 0, 0, 0});
  const std::string gangs = "AT+MDATA" + S({6, 0, 0x40, 0x02, 0});
  ASSERT_EQ(fastcon_host_status_event_send(dev(5, "aabbccddee05", "70314"), reinterpret_cast<const uint8_t*>(light.data()),
                                           static_cast<int>(light.size()), 0),
            0);
  ASSERT_EQ(fastcon_host_status_event_send(dev(6, "aabbccddee06", "70721"), reinterpret_cast<const uint8_t*>(gangs.data()),
                                           static_cast<int>(gangs.size()), 0),
            0);
  // Each local publication goes to the relay callback, as the broker would deliver it, which
  // queues it for the cloud.
  for (const kivo_mqtt_pub_msg_t& m : local_mqtt_pub_take_all_for_test())
    mqtt_event_callback(m.topic.c_str(), m.payload.c_str());
  // The dump is parsed below as lines of topic, "=", then the envelope up to a newline.
  const std::string dump = kivo_mqtt_queue_dump(false);
  const struct {
    const char* id;
    const char* status;
  } kCases[] = {
      {"aabbccddee05", R"({"t":"dat","cols":["Pow","Lum"],"dat":[1,49],"mac":"aabbccddee05","r":200})"},
      {"aabbccddee0600",
       R"({"t":"dat","cols":["Sw1","Sw2"],"dat":[0,1],"mac":"aabbccddee0600","r":200,"num":2,"currentIndex":1})"},
      {"aabbccddee0601",
       R"({"t":"dat","cols":["Sw1","Sw2"],"dat":[0,1],"mac":"aabbccddee0601","r":200,"num":2,"currentIndex":2})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    // The cloud topic lacks the leading "/" of the local one.
    const std::string head = std::string("jsonStatus/") + kHome + "/" + c.id + "=";
    const size_t at = dump.find(head);
    ASSERT_NE(at, std::string::npos) << dump << test_log().text();
    const size_t from = at + head.size();
    // The envelope runs from after "=" to the next newline. On a last line find returns npos and
    // substr takes the rest.
    kivo_cjson_ptr env(cJSON_Parse(dump.substr(from, dump.find('\n', from) - from).c_str()));
    const cJSON* pack = cJSON_GetObjectItemCaseSensitive(env.get(), "pack");
    ASSERT_TRUE(cJSON_IsString(pack));
    std::string status;
    // Decrypting with the home key must give the status exactly, including "num" and
    // "currentIndex" for the channels.
    ASSERT_TRUE(kivo_mqtt_decrypt(kHomeKey, pack->valuestring, &status));
    EXPECT_EQ(status, c.status);
  }
  kivo_mqtt_cloud_stop_for_test();
}

// Running a whole-house scene publishes the light's assumed status at once. The switch's per-gang
// statuses go on the status list and leave one per tick.
TEST_F(FastconBus, WholeHouseSceneAssumesStates) {
  light(5);
  sw(6);
  // Scene 1 runs with a light and a switch stored.
  fastcon_scene_run(1);
  const std::string home = std::string("/jsonStatus/") + kHome;
  ASSERT_EQ(pubs_on(home + "/aabbccddee05").size(), 1u) << "the light's assumed status at once";
  EXPECT_NE(pubs_on(home + "/aabbccddee05")[0].plaintext.find(R"("dat":[1,100])"), std::string::npos);
  // The switch's gangs go out one per 100 ms tick from the status list.
  EXPECT_EQ(fastcon_status_list_count(), 2u);
  EXPECT_TRUE(pubs_on(home + "/aabbccddee0600").empty());
  // Each tick publishes one list entry, channel 00 first.
  fastcon_time_tick();
  ASSERT_EQ(pubs_on(home + "/aabbccddee0600").size(), 1u);
  EXPECT_TRUE(pubs_on(home + "/aabbccddee0601").empty());
  fastcon_time_tick();
  ASSERT_EQ(pubs_on(home + "/aabbccddee0601").size(), 1u);
  // The second channel's status carries only its own column.
  EXPECT_NE(pubs_on(home + "/aabbccddee0601")[0].plaintext.find(R"("cols":["Sw2"],"dat":[1])"), std::string::npos);
  EXPECT_EQ(fastcon_status_list_count(), 0u);
}

// A two-gang frame yields two publications, one per channel, each with its channel index.
TEST_F(FastconBus, MultiGangStatusPerChannel) {
  (void)take_bus_publications();
  const host_fastcon_devcie_info_t rec = dev(6, "aabbccddee06", "70721");
  const std::string frame = "AT+MDATA" + S({6, 0, 0x40, 0x02, 0});
  ASSERT_EQ(fastcon_host_status_event_send(rec, reinterpret_cast<const uint8_t*>(frame.data()),
                                           static_cast<int>(frame.size()), 0),
            0);
  std::vector<std::string> ids;
  for (const fastcon_publication_t& p : pubs()) ids.push_back(p.topic + " " + p.plaintext);
  ASSERT_EQ(ids.size(), 2u);
  // Channel 00 carries both columns and "currentIndex" 1. Channel 01 is checked for its id and
  // index 2.
  EXPECT_EQ(ids[0], std::string("/jsonStatus/") + kHome +
                        R"(/aabbccddee0600 {"t":"dat","cols":["Sw1","Sw2"],"dat":[0,1],"mid":"70721","mac":"aabbccddee0600","r":200,"num":2,"currentIndex":1})");
  EXPECT_NE(ids[1].find(R"(/aabbccddee0601 )"), std::string::npos);
  EXPECT_NE(ids[1].find(R"("currentIndex":2)"), std::string::npos);
}

}  // namespace
