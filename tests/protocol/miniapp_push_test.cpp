// Pages pushed to the mini app with repetition: ten repeats a second apart
// then silence, cancelling, refused pages, and the paging of the online,
// check-result and device-list pushes driven by the acknowledgement handlers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/kivo_events.h"
#include "handle_fixture.h"
#include "protocol/handlers/kivo_handle_bind.h"
#include "protocol/miniapp/kivo_miniapp_push.h"
#include "runtime/kivo_event_loop.h"
#include "runtime/kivo_queue.h"
#include "runtime/kivo_timer.h"
#include "support/fake_clock.h"

namespace {

// Guards g_events, which the event loop's thread appends to while the test thread reads it.
std::mutex g_ev_lock;
std::vector<std::string> g_events;  // MACs of the 4106 events, in order

// Event-loop callback: records only mini app push events, keeping the MAC passed as context or an
// empty string for null; the context is freed for every event, so the callback owns it.
int record_event(kivo_event_loop_t event, void* ctx) {
  std::lock_guard<std::mutex> g(g_ev_lock);
  if (event == KIVO_EVENT_MINIAPP_RES) g_events.emplace_back(ctx ? static_cast<char*>(ctx) : "");
  free(ctx);
  return 0;
}

// Number of recorded pushes, read under the same lock.
size_t events() {
  std::lock_guard<std::mutex> g(g_ev_lock);
  return g_events.size();
}

// Fixture whose event loop records each mini app push, with a registered MINIPRO device "miniApp"
// as the page's target.
class MiniAppPush : public HandleTest {
 protected:
  void SetUp() override {
    HandleTest::SetUp();
    // The timer, event loop, queues and push state left by earlier tests are cleared before the
    // loop starts again with record_event, so counts start at zero.
    kivo_timer_shutdown();
    kivo_event_loop_shutdown();
    kivo_queue_reset_all();
    kivo_miniapp_reset_for_test();
    {
      std::lock_guard<std::mutex> g(g_ev_lock);
      g_events.clear();
    }
    ASSERT_EQ(kivo_event_loop_init(record_event), 0);
    // The page is kept in this device's data, which page() reads back.
    mini = test_subdev_add("miniApp", DEV_TYPE_MINIPRO);
    ASSERT_NE(mini, nullptr);
  }
  // Undoes SetUp in turn: push state, then the event loop, then the base fixture.
  void TearDown() override {
    kivo_miniapp_reset_for_test();
    kivo_event_loop_shutdown();
    HandleTest::TearDown();
  }
  // Waits until `n` pages were posted (the loop paces 50 ms of clock time).
  static bool posted(size_t n) {
    ClockPump pump(50);
    return wait_until([n] { return events() >= n; });
  }
  // Ten calls of the timer handler stand for one second, e.g. seconds(2) runs it twenty times.
  static void seconds(int s) {
    for (int i = 0; i < s * 10; ++i) timer_handle_bc();
  }
  // The current page is the mini app's data, read under the registry lock; empty when the device
  // or its data is gone.
  std::string page() const {
    auto registry = product_registry_lock();
    const kivo_subdev_list_t* e = product_get_subdev_form_host("miniApp");
    return e && e->data ? e->data : "";
  }
  kivo_cjson_ptr page_json() const { return kivo_cjson_ptr(cJSON_Parse(page().c_str())); }
  // Feeds an acknowledgement as if the mini app sent it.
  HandlerResult ack(request_func_t fn, const std::string& text) { return call(fn, text, mini); }

  kivo_subdev_list_t* mini = nullptr;
};

TEST_F(MiniAppPush, PageRepeatsTenTimesThenStops) {
  // The first post happens at once and one more each second: after ten seconds there are eleven
  // posts, and every post carries the mini app's MAC.
  ASSERT_EQ(miniApp_retry_response_send(mini, R"({"t":"485ConfigureAck","r":200})"), 0);
  EXPECT_EQ(page(), R"({"t":"485ConfigureAck","r":200})");
  ASSERT_TRUE(posted(1));
  for (int s = 1; s <= 10; ++s) {
    seconds(1);
    ASSERT_TRUE(posted(1 + s)) << "second " << s;
  }
  EXPECT_TRUE(kivo_miniapp_timer_running());
  seconds(1);  // the eleventh expiry stops the timer
  EXPECT_FALSE(kivo_miniapp_timer_running());
  // Five more seconds prove the timer stopped: the count stays at 11.
  seconds(5);
  ASSERT_TRUE(posted(11));
  EXPECT_EQ(events(), 11u);
  std::lock_guard<std::mutex> g(g_ev_lock);
  for (const std::string& mac : g_events) EXPECT_EQ(mac, "miniApp");
}

TEST_F(MiniAppPush, CancelStopsAtTheNextExpiryAndANewPageReplacesTheOld) {
  // Two seconds after the send three pages were posted; CheckResDone cancels the repetition, which
  // takes effect at the next expiry, so the count stays three.
  ASSERT_EQ(miniApp_retry_response_send(mini, R"({"t":"a"})"), 0);
  seconds(2);
  ASSERT_TRUE(posted(3));
  EXPECT_EQ(call(request_handle_checkResDone, R"({"t":"CheckResDone","sum":0})", mini).rc, 0);
  seconds(1);
  EXPECT_FALSE(kivo_miniapp_timer_running());
  seconds(3);
  EXPECT_EQ(events(), 3u);
  // A new page restarts the count and the timer.
  ASSERT_EQ(miniApp_retry_response_send(mini, R"({"t":"b"})"), 0);
  // A new page resets the repeat count to 0 and restarts the timer.
  EXPECT_EQ(kivo_miniapp_repeat(), 0);
  EXPECT_TRUE(kivo_miniapp_timer_running());
  EXPECT_EQ(page(), R"({"t":"b"})");
}

TEST_F(MiniAppPush, RefusedPages) {
  // A page as long as KIVO_SUBDEV_DATA_SIZE, a null page and an unregistered record are each
  // refused with -1 and leave the stored page; a page of exactly KIVO_MINIAPP_PAGE_MAX characters
  // is stored whole.
  ASSERT_EQ(miniApp_retry_response_send(mini, R"({"t":"kept"})"), 0);
  const std::string big(KIVO_SUBDEV_DATA_SIZE, 'x');
  const std::string fits(KIVO_MINIAPP_PAGE_MAX, 'y');
  EXPECT_EQ(miniApp_retry_response_send(mini, big.c_str()), -1);
  EXPECT_EQ(page(), R"({"t":"kept"})");
  EXPECT_EQ(miniApp_retry_response_send(mini, nullptr), -1);
  kivo_subdev_list_t stranger = test_subdev_record("0000cccc00000009", DEV_TYPE_MINIPRO);
  EXPECT_EQ(miniApp_retry_response_send(&stranger, R"({"t":"x"})"), -1);  // not registered
  EXPECT_EQ(miniApp_retry_response_send(mini, fits.c_str()), 0);
  EXPECT_EQ(page().size(), KIVO_MINIAPP_PAGE_MAX);
}

TEST_F(MiniAppPush, OnlinePagesOfTwoHundredFiftyDevices) {
  // Online pages carry 100 devices each: 250 devices give pages starting at 0, 100 and 200, the
  // last with 50, and each acknowledgement's i + num is where the next page starts.
  for (int i = 0; i < 250; ++i) {
    char mac[32];
    snprintf(mac, sizeof mac, "0000dddd%08d", i);
    kivo_subdev_list_t* e = add(mac, DEV_TYPE_UDP);
    ASSERT_NE(e, nullptr);
    // Odd-numbered devices are online and even ones offline; both lists together fill one page.
    e->online = i % 2;
  }
  ASSERT_EQ(checkRes_devOnlinePush_send(nullptr, 0, true), 0);
  kivo_cjson_ptr p = page_json();
  ASSERT_TRUE(p);
  EXPECT_EQ(member(p.get(), "i"), "0");
  EXPECT_EQ(member(p.get(), "sum"), "250");
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(p.get(), "online")) +
                cJSON_GetArraySize(cJSON_GetObjectItem(p.get(), "offline")),
            100);
  EXPECT_EQ(ack(request_handle_devOnlineRes, R"({"t":"DevOnlineRes","i":0,"num":100})").rc, 0);
  EXPECT_EQ(member(page_json().get(), "i"), "100");
  EXPECT_EQ(ack(request_handle_devOnlineRes, R"({"t":"DevOnlineRes","i":100,"num":100})").rc, 0);
  p = page_json();
  EXPECT_EQ(member(p.get(), "i"), "200");
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(p.get(), "online")) +
                cJSON_GetArraySize(cJSON_GetObjectItem(p.get(), "offline")),
            50);  // the mini app itself is not listed
  // Backwards: ignored. Past the end: nothing more.
  EXPECT_EQ(ack(request_handle_devOnlineRes, R"({"t":"DevOnlineRes","i":0,"num":50})").rc, 0);
  // The backward acknowledgement gives 0 + 50 = 50, below the current 200, so it is logged and the
  // page stays.
  EXPECT_EQ(member(page_json().get(), "i"), "200");
  EXPECT_TRUE(test_log().contains("send device index is error,old:200,new:50"));
  // 200 + 50 = 250 reaches the device count, so nothing more is built and the last page stays.
  EXPECT_EQ(ack(request_handle_devOnlineRes, R"({"t":"DevOnlineRes","i":200,"num":50})").rc, 0);
  EXPECT_EQ(member(page_json().get(), "i"), "200");
  EXPECT_TRUE(test_log().contains("index_start:250 more than devCnt 250"));
}

// The next index is i + num only while both are non-negative integers and the sum fits an int: 3 +
// 4 = 7, while a negative value, 2147483647 + 1, 2147483000 + 2147483000, a string, a missing i
// and 1e300 each give -1.
TEST_F(MiniAppPush, AcknowledgedIndexesThatSendNothing) {
  struct Case {
    const char* ack;
    long long next;
  } cases[] = {
      {R"({"i":3,"num":4})", 7},
      {R"({"i":-1,"num":4})", -1},
      {R"({"i":3,"num":-4})", -1},
      {R"({"i":2147483647,"num":1})", -1},
      {R"({"i":2147483000,"num":2147483000})", -1},
      {R"({"i":"3","num":4})", -1},
      {R"({"num":4})", -1},
      {R"({"i":1e300,"num":1})", -1},
  };
  for (const Case& c : cases) {
    kivo_cjson_ptr o(cJSON_Parse(c.ack));
    EXPECT_EQ(kivo_miniapp_next_index(o.get()), c.next) << c.ack;
  }
  add("0000dddd00000001", DEV_TYPE_UDP);
  // With one device a first page is sent; acknowledgements with such indexes make both handlers
  // fail with -1 and leave that page as it was.
  ASSERT_EQ(checkRes_devOnlinePush_send(nullptr, 0, true), 0);
  const std::string first = page();
  EXPECT_EQ(ack(request_handle_devOnlineRes, R"({"t":"DevOnlineRes","i":2147483647,"num":1})").rc, -1);
  EXPECT_EQ(ack(request_handle_checkResRes, R"({"t":"CheckResRes","i":-5,"num":1})").rc, -1);
  EXPECT_EQ(page(), first);
}

TEST_F(MiniAppPush, CheckResultPages) {
  // CheckResPush lists offline devices as failDev; with both devices online the page is empty with
  // sum 0 and checkId 1.
  add("0000dddd00000001", DEV_TYPE_UDP, SERVER_REGISTERED, 1);
  add("0000dddd00000002", DEV_TYPE_FASTCON, SERVER_REGISTERED, 1);
  // Everything online: one page with no failed device.
  ASSERT_EQ(checkRes_checkResPush_send(nullptr, 0, true), 0);
  EXPECT_EQ(page(), R"({"t":"CheckResPush","failDev":[],"i":0,"sum":0,"checkId":1})");
  // A new check collects the offline devices in registry order.
  for (int i = 3; i < 153; ++i) {
    char mac[32];
    snprintf(mac, sizeof mac, "0000dddd%08d", i);
    add(mac, DEV_TYPE_UDP, SERVER_REGISTERED, 0);
  }
  // The second check gets checkId 2 and the 150 added offline devices as failures, sent 100 per
  // page in registry order.
  ASSERT_EQ(checkRes_checkResPush_send(nullptr, 0, true), 0);
  kivo_cjson_ptr p = page_json();
  EXPECT_EQ(member(p.get(), "checkId"), "2");
  EXPECT_EQ(member(p.get(), "sum"), "150");
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(p.get(), "failDev")), 100);
  EXPECT_STREQ(cJSON_GetArrayItem(cJSON_GetObjectItem(p.get(), "failDev"), 0)->valuestring, "0000dddd00000003");
  EXPECT_EQ(ack(request_handle_checkResRes, R"({"t":"CheckResRes","i":0,"num":100})").rc, 0);
  p = page_json();
  EXPECT_EQ(member(p.get(), "i"), "100");
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(p.get(), "failDev")), 50);
  // 100 + 50 = 150 reaches the number of failed devices, so no further page is built.
  EXPECT_EQ(ack(request_handle_checkResRes, R"({"t":"CheckResRes","i":100,"num":50})").rc, 0);
  EXPECT_TRUE(test_log().contains("index_start:150 more than fail dev number 150"));
}

TEST_F(MiniAppPush, DeviceListSyncOfRegisteredDevices) {
  // Sync of the persisted device list: the 25 UDP devices are counted, the FASTCON device is not,
  // and pages carry 10 entries each.
  for (int i = 0; i < 25; ++i) {
    char mac[32];
    snprintf(mac, sizeof mac, "0000eeee%08d", i);
    add(mac, DEV_TYPE_UDP);
  }
  add("0000eeee99999999", DEV_TYPE_FASTCON);
  HandlerResult r = ack(request_handle_syncPersistent, R"({"t":"syncPersistent","oper":1,"type":3})");
  ASSERT_EQ(r.rc, 0);
  kivo_cjson_ptr reply = parse(r);
  EXPECT_EQ(member(reply.get(), "t"), "\"syncPersistentAck\"");
  EXPECT_EQ(member(reply.get(), "sum"), "25");
  kivo_cjson_ptr p = page_json();
  EXPECT_EQ(member(p.get(), "t"), "\"devListPush\"");
  EXPECT_EQ(member(p.get(), "sum"), "25");
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(p.get(), "devList")), 10);
  // Acknowledging i 0 with num 10 moves to i 10, whose first entry is the eleventh device,
  // 0000eeee00000010.
  EXPECT_EQ(ack(request_handle_devListPushRes, R"({"t":"devListPushRes","i":0,"num":10,"sum":25})").rc, 0);
  p = page_json();
  EXPECT_EQ(member(p.get(), "i"), "10");
  EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(cJSON_GetObjectItem(p.get(), "devList"), 0), "mac")->valuestring,
               "0000eeee00000010");
  // The last acknowledgement ends the sync and cancels the repetition.
  EXPECT_EQ(ack(request_handle_devListPushRes, R"({"t":"devListPushRes","i":20,"num":5,"sum":25})").rc, 0);
  EXPECT_TRUE(test_log().contains("sync done!"));
  EXPECT_EQ(kivo_miniapp_repeat(), 10);
  // "oper" 0 ends the synchronisation: later acknowledgements push nothing.
  EXPECT_EQ(ack(request_handle_syncPersistent, R"({"t":"syncPersistent","oper":0})").rc, 0);
  // After oper 0 an acknowledgement has no sync to continue and fails with -1; oper 3 is rejected
  // and logged.
  EXPECT_EQ(ack(request_handle_devListPushRes, R"({"t":"devListPushRes","i":0,"num":10,"sum":25})").rc, -1);
  EXPECT_EQ(ack(request_handle_syncPersistent, R"({"t":"syncPersistent","oper":3,"type":3})").rc, -1);
  EXPECT_TRUE(test_log().contains("value error!"));
}

}  // namespace

TEST_F(MiniAppPush, ActivationOutcomeIsPushedWithRepetition) {
  // Activation success is pushed as r 200 and failure as r 500, each posted like any page; once
  // the mini app is deleted there is no target and the push returns -1.
  ASSERT_EQ(miniApp_activation_res_push(1), 0);
  EXPECT_EQ(page(), R"({"t":"activationPush","r":200})");
  ASSERT_TRUE(posted(1));
  ASSERT_EQ(miniApp_activation_res_push(0), 0);
  EXPECT_EQ(page(), R"({"t":"activationPush","r":500})") << "the pairing timed out";
  ASSERT_TRUE(posted(2));
  ASSERT_EQ(product_delete_subdev_form_host("miniApp"), 0);
  EXPECT_EQ(miniApp_activation_res_push(1), -1) << "no mini app bound";
}
