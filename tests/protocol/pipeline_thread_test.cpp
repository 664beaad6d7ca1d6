// The pipeline with its threads: the queue hand-over, the event-loop
// callback, the syncDone burst, and devices deleted while requests and
// events about them are queued.
#include <cstdlib>
#include <thread>

#include "fastcon/fastcon_queue.h"
#include "mqtt/local_mqtt_event.h"
#include "pipeline_fixture.h"
#include "daemon/kivo_event_cb.h"
#include "daemon/kivo_startup.h"
#include "protocol/monitor/kivo_default_scene.h"
#include "protocol/monitor/kivo_net_monitor.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_event_loop.h"
#include "runtime/kivo_queue.h"
#include "runtime/kivo_timer.h"

namespace {

// Each test starts with no request task, event loop, timer or queue left over from an earlier
// test, and with the event callback state reset; TearDown stops everything again.
class PipelineThreads : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    stop_all();
    kivo_event_cb_reset_for_test();
  }
  void TearDown() override {
    stop_all();
    PipelineTest::TearDown();
  }
  // The request task, event loop and timer stop before the queues are reset, so none of them sends
  // into a queue that is being cleared.
  static void stop_all() {
    kivo_request_task_stop_for_test();
    kivo_event_loop_shutdown();
    kivo_timer_shutdown();
    kivo_queue_reset_all();
  }
  // The daemon's request service (pipeline thread, event loop, heart-beat
  // timer) with this fixture's tables and writer put back in place of the
  // daemon's before any request is queued.
  static void start_service() {
    ASSERT_EQ(kivo_request_service_start(), 0);
    kivo_pipeline_set_handles(kTestHandles);
    kivo_pipeline_set_send_handles(kTestBuilders);
    kivo_pipeline_set_writer(capture_writer);
  }
  // Receives one request (queue must hold one); its heap context is returned.
  static bool recv_one(std::string* data, dev_socket_t* sock, void** ctx, request_ctx_kind_t* kind,
                       data_type_t* dt) {
    // Checking the count first lets the call return false on an empty queue instead of waiting, so
    // a loop over it drains the queue and ends.
    if (kivo_queue_count(kivo_request_queue_handle()) <= 0) return false;
    // One static buffer is reused by every call; the text is copied out by r.size before the next
    // call overwrites it.
    static char buf[KIVO_REQUEST_BUF_SIZE];
    request_type_t r{};
    r.data = buf;
    r.sockinfo = sock;
    // On success the context belongs to the caller, who frees it.
    if (kivo_request_queue_recv(&r) != 0) return false;
    *data = std::string(buf, r.size);
    *ctx = r.ctx;
    *kind = r.ctx_kind;
    *dt = r.data_type;
    return true;
  }
};

}  // namespace

TEST_F(PipelineThreads, QueueHandsOverCopiesAndRefusesWithoutBlocking) {
  int token = 1;
  // Before the queue exists, the send fails at once and is logged.
  EXPECT_EQ(kivo_send_packet("scan", SOCKET_CONNECT_TYPE_BROADCAST, &token), -1) << "no queue yet";
  EXPECT_TRUE(test_log().contains("kivo_send_packet queue send is fail!"));
  // Only the queue is created, without the pipeline thread, so each request stays queued for
  // recv_one.
  ASSERT_EQ(kivo_request_queue_create_for_test(), 0);

  // The builder name is queued as it is, with no socket (fd -1), marked send-only, with a heap
  // copy of the MAC as context.
  ASSERT_EQ(kivo_send_packet_dev("binCmd", SOCKET_CONNECT_TYPE_UDP, kDev), 0);
  std::string data;
  dev_socket_t sock{};
  void* ctx = nullptr;
  request_ctx_kind_t kind{};
  data_type_t dt{};
  ASSERT_TRUE(recv_one(&data, &sock, &ctx, &kind, &dt));
  EXPECT_EQ(data, "binCmd");
  EXPECT_EQ(sock.fd, -1);
  EXPECT_EQ(sock.type, SOCKET_CONNECT_TYPE_UDP);
  EXPECT_EQ(dt, DATA_TYPE_ONLY_SEND);
  ASSERT_EQ(kind, REQUEST_CTX_DEVICE_MAC);
  EXPECT_STREQ(static_cast<char*>(ctx), kDev);
  free(ctx);

  // An empty array and null give the connect text with both lists empty, sent over MQTT with no
  // context.
  ASSERT_EQ(kivo_send_udpdev_connect(cJSON_CreateArray(), nullptr), 0);
  ASSERT_TRUE(recv_one(&data, &sock, &ctx, &kind, &dt));
  EXPECT_EQ(data, "{\"t\":\"connect\",\"onlineSub\":[],\"offlineSub\":[]}");
  EXPECT_EQ(sock.type, SOCKET_CONNECT_TYPE_MQTT);
  EXPECT_EQ(dt, DATA_TYPE_NEED_PARSE);
  EXPECT_EQ(ctx, nullptr);

  // A payload larger than the request buffer is dropped on receive and its
  // context released (the sanitizer build checks the release).
  std::string big(KIVO_REQUEST_BUF_SIZE, 'x');
  dev_socket_t s{};
  s.type = SOCKET_CONNECT_TYPE_UDP;
  request_type_t r{};
  r.data_type = DATA_TYPE_NEED_PARSE;
  r.data = big.data();
  // The size equals KIVO_REQUEST_BUF_SIZE, and the test expects even that to be refused on
  // receive.
  r.size = static_cast<uint32_t>(big.size());
  r.sockinfo = &s;
  r.ctx = strdup(kDev);
  r.ctx_kind = REQUEST_CTX_TARGET_MAC;
  ASSERT_EQ(kivo_request_queue_send(&r), 0);
  // A second static buffer, separate from the one recv_one uses.
  static char buf[KIVO_REQUEST_BUF_SIZE];
  request_type_t in{};
  in.data = buf;
  in.sockinfo = &s;
  EXPECT_EQ(kivo_request_queue_recv(&in), -1);
  EXPECT_TRUE(test_log().contains("does not fit the request buffer"));

  // A full queue fails the send at once; the sender's copies are freed and
  // the caller keeps its context.
  int sent = 0;
  while (kivo_send_packet("scan", SOCKET_CONNECT_TYPE_BROADCAST, nullptr) == 0 && sent < 5000) ++sent;
  // The 5000 cap stops the loop if sends never fail; a count below the cap means the queue filled
  // and refused.
  EXPECT_LT(sent, 5000);
  char* mine = strdup(kDev);
  r = request_type_t{};
  r.data = const_cast<char*>("x");
  r.size = 1;
  r.sockinfo = &s;
  r.ctx = mine;
  r.ctx_kind = REQUEST_CTX_DEVICE_MAC;
  EXPECT_EQ(kivo_request_queue_send(&r), -1);
  free(mine);
  // Drains the "scan" entries; they carry no context, so nothing is freed.
  while (recv_one(&data, &sock, &ctx, &kind, &dt)) {
  }
}

TEST_F(PipelineThreads, EventCallbackLooksDevicesUpAgain) {
  ASSERT_EQ(kivo_request_queue_create_for_test(), 0);
  kivo_subdev_list* d = add_dev(kDev);
  ASSERT_NE(d, nullptr);
  {
    // The socket type is changed under the registry lock, which guards the device records the
    // callback reads.
    auto g = product_registry_lock();
    d->dev_socket.type = SOCKET_CONNECT_TYPE_TCP;
  }
  // The callback finds the device by MAC and queues binCmd on that device's own socket type.
  EXPECT_EQ(kivo_event_loop_cb(KIVO_EVENT_BIN_CMD, kivo_event_mac_ctx(kDev)), 0);
  std::string data;
  dev_socket_t sock{};
  void* ctx = nullptr;
  request_ctx_kind_t kind{};
  data_type_t dt{};
  ASSERT_TRUE(recv_one(&data, &sock, &ctx, &kind, &dt));
  EXPECT_EQ(data, "binCmd");
  EXPECT_EQ(sock.type, SOCKET_CONNECT_TYPE_TCP) << "TCP because the device is on TCP";
  EXPECT_EQ(kind, REQUEST_CTX_DEVICE_MAC);
  free(ctx);

  // Once the device is deleted, events naming it return -1 and leave the queue empty.
  ASSERT_EQ(product_delete_subdev_form_host(kDev), 0);
  EXPECT_EQ(kivo_event_loop_cb(KIVO_EVENT_BIN_CMD, kivo_event_mac_ctx(kDev)), -1);
  EXPECT_EQ(kivo_event_loop_cb(KIVO_EVENT_DEVINFO_NEWLY, kivo_event_mac_ctx(kDev)), -1);
  EXPECT_TRUE(test_log().contains("device is gone, event skipped"));
  EXPECT_EQ(kivo_queue_count(kivo_request_queue_handle()), 0);

  // Text contexts are freed; clearing the retained device information queues
  // one publication on the local bus.
  const size_t queued = local_mqtt_pub_ctrl_count() + local_mqtt_pub_status_count();
  EXPECT_EQ(kivo_event_loop_cb(KIVO_EVENT_HTTP_DEL_DEVINFO, strdup(kDev)), 0);
  // Both publication channels are summed, since the test expects exactly one more publication,
  // whichever channel carries it.
  EXPECT_EQ(local_mqtt_pub_ctrl_count() + local_mqtt_pub_status_count(), queued + 1);
  EXPECT_EQ(kivo_event_loop_cb(KIVO_EVENT_ROOM_LIST, strdup("[]")), 0);  // published
  EXPECT_EQ(kivo_event_loop_cb(4110, nullptr), 0) << "unlisted numbers do nothing";

  // The connect upload queues the plain "connect" request over MQTT.
  EXPECT_EQ(kivo_event_loop_cb(KIVO_EVENT_CONNECT_UPLOAD, nullptr), 0);
  // The connect upload needs no context and queues the same plain connect text seen above.
  ASSERT_TRUE(recv_one(&data, &sock, &ctx, &kind, &dt));
  EXPECT_EQ(data, "{\"t\":\"connect\",\"onlineSub\":[],\"offlineSub\":[]}");
}

TEST_F(PipelineThreads, DefaultSceneAndHostStatus) {
  EXPECT_EQ(kivo_send_default_scene(0x000101), -1);
  EXPECT_TRUE(test_log().contains("classId control"));
  EXPECT_EQ(kivo_send_default_scene(0x000003), -1);
  EXPECT_TRUE(test_log().contains("sceneId is err, 3!"));
  // A value that is sent returns 0, and the log line names the device type it went to.
  EXPECT_EQ(kivo_send_default_scene(0x000001), 0);
  EXPECT_TRUE(test_log().contains("send to DEV_TYPE_OPGATEWAY"));
  EXPECT_EQ(kivo_send_default_scene(0x020002), 0);
  EXPECT_TRUE(test_log().contains("send to DEV_TYPE_OPDEV"));

  // The flag is cleared first, so the test sees a failed send leave it false and a successful one
  // set it.
  kivo_first_send_hostStatus_set(false);
  int state = 0;
  EXPECT_EQ(kivo_send_hoststatus_to_mqtt(state), -1);
  EXPECT_TRUE(test_log().contains("The mqtt server is disconnected!"));
  EXPECT_FALSE(kivo_first_send_hostStatus_get());
  state = 1;
  EXPECT_EQ(kivo_send_hoststatus_to_mqtt(state), 0);
  EXPECT_TRUE(kivo_first_send_hostStatus_get());
}

TEST_F(PipelineThreads, SyncDoneBurstSendsTenTimesAndResets) {
  ASSERT_NE(add_dev(kDev), nullptr);
  start_service();
  // start_service arms the heart-beat timer; waiting for the pipeline's running line makes sure
  // the event reaches a running thread.
  EXPECT_TRUE(test_log().contains("hb_timeout timer is success, id : "));
  EXPECT_TRUE(wait_until([] { return test_log().contains("request_handle is running"); }));
  ASSERT_EQ(kivo_event_loop_send(KIVO_EVENT_SYNC_DONE, kivo_event_mac_ctx(kDev)), 0);
  // Ten writes arrive, and then the repeat counter back at 0 marks the burst as finished.
  ASSERT_TRUE(wait_until([] { return written().size() >= 10; }));
  ASSERT_TRUE(wait_until([] { return kivo_event_syncDone_repeat() == 0; }));
  kivo_clock_sleep_ms(300);  // a short quiet window: a wrong eleventh send would show in it
  auto w = written();
  EXPECT_EQ(w.size(), 10u);
  for (const auto& x : w) {
    EXPECT_EQ(x.mac, kDev);
    // Each write is opened with the device key and must be b_syncDone's reply.
    EXPECT_EQ(inner_of(x.data, kDevKey), "{\"t\":\"syncDone\"}");
  }
  EXPECT_EQ(kivo_event_syncDone_repeat(), 0);
  EXPECT_NE(fastcon_timer_word(FT_SUBLIST_REFRESH), 0) << "the fastcon device table is rebuilt";

  // A second trigger runs a second full burst.
  clear_captures();
  // The second trigger carries no MAC context, yet it still gives a full burst of ten writes.
  ASSERT_EQ(kivo_event_loop_send(KIVO_EVENT_SYNC_DONE, nullptr), 0);
  ASSERT_TRUE(wait_until([] { return written().size() >= 10; }));
  ASSERT_TRUE(wait_until([] { return kivo_event_syncDone_repeat() == 0; }));
}

TEST_F(PipelineThreads, DevicesDeletedWhileTheirWorkIsQueued) {
  // Twenty devices, of which the ten with even indexes are deleted while work about all of them is
  // being queued.
  constexpr int kDevices = 20;
  std::vector<std::string> macs;
  for (int i = 0; i < kDevices; ++i) {
    // 16 characters and a terminator: "0000cccc" and then i in eight hex digits, so i = 10 gives
    // "0000cccc0000000a".
    char mac[17];
    snprintf(mac, sizeof mac, "0000cccc%08x", i);
    macs.emplace_back(mac);
    ASSERT_NE(add_dev(mac), nullptr);
  }
  start_service();
  // For each device, three items: a raw status envelope sealed with kDevKey, a queued binCmd, and
  // a BIN_CMD event that turns into a binCmd request.
  std::thread producer([&] {
    for (const auto& m : macs) {
      std::string env = envelope("{\"t\":\"status\"}", 0, kDevKey, m.c_str(), "");
      dev_socket_t s{};
      // fd -1: there is no real socket behind the request.
      s.fd = -1;
      s.type = SOCKET_CONNECT_TYPE_UDP;
      request_type_t r{};
      r.data_type = DATA_TYPE_NEED_PARSE;
      r.data = env.data();
      r.size = static_cast<uint32_t>(env.size());
      r.sockinfo = &s;
      (void)kivo_request_queue_send(&r);
      (void)kivo_send_packet_dev("binCmd", SOCKET_CONNECT_TYPE_UDP, m.c_str());
      (void)kivo_event_loop_send(KIVO_EVENT_BIN_CMD, kivo_event_mac_ctx(m.c_str()));
    }
  });
  // Runs alongside the producer, so any item may find its device already gone or still present.
  std::thread deleter([&] {
    for (int i = 0; i < kDevices; i += 2) (void)product_delete_subdev_form_host(macs[i].c_str());
  });
  producer.join();
  deleter.join();
  // The connect upload goes behind every queued event and request.
  ASSERT_EQ(kivo_event_loop_send(KIVO_EVENT_CONNECT_UPLOAD, nullptr), 0);
  // Waits up to ten seconds for the connect handler's record.
  ASSERT_TRUE(wait_until(
      [] {
        for (const auto& s : seen())
          if (s.name == "connect") return true;
        return false;
      },
      std::chrono::seconds(10)));
  // Every other record must carry kDevKey and a MAC of this test, so no handler or builder was
  // given a record of another device or of a deleted one.
  int handled = 0;
  for (const auto& s : seen()) {
    if (s.name == "connect") continue;
    ++handled;
    EXPECT_EQ(s.dev_key, kDevKey) << s.name << " got a record that is not the device's";
    EXPECT_EQ(s.dev_mac.substr(0, 8), "0000cccc");
  }
  // Odd devices stay: each got its status reply and two binCmd sends.
  EXPECT_GE(handled, 3 * kDevices / 2);
  // The lower bound, 3 * 20 / 2 = 30, is the ten kept devices times three items; the upper, 60, is
  // every item of every device handled before its deletion.
  EXPECT_LE(handled, 3 * kDevices);
}

// Names are compared pairwise and case-insensitively, so no name appears twice even in a different
// case; each row needs a key_type of at most 2 and a handler.
TEST(HandleTables, EveryCommandNameOnceWithItsHandler) {
  size_t rows = 0;
  for (const request_handle_t* r = kivo_handles_built(); r->name; ++r, ++rows) {
    for (const request_handle_t* q = r + 1; q->name; ++q) EXPECT_STRCASENE(r->name, q->name);
    EXPECT_LE(r->key_type, 2) << r->name;
    EXPECT_NE(r->func, nullptr) << r->name << " has no handler";
  }
  // A row added or removed changes these counts, and the expectations must change with it.
  EXPECT_EQ(rows, 43u);
  rows = 0;
  for (const request_send_handle_t* r = kivo_send_handles_built(); r->name; ++r, ++rows)
    for (const request_send_handle_t* q = r + 1; q->name; ++q) EXPECT_STRCASENE(r->name, q->name);
  EXPECT_EQ(rows, 13u);
}
