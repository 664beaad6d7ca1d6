// The status query, the JSON and raw status reports and the bounded status
// buffers.
#include <gtest/gtest.h>

#include <string>

#include "handle_fixture.h"

namespace {

// Sixteen-character MACs for the sub-devices; kCan is registered as a WIFI device further down as
// well.
constexpr const char* kUdp = "0000bbbb00000002";
constexpr const char* kCan = "0000cccc00000003";

// One row of the attribute test: the MAC to query, the requested cols as JSON, the cols the reply
// must carry in that order, and the log text expected for a name the target may not answer, or
// null when none is dropped.
struct StatusCase {
  const char* label;
  std::string target;
  const char* cols;
  const char* answered;
  const char* skipped;  // logged as illegal, or null
};

using StatusHandle = HandleTest;

// Writes a status straight into the device's data buffer without going through a report handler;
// ASSERT_EQ here only returns from this helper, so a failure does not end the calling test by
// itself.
void set_status(kivo_subdev_list_t* dev, const std::string& text) {
  ASSERT_EQ(kivo_subdev_set_data(dev, text.c_str(), text.size()), 0);
}

// Each target answers only its own attributes: the host, addressed by kHome or by its MAC, and the
// CAN device drop "rssi" and log it, an unknown name is dropped the same way, and the UDP device
// answers all three in the order asked.
TEST_F(StatusHandle, AnswersTheAttributesOfTheHostOrTheDevice) {
  kivo_subdev_list_t* udp = add(kUdp, DEV_TYPE_UDP);
  udp->RSSI = -40;
  snprintf(udp->ver, sizeof udp->ver, "%s", "1.2");
  add(kCan, DEV_TYPE_CAN);
  const StatusCase cases[] = {
      {"host skips rssi", kHome, R"(["mid","ver","rssi","time"])", R"(["mid","ver","time"])", "'rssi' is illegal!"},
      {"host by host MAC", kHostMac, R"(["mid","bogus"])", R"(["mid"])", "'bogus' is illegal!"},
      {"udp answers rssi", kUdp, R"(["rssi","ver","mid"])", R"(["rssi","ver","mid"])", nullptr},
      {"can skips rssi", kCan, R"(["rssi","active"])", R"(["active"])", "'rssi' is illegal!"},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.label);
    // The log is cleared for each row so a skip logged by an earlier row cannot satisfy a later
    // row's check.
    test_log().clear();
    const std::string req = R"({"t":"status","mac":")" + c.target + R"(","cols":)" + c.cols + "}";
    // The request comes from the UDP device in every row, so the answering target is chosen by
    // "mac" and not by the sender.
    HandlerResult r = call(request_handle_status, req, udp);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.key, AES_KEY_TYPE_RANDOM);
    kivo_cjson_ptr o = parse(r);
    ASSERT_TRUE(o);
    EXPECT_EQ(member(o.get(), "cols"), c.answered);
    // Each answered column has exactly one value, so "dat" and "cols" keep the same length even
    // after names are dropped.
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(o.get(), "dat")),
              cJSON_GetArraySize(cJSON_GetObjectItem(o.get(), "cols")));
    // Whether addressed by kHome or by kHostMac, the host answers under kHome.
    const bool host = c.target == kHome || c.target == kHostMac;
    EXPECT_EQ(member(o.get(), "mac"), "\"" + std::string(host ? kHome : c.target) + "\"");
    EXPECT_EQ(member(o.get(), "t"), "\"dat\"");
    EXPECT_EQ(member(o.get(), "r"), "200");
    if (c.skipped) {
      EXPECT_TRUE(test_log().contains(c.skipped));
    }
  }
  // The values follow the asked order: rssi -40 and ver "1.2" as set above, then the device's mid.
  HandlerResult r = call(request_handle_status, R"({"t":"status","mac":")" + std::string(kUdp) +
                                                    R"(","cols":["rssi","ver","mid"]})", udp);
  EXPECT_EQ(member(parse(r).get(), "dat"), R"([-40,"1.2","70001"])");
}

TEST_F(StatusHandle, ListQueryAnswersStoredStatusesOr500) {
  // A list query with no usable entry answers an empty list with r 500; the unregistered MAC and
  // the non-object entry 7 are each logged, and the empty object adds nothing.
  HandlerResult r = call(request_handle_status, R"({"t":"status","list":[{"mac":"0000000000000009"},7,{}]})",
                         add(kUdp, DEV_TYPE_UDP));
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.reply, std::string(R"({"mac":")") + kHome + R"(","list":[],"t":"dat","r":500})");
  EXPECT_TRUE(test_log().contains("'0000000000000009' is not Unbind!"));
  EXPECT_TRUE(test_log().contains("jlist_temp is not object type!"));

  kivo_subdev_list_t* can = add(kCan, DEV_TYPE_CAN);
  set_status(can, R"({"opt":["Pow","Tem"],"p":[1,24],"t":"dat"})");
  // The first entry filters and reorders by its cols, so "Nope" is dropped and Tem, Pow give 24,
  // 1; the second entry has no cols and gets the stored opt and p as they are; the UDP device has
  // no stored status, so it is logged and left out.
  r = call(request_handle_status,
           std::string(R"({"t":"status","list":[{"mac":")") + kCan + R"(","cols":["Tem","Nope","Pow"]},{"mac":")" +
               kCan + R"("},{"mac":")" + kUdp + R"("}]})",
           can);
  ASSERT_EQ(r.rc, 0);
  kivo_cjson_ptr o = parse(r);
  EXPECT_EQ(member(o.get(), "r"), "200");
  EXPECT_EQ(member(o.get(), "list"), std::string(R"([{"mac":")") + kCan + R"(","cols":["Tem","Pow"],"dat":[24,1]},)" +
                                         R"({"mac":")" + kCan + R"(","cols":["Pow","Tem"],"dat":[1,24]}])");
  EXPECT_TRUE(test_log().contains(std::string("'") + kUdp + "' json data is NULL, Unable to query status!"));
}

TEST_F(StatusHandle, DatStoresEitherPairAsOptAndP) {
  kivo_subdev_list_t* dev = add(kUdp, DEV_TYPE_UDP);
  // A "dat" report is kept as opt and p, with "t":"dat" appended, whichever pair it arrives with,
  // and no reply is sent.
  HandlerResult r = call(request_handle_dat, R"({"t":"dat","cols":["Pow"],"dat":[0]})", dev);
  EXPECT_EQ(r.rc, 0);
  EXPECT_TRUE(r.reply.empty());
  EXPECT_STREQ(dev->data, R"({"opt":["Pow"],"p":[0],"t":"dat"})");
  // When both pairs are present, opt/p is stored and cols/dat is dropped.
  r = call(request_handle_dat, R"({"t":"dat","opt":["Mode"],"p":["auto"],"cols":["x"],"dat":[1]})", dev);
  EXPECT_STREQ(dev->data, R"({"opt":["Mode"],"p":["auto"],"t":"dat"})");
  r = call(request_handle_dat, R"({"t":"dat","opt":["Mode"]})", dev);  // no pair: nothing stored
  EXPECT_EQ(r.rc, 0);
  EXPECT_STREQ(dev->data, R"({"opt":["Mode"],"p":["auto"],"t":"dat"})");
}

TEST_F(StatusHandle, StatusLongerThanTheBufferKeepsThePreviousOne) {
  kivo_subdev_list_t* dev = add(kUdp, DEV_TYPE_UDP);
  // A first small status, so the checks below can tell the fitting report really replaced it.
  ASSERT_EQ(call(request_handle_dat, R"({"t":"dat","opt":["Pow"],"p":[1]})", dev).rc, 0);
  const std::string before = dev->data;
  // {"opt":["A"],"p":["<v>"],"t":"dat"} is 32 characters plus the value.
  const std::string fits(KIVO_SUBDEV_STATUS_MAX - 32, 'v');
  // MAX - 32 value characters make the stored text exactly MAX characters, the longest that is
  // accepted.
  ASSERT_EQ(call(request_handle_dat, R"({"t":"dat","opt":["A"],"p":[")" + fits + R"("]})", dev).rc, 0);
  EXPECT_EQ(strlen(dev->data), KIVO_SUBDEV_STATUS_MAX);
  const std::string stored = dev->data;
  // One more character gives MAX + 1: the report fails with -1 and the MAX-long status stays byte
  // for byte.
  EXPECT_EQ(call(request_handle_dat, R"({"t":"dat","opt":["A"],"p":[")" + fits + R"(v"]})", dev).rc, -1);
  EXPECT_EQ(dev->data, stored);
  EXPECT_TRUE(test_log().contains("does not fit the status buffer, previous status kept"));
  // jsonStatus stores the request as received: same bound.
  const std::string big = R"({"t":"jsonStatus","x":")" + std::string(6000, 'x') + "\"}";
  // A 6000-character value cannot fit, so the request fails with no reply and the stored status is
  // untouched.
  HandlerResult r = call(request_handle_jsonStatus, big, dev);
  EXPECT_EQ(r.rc, -1);
  EXPECT_TRUE(r.reply.empty());
  EXPECT_EQ(dev->data, stored);
  // Shows the fitting report did replace the first status, so the "unchanged" checks above are not
  // vacuous.
  EXPECT_NE(stored, before);
}

TEST_F(StatusHandle, ADeviceWithoutStatusYetIsReadAsHavingNone) {
  // Each reader treats a null data buffer as having no status: the hid update and the channel sync
  // fail with -1 and log, while the JSON status handler returns 0 and allocates nothing.
  kivo_subdev_list_t* ch0 = add("aabbccddee0100", DEV_TYPE_FASTCON);
  ASSERT_EQ(ch0->data, nullptr);
  EXPECT_EQ(update_hid_from_dat(ch0), -1);
  EXPECT_TRUE(test_log().contains("'aabbccddee0100' dev_list->data is NULL!"));
  EXPECT_EQ(fastcon_switch_status_sync(ch0), -1);
  EXPECT_TRUE(test_log().contains("dev_list -> data isn't json type"));
  EXPECT_EQ(kivo_jsonStatus_handle(ch0), 0);
  EXPECT_EQ(ch0->data, nullptr);

  // The shadow of a command starts the status; a WIFI device's first report is stored whole.
  kivo_subdev_list_t* wifi = add(kUdp, DEV_TYPE_WIFI);
  kivo_cjson_ptr opt(cJSON_Parse(R"(["Pow"])"));
  kivo_cjson_ptr p(cJSON_Parse("[1]"));
  // The command shadow creates the first status in the t/cols/dat form from the given opt and p
  // arrays.
  ASSERT_EQ(kivo_update_shadow_data(opt.get(), p.get(), wifi), 0);
  EXPECT_STREQ(wifi->data, R"({"t":"dat","cols":["Pow"],"dat":[1]})");
  kivo_subdev_list_t* other = add(kCan, DEV_TYPE_WIFI);
  const std::string report = R"({"t":"jsonStatus","cols":["Tem"],"dat":[21]})";
  // A WIFI device's first jsonStatus report is copied verbatim, "t":"jsonStatus" included, and the
  // first allocation is logged.
  ASSERT_EQ(call(request_handle_jsonStatus, report, other).rc, 0);
  EXPECT_EQ(std::string(other->data), report);
  EXPECT_TRUE(test_log().contains(std::string("'") + kCan + "' applied for memory of data for the first time"));
}

TEST_F(StatusHandle, ReportsFromUnregisteredRecordsStoreNothing) {
  // The record is filled like a registered device but never added, so each report handler, looking
  // it up by MAC, fails with -1 and allocates neither data nor binParam.
  kivo_subdev_list_t scratch{};
  snprintf(scratch.mac, sizeof scratch.mac, "%s", kUdp);
  snprintf(scratch.mid, sizeof scratch.mid, "%s", "70001");
  scratch.dev_type = DEV_TYPE_UDP;
  const std::string mac = kUdp;
  EXPECT_EQ(call(request_handle_binStatus, R"({"t":"binStatus","mac":")" + mac + R"(","binStatus":"AAEC"})", &scratch)
                .rc,
            -1);
  EXPECT_EQ(call(request_handle_dat, R"({"t":"dat","opt":["Pow"],"p":[1]})", &scratch).rc, -1);
  EXPECT_EQ(call(request_handle_jsonStatus, R"({"t":"jsonStatus"})", &scratch).rc, -1);
  EXPECT_EQ(call(request_handle_statusCheckRes, R"({"t":"statusCheckRes","binStatus":"AA"})", &scratch).rc, -1);
  EXPECT_EQ(scratch.data, nullptr);
  EXPECT_EQ(scratch.binParam, nullptr);
  EXPECT_TRUE(test_log().contains("is not a registered device, report ignored"));
}

TEST_F(StatusHandle, BinStatusStoresTheRawStatusAndItsDecoding) {
  kivo_subdev_list_t* dev = add(kUdp, DEV_TYPE_UDP);
  // The 8-character Base64 raw status is stored wrapped with originLength 8 in a buffer of 8 + 256
  // bytes, the wrapped text goes to the converter, its output becomes the status, the heartbeat
  // ticks are refreshed, and the host acknowledges with r 200.
  HandlerResult r = call(request_handle_binStatus, R"({"t":"binStatus","mac":")" + std::string(kUdp) +
                                                       R"(","binStatus":"AAECAw=="})", dev);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.reply, std::string(R"({"t":"ret","r":200,"mac":")") + kHome + "\"}");
  EXPECT_STREQ(dev->binParam, R"({"base64Param":"AAECAw==","originLength":8})");
  EXPECT_EQ(dev->binParam_size, 8 + 256);
  EXPECT_EQ(FakeConverter::last_input, dev->binParam);
  EXPECT_STREQ(dev->data, FakeConverter::output.c_str());
  EXPECT_NE(dev->hb_ticks, 0u);

  // A longer raw status gets a bigger buffer; a decoding too long keeps the status.
  const std::string longer(300, 'Q');
  // Converter output holding a value as long as KIVO_SUBDEV_DATA_SIZE cannot fit the status
  // buffer.
  FakeConverter::output = "{\"opt\":[\"x\"],\"p\":[\"" + std::string(KIVO_SUBDEV_DATA_SIZE, 'y') + "\"]}";
  r = call(request_handle_binStatus,
           R"({"t":"binStatus","mac":")" + std::string(kUdp) + R"(","binStatus":")" + longer + "\"}", dev);
  EXPECT_EQ(r.rc, 0);  // the report is acknowledged
  // The 300-character raw status grows binParam to 300 + 256 bytes even though its decoding is
  // refused.
  EXPECT_EQ(dev->binParam_size, 300 + 256);
  // The status stored by the first report stays.
  EXPECT_STREQ(dev->data, R"({"opt":["Pow"],"p":[1],"t":"dat"})");
  EXPECT_TRUE(test_log().contains("hex_to_json is fail!"));

  // Text that is not Base64 is not stored.
  r = call(request_handle_binStatus, R"({"t":"binStatus","mac":")" + std::string(kUdp) + R"(","binStatus":"a\"b"})",
           dev);
  // A quote is not Base64, so binParam still holds the 300 Q characters from the previous report.
  EXPECT_TRUE(test_log().contains("raw status is not Base64 text"));
  EXPECT_NE(std::string(dev->binParam).find(longer), std::string::npos);
}

TEST_F(StatusHandle, SceneTagExtrasListOfflineDevices) {
  // The last argument of add acts as the online flag, as the expected list shows: the offline UDP
  // device is listed by MAC, the offline CAN device as MAC@host MAC, the online CAN device is left
  // out, and the offline mini app is not listed.
  add(kUdp, DEV_TYPE_UDP, SERVER_REGISTERED, 0);
  add(kCan, DEV_TYPE_CAN, SERVER_REGISTERED, 0);
  add("0000dddd00000004", DEV_TYPE_CAN, SERVER_REGISTERED, 1);
  add("0000eeee00000005", DEV_TYPE_MINIPRO, SERVER_REGISTERED, 0);
  kivo_cjson_ptr extras(kivo_sceneTag_extras_res(R"({"t":"cmd","opt":["Pow","SceneTag"],"p":[1,2]})"));
  ASSERT_TRUE(extras);
  kivo_cjson_text t(cJSON_PrintUnformatted(extras.get()));
  EXPECT_EQ(std::string(t.get()),
            std::string(R"({"dev":1,"offline":[")") + kUdp + R"(",")" + kCan + "@" + kHome + R"("]})");
  // Without SceneTag in opt, or for text that is not JSON, no extras object is returned.
  EXPECT_FALSE(kivo_sceneTag_extras_res(R"({"t":"cmd","opt":["Pow"],"p":[1]})"));
  EXPECT_FALSE(kivo_sceneTag_extras_res("not json"));
}

TEST_F(StatusHandle, FastconChannelsShareTheStatus) {
  kivo_subdev_list_t* ch0 = add("aabbccddee0100", DEV_TYPE_FASTCON);
  kivo_subdev_list_t* ch2 = add("aabbccddee0102", DEV_TYPE_FASTCON);
  // Channel 00's status is copied to the registered channel 02 together with its "hid" value;
  // channel 01 is not registered, so it is logged and skipped.
  set_status(ch0, R"({"opt":["Sw1","Sw2","Sw3","hid"],"p":[1,0,1,"H2"]})");
  EXPECT_EQ(fastcon_switch_status_sync(ch0), 0);
  EXPECT_STREQ(ch2->data, ch0->data);
  EXPECT_STREQ(ch2->hid, "H2");
  EXPECT_TRUE(test_log().contains("have no this device,mac is aabbccddee0101"));
}

TEST_F(StatusHandle, TheBuiltTableRoutesStatusThroughThePipeline) {
  // With the built handle table installed, an enveloped status request from the UDP device runs
  // through the whole pipeline and yields exactly one write, whose inner text under the device key
  // is the host's answer with its mid.
  kivo_pipeline_set_handles(kivo_handles_built());
  add(kUdp, DEV_TYPE_UDP);
  const std::string inner = R"({"t":"status","mac":")" + std::string(kHome) + R"(","cols":["mid"]})";
  ASSERT_EQ(run(envelope(inner, 0, kDevKey, kUdp, kHome), SOCKET_CONNECT_TYPE_UDP), 0);
  auto w = written();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(inner_of(w[0].data, kDevKey), std::string(R"({"mac":")") + kHome + R"(","cols":["mid"],"dat":["70503"],"t":"dat","r":200})");
}

}  // namespace
