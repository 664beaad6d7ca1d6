// "UBind" by kind of sender: what enters the registry, the answer and its key,
// re-binding of a released device.
#include <gtest/gtest.h>

#include <string>

#include "handle_fixture.h"
#include "model/identity/kivo_info.h"
#include "protocol/control/kivo_bincmd_retry.h"
#include "runtime/kivo_mid_config.h"

namespace {

constexpr const char* kNew = "0000bbbb00000002";

class Bind : public HandleTest {
 protected:
  void SetUp() override {
    HandleTest::SetUp();
    bincmd_retry_list_init(kivo_bincmd_retry_list());
    write_file(kivo_path(KIVO_PATH_MID_CONFIG),
               R"({"70001":{"type_value":3},"70503":{"type_value":6},"70900":{"type_value":11}})");
    ASSERT_EQ(kivo_mid_config_init(), 0);
  }
  void TearDown() override {
    bincmd_retry_list_init(kivo_bincmd_retry_list());
    kivo_mid_config_clear();
    HandleTest::TearDown();
  }
  // A UBind from a sender the pipeline does not know: its scratch record.
  HandlerResult bind_new(const char* mac, const std::string& packet) {
    p->scratch = kivo_subdev_list_t{};
    snprintf(p->scratch.mac, sizeof p->scratch.mac, "%s", mac);
    p->scratch.dev_socket.fd = -1;
    return call(request_handle_UBind, packet, &p->scratch);
  }
};

TEST_F(Bind, AnswerBySender) {
  struct Case {
    const char* mac;
    const char* packet;
    int rc;
    int type;            // registry type afterwards (-1: not registered)
    aes_key_t key;
    const char* member;  // a member the answer carries ("" none)
  } cases[] = {
      {kNew, R"({"t":"UBind","mid":"70001","devkey":"UdpKey0123456789"})", 0, DEV_TYPE_UDP, AES_KEY_TYPE_RANDOM,
       "udpVer"},
      {"0000bbbb00000003", R"({"t":"UBind","mid":"70900","devkey":"WifiKey012345678"})", 0, DEV_TYPE_WIFI,
       AES_KEY_TYPE_RANDOM, "roomId"},
      {"0000bbbb00000004", R"({"t":"UBind","mid":"70503","devkey":"CentKey012345678"})", 0, DEV_TYPE_CENTCTRL,
       AES_KEY_TYPE_RANDOM, "homeId"},
      {"miniApp", R"({"t":"UBind","mid":"miniApp","devCnt":4,"idSync":1})", 0, DEV_TYPE_MINIPRO,
       AES_KEY_TYPE_DEFAULT, "mappVer"},
      {"0000bbbb00000005", R"({"t":"UBind","mid":"99999","devkey":"NoneKey012345678"})", -1, -1, AES_KEY_TYPE_NONE, ""},
      {"0000bbbb00000006", R"({"t":"UBind","mid":"70001","devkey":"TooLongKey0123456789"})", -1, -1,
       AES_KEY_TYPE_NONE, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.packet);
    HandlerResult r = bind_new(c.mac, c.packet);
    EXPECT_EQ(r.rc, c.rc);
    auto registry = product_registry_lock();
    const kivo_subdev_list_t* e = product_get_subdev_form_host(c.mac);
    if (c.type < 0) {
      EXPECT_EQ(e, nullptr);
      continue;
    }
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->dev_type, c.type);
    EXPECT_EQ(r.key, c.key);
    kivo_cjson_ptr reply = parse(r);
    ASSERT_TRUE(reply);
    EXPECT_STREQ(cJSON_GetObjectItem(reply.get(), "t")->valuestring, "UBindok");
    EXPECT_STREQ(cJSON_GetObjectItem(reply.get(), "mac")->valuestring, kHome);
    EXPECT_NE(cJSON_GetObjectItem(reply.get(), c.member), nullptr) << c.member;
  }
  auto registry = product_registry_lock();
  EXPECT_STREQ(product_get_subdev_form_host("miniApp")->key, kHomeKey);  // the mini app uses the home key
  EXPECT_EQ(product_get_host_list()->miniproCnt, 4u);
  EXPECT_EQ(product_get_host_list()->miniprocurCnt, 0u);
  // The new UDP device is told its room through the retry queue.
  EXPECT_EQ(bincmd_retry_queue_info(kNew).in_hand, R"({"t":"binCmd","roomId":0})");
}

// A central controller is told the home's location as the identity module
// keeps it.
TEST_F(Bind, CentralControllerLearnsTheStoredLocation) {
  ASSERT_EQ(product_set_province("Northshire"), 0);
  ASSERT_EQ(product_set_city("Lakeside"), 0);
  HandlerResult r = bind_new("0000bbbb00000004", R"({"t":"UBind","mid":"70503","devkey":"CentKey012345678"})");
  ASSERT_EQ(r.rc, 0);
  kivo_cjson_ptr reply = parse(r);
  ASSERT_TRUE(reply);
  const cJSON* province = cJSON_GetObjectItem(reply.get(), "province");
  const cJSON* city = cJSON_GetObjectItem(reply.get(), "city");
  ASSERT_TRUE(cJSON_IsString(province));
  ASSERT_TRUE(cJSON_IsString(city));
  EXPECT_STREQ(province->valuestring, "Northshire");
  EXPECT_STREQ(city->valuestring, "Lakeside");
  // Binding again keeps its heart-beat tick at -1: the sweep leaves it alone.
  kivo_subdev_list_t* e = product_get_subdev_form_host("0000bbbb00000004");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->hb_ticks, static_cast<unsigned long>(-1));
  ASSERT_EQ(call(request_handle_UBind, R"({"t":"UBind","mid":"70503","devkey":"CentKey012345678","ver":"2"})", e).rc, 0);
  EXPECT_EQ(e->hb_ticks, static_cast<unsigned long>(-1));
}

TEST_F(Bind, KnownDeviceWithoutChangeAndReleasedDevices) {
  ASSERT_EQ(bind_new(kNew, R"({"t":"UBind","mid":"70001","devkey":"UdpKey0123456789"})").rc, 0);
  kivo_subdev_list_t* e = product_get_subdev_form_host(kNew);
  ASSERT_NE(e, nullptr);
  const uint32_t count = product_get_host_subdev_count();
  HandlerResult r = call(request_handle_UBind, R"({"t":"UBind","mid":"70001","devkey":"UdpKey0123456789"})", e);
  EXPECT_EQ(r.rc, 0);
  EXPECT_FALSE(r.reply.empty());
  EXPECT_EQ(product_get_host_subdev_count(), count);

  // Released, same key: reset, no answer.
  bincmd_retry_list_init(kivo_bincmd_retry_list());
  e->f_register = SERVER_RELEASE;
  r = call(request_handle_UBind, R"({"t":"UBind","mid":"70001","devkey":"UdpKey0123456789"})", e);
  EXPECT_EQ(r.rc, 0);
  EXPECT_TRUE(r.reply.empty());
  EXPECT_NE(bincmd_retry_queue_info(kNew).in_hand.find(R"("t":"reset")"), std::string::npos);
  // Released, another key: unregistered, then bound with the new key.
  r = call(request_handle_UBind, R"({"t":"UBind","mid":"70001","devkey":"NewKey0123456789"})", e);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(e->f_register, SERVER_UNREGISTER);
  EXPECT_EQ(e->macId, -1);
  EXPECT_STREQ(e->key, "NewKey0123456789");
  EXPECT_TRUE(test_log().contains("devices change to unregister!"));
}

}  // namespace
