// The network monitor's cycles against a played supplicant and probe, the
// heart-beat sweep, the debounced connection-status upload, the host status
// reports and the Wi-Fi confirmation.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "bus/kivo_bus_state.h"
#include "pipeline_fixture.h"
#include "protocol/monitor/kivo_net_monitor.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_event_loop.h"
#include "runtime/kivo_events.h"
#include "runtime/kivo_queue.h"
#include "runtime/kivo_timer.h"
#include "support/bus_capture.h"
#include "support/fake_clock.h"
#include "support/fake_supplicant.h"
#include "update/kivo_host_run_info.h"
#include "wifi/kivo_wifi_manager.h"

namespace {

// Event ids recorded by the event-loop callback; the loop handles events on its own thread, so
// every read and write of this vector takes g_ev_lock.
std::mutex g_ev_lock;
std::vector<int> g_events;
// Callback given to kivo_event_loop_init. It records each event id and returns 0 for every event,
// so the tests see events but never change how they are handled.
int record_event(kivo_event_loop_t e, void*) {
  std::lock_guard<std::mutex> g(g_ev_lock);
  g_events.push_back(e);
  return 0;
}
// Counts how often an event id has been recorded so far. The loop handles events asynchronously,
// so callers poll this through wait_until instead of checking once.
int events_of(int event) {
  std::lock_guard<std::mutex> g(g_ev_lock);
  return static_cast<int>(std::count(g_events.begin(), g_events.end(), event));
}

// One drained request: its text, the socket's connect type and the context pointer read as a
// number. For example, 2 is expected for a successful bleinfo confirmation.
struct Queued {
  std::string text;
  connect_type_t type;
  intptr_t ctx;
};

// Takes the requests queued for the pipeline.
std::vector<Queued> queued() {
  std::vector<Queued> out;
  // The receive buffer is static and reused. Each request's text is copied into a std::string of
  // r.size bytes before the next receive overwrites it.
  static char buf[KIVO_REQUEST_BUF_SIZE];
  // Drains until the queue is empty, but stops at the first failed receive instead of retrying it.
  while (kivo_queue_count(kivo_request_queue_handle()) > 0) {
    dev_socket_t sock{};
    request_type_t r{};
    r.data = buf;
    r.sockinfo = &sock;
    if (kivo_request_queue_recv(&r) != 0) break;
    out.push_back({std::string(buf, r.size), sock.type, reinterpret_cast<intptr_t>(r.ctx)});
  }
  return out;
}
// Counts connection-status uploads, recognised by a "t":"connect" member anywhere in the request
// text.
int uploads(const std::vector<Queued>& q) {
  return static_cast<int>(std::count_if(q.begin(), q.end(), [](const Queued& r) {
    return r.text.find(R"("t":"connect")") != std::string::npos;
  }));
}

class NetMonitor : public PipelineTest {
 protected:
  // Installs the fake supplicant as the command runner and keeps the old runner for TearDown. It
  // clears Wi-Fi, monitor, timer and queue state and recreates the request queue. It then stores a
  // matched (1), offline (0) host whose credentials are the ones connected() uses. Publications
  // from this setup are discarded so that net_events sees only what the test causes.
  void SetUp() override {
    PipelineTest::SetUp();
    sup_ = std::make_shared<FakeSupplicant>();
    previous_ = kivo_runner_install(sup_);
    kivo_wifi_reset_for_test();
    kivo_net_monitor_reset_for_test();
    kivo_timer_shutdown();
    kivo_queue_reset_all();
    ASSERT_EQ(kivo_request_queue_create_for_test(), 0);
    {
      std::lock_guard<std::mutex> g(g_ev_lock);
      g_events.clear();
    }
    (void)product_set_match_status(1);
    (void)product_set_net_status(0);
    (void)product_set_ssid("HomeNet");
    (void)product_set_wifiPsw("password-one");
    (void)take_bus_publications();
    kivo_clock_use_fake(1700000000);
  }
  // Stops the loop and timers before resetting the monitor and queues, so no callback runs against
  // state being torn down. Only then is the previous command runner put back.
  void TearDown() override {
    kivo_event_loop_shutdown();
    kivo_timer_shutdown();
    kivo_net_monitor_reset_for_test();
    kivo_queue_reset_all();
    kivo_runner_install(previous_);
    PipelineTest::TearDown();
  }

  // Associated with the stored network before the first cycle.
  void connected() {
    // The supplicant must be running for wifi_connect to succeed. The status is then forced to
    // WIFI_SUCCESS so the first cycle treats the link as up.
    sup_->set_running(true);
    ASSERT_EQ(wifi_connect("HomeNet", "password-one"), 0);
    kivo_wifi_status_set(WIFI_SUCCESS);
  }

  // Runs one monitor cycle, the clock pumped through its pauses.
  void cycle() {
    // The pump exists only for this call. The cycle's pauses are therefore served by the fake
    // clock, and st_ keeps failure counts and the cycle number for the next call.
    ClockPump pump(1000);
    net_monitor_cycle(&st_);
  }

  // "net" host events published since the last call.
  std::vector<std::string> net_events() {
    // Only "/host" publications are kept. Each body is searched for both exact net rows, so a body
    // holding both yields two entries.
    std::vector<std::string> out;
    for (const bus_publication_t& p : take_bus_publications()) {
      if (p.topic != "/host") continue;
      if (p.body.find(R"({"cols":["net"],"dat":["unconnect"]})") != std::string::npos) out.push_back("unconnect");
      if (p.body.find(R"({"cols":["net"],"dat":["connected"]})") != std::string::npos) out.push_back("connected");
    }
    return out;
  }

  // Records every command the monitor runs; count() matches by prefix, as the "ping -w 3 " and
  // "udhcpc -i wlan0" checks show.
  std::shared_ptr<FakeSupplicant> sup_;
  std::shared_ptr<kivo_command_runner_t> previous_;
  // Monitor state carried from cycle to cycle; tests read and preset wifi_failures, probe and
  // cycles directly.
  net_monitor_state_t st_;
};

using Strings = std::vector<std::string>;

// Traces the probe thresholds. The first success sets status 1 and refreshes DHCP, one failed
// cycle is absorbed, and the second in a row sets 0 and publishes "unconnect" once. Later failed
// cycles only restart DHCP, and the first answered probe sets 1 and publishes "connected" once.
TEST_F(NetMonitor, LossIsAnnouncedOnceAfterTwoFailedCyclesAndTheRecoveryOnce) {
  connected();
  cycle();  // the first success: status 1, DHCP refreshed, nothing announced
  EXPECT_EQ(product_get_net_status(), 1);
  EXPECT_EQ(net_events(), Strings{});
  EXPECT_EQ(sup_->count("udhcpc -i wlan0 -x hostname:KIVO-HC-QX09"), 1);
  EXPECT_EQ(product_get_LwIP_ip(), "192.168.50.7");

  sup_->set_internet(false);
  // Clearing the record makes each command count below cover only the cycles run after it.
  sup_->clear_commands();
  cycle();  // one failed cycle is tolerated
  EXPECT_EQ(product_get_net_status(), 1);
  EXPECT_EQ(net_events(), Strings{});
  EXPECT_EQ(sup_->count("ping -w 3 "), 4) << "every target is tried before the cycle counts as lost";
  cycle();
  EXPECT_EQ(product_get_net_status(), 0);
  EXPECT_EQ(net_events(), Strings{"unconnect"});
  sup_->clear_commands();
  // A third failed cycle in a row runs killall and then a fresh udhcpc, each exactly once.
  cycle();  // still lost: DHCP restarted, the loss not announced again
  EXPECT_EQ(net_events(), Strings{});
  EXPECT_EQ(sup_->count("killall udhcpc"), 1);
  EXPECT_EQ(sup_->count("udhcpc -i wlan0"), 1);

  sup_->set_internet(true);
  sup_->clear_commands();
  cycle();
  EXPECT_EQ(product_get_net_status(), 1);
  EXPECT_EQ(net_events(), Strings{"connected"});
  EXPECT_EQ(sup_->count("udhcpc -i wlan0"), 1);
  EXPECT_EQ(sup_->count("ping -w 3 "), 1) << "probing stops at the first answer";
  cycle();
  EXPECT_EQ(net_events(), Strings{});
}

// Each failure is followed by a success before a second failure can come, so the two-failure
// threshold is never reached.
TEST_F(NetMonitor, SingleFailedCyclesBetweenSuccessesNeverAnnounceALoss) {
  connected();
  cycle();
  for (int i = 0; i < 3; ++i) {
    sup_->set_internet(false);
    cycle();
    sup_->set_internet(true);
    cycle();
  }
  EXPECT_EQ(product_get_net_status(), 1);
  EXPECT_EQ(net_events(), Strings{});
}

// With the link not COMPLETED, the cycle counts a Wi-Fi failure and leaves probe at 0. It pings
// nothing and only re-enables the stored network 0.
TEST_F(NetMonitor, WifiDownReconnectsWithoutProbingAndRestartsTheRadioEvery50Failures) {
  connected();
  sup_->set_link("DISCONNECTED");
  sup_->clear_commands();
  cycle();
  EXPECT_EQ(st_.wifi_failures, 1u);
  EXPECT_EQ(st_.probe, 0);
  EXPECT_EQ(sup_->count("ping"), 0);
  EXPECT_EQ(sup_->count("wpa_cli -i wlan0 enable_network 0"), 1) << "reconnect with the stored network";
  EXPECT_EQ(sup_->networks().size(), 1u) << "no network added per retry";

  // Jumps the counter ahead. Cycle 49 keeps the radio up, cycle 50 stops the supplicant, and cycle
  // 51 starts it again and adds the network afresh.
  st_.wifi_failures = 48;
  cycle();
  EXPECT_TRUE(sup_->running());
  cycle();  // the 50th failure switches the radio off...
  EXPECT_EQ(st_.wifi_failures, 50u);
  EXPECT_FALSE(sup_->running());
  EXPECT_TRUE(test_log().contains("Restart the service every 50 times."));
  sup_->clear_commands();
  cycle();  // ...and the next cycle on again, with the network configured anew
  EXPECT_TRUE(sup_->running());
  EXPECT_EQ(sup_->count("wpa_supplicant -i wlan0"), 1);
  EXPECT_EQ(sup_->count("wpa_cli -i wlan0 add_network"), 1);

  // 300 becomes 301. That is past the 300 limit, so the reboot message is logged, but 301 is not a
  // multiple of 50, so the supplicant is not restarted.
  st_.wifi_failures = 300;  // 301 failures: past 300 and not a restart
  test_log().clear();
  cycle();
  EXPECT_TRUE(test_log().contains("Reboot it after 300 times."));
  EXPECT_TRUE(sup_->running());

  // A completed link clears the failure count in the same cycle and sets the net status to 1.
  sup_->set_link("COMPLETED");
  cycle();
  EXPECT_EQ(st_.wifi_failures, 0u);
  EXPECT_EQ(product_get_net_status(), 1);
}

// Match status 0 and a factory query returning 1 each make the cycle return before running any
// command or counting a cycle.
TEST_F(NetMonitor, UnmatchedHostOrFactoryModeDoesNothing) {
  connected();
  sup_->clear_commands();
  (void)product_set_match_status(0);
  cycle();
  EXPECT_TRUE(sup_->commands().empty());
  (void)product_set_match_status(1);
  kivo_net_monitor_set_factory_query([] { return 1; });
  cycle();
  EXPECT_TRUE(sup_->commands().empty());
  EXPECT_EQ(st_.cycles, 0u);
}

// The count goes from 86399 to 86400 without calibrating. The next cycle passes 86400, sets
// calibration to 0, resets the count and logs the daily sync.
TEST_F(NetMonitor, TimeIsCalibratedAfter86400ConnectedCycles) {
  connected();
  (void)product_set_time_calibration(2);
  st_.cycles = 86399;
  cycle();  // 86400: not yet
  EXPECT_EQ(product_get_time_calibration(), 2);
  cycle();
  EXPECT_EQ(product_get_time_calibration(), 0);
  EXPECT_EQ(st_.cycles, 0u);
  EXPECT_TRUE(test_log().contains("Triggering 24-hour periodic synchronization of system time."));
}

// Argument 1 makes the DHCP restart target eth0: kill, then relaunch in the background. Of the
// carrier readings tried, a missing file, "1\n" and an empty file all report 1; only "0\n" reports
// no carrier.
TEST_F(NetMonitor, DhcpRestartAndEthernetCarrier) {
  {
    ClockPump pump(1000);
    exe_udhcpc_restart(1);
  }
  EXPECT_EQ(sup_->commands(),
            (Strings{"killall udhcpc", "udhcpc -i eth0 -x hostname:KIVO-HC-QX09 >/dev/null 2>&1 &"}));
  const std::string carrier = kivo_path(KIVO_PATH_ETH0_CARRIER);
  std::remove(carrier.c_str());
  EXPECT_EQ(net_eth_connect_status(), 1) << "unreadable carrier";
  for (const auto& [text, want] : std::vector<std::pair<std::string, int>>{{"1\n", 1}, {"0\n", 0}, {"", 1}}) {
    write_file(carrier, text);
    EXPECT_EQ(net_eth_connect_status(), want) << text;
  }
  std::remove(carrier.c_str());
}

// ---- heart-beat sweep and upload debounce -------------------------------------

TEST_F(NetMonitor, HeartBeatSweepTakesSilentDevicesOfflineAndBackButNotCentralControllers) {
  // The clock moves an hour ahead so that now minus every age below stays positive.
  ASSERT_EQ(kivo_event_loop_init(record_event), 0);
  kivo_clock_advance_ms(3600 * 1000);  // ticks well above the time-out
  const long now = kivo_get_ticks();
  struct Dev {
    const char* mac;
    dev_type_t type;
    // Milliseconds since the last heart-beat. UDP at 9000 is fresh and at 9001 is silent, so the
    // limit lies between the two.
    long age;  // -1: no heart-beat kept
    uint8_t online, want;
  } devs[] = {
      {"0000aaaa00000011", DEV_TYPE_UDP, 9000, 0, 1},         // fresh again: online
      {"0000aaaa00000012", DEV_TYPE_UDP, 9001, 1, 0},         // silent: offline
      {"0000aaaa00000013", DEV_TYPE_WIFI, 20000, 1, 0},
      {"0000aaaa00000014", DEV_TYPE_PWRGATEWAY, 100, 1, 1},
      {"0000aaaa00000015", DEV_TYPE_GATEWAY, 9001, 0, 0},
      {"0000aaaa00000016", DEV_TYPE_CENTCTRL, -1, 1, 1},      // central controllers keep no heart-beat
      {"0000aaaa00000017", DEV_TYPE_CAN, 20000, 1, 1},        // not network-attached
  };
  for (const Dev& d : devs) {
    kivo_subdev_list* e = add_dev(d.mac, d.type);
    // The registry lock is held while each new record is written and is released at the end of
    // each pass.
    auto registry = product_registry_lock();
    e->online = d.online;
    // -1 cast to unsigned long stands for "no heart-beat kept". Central controllers carry it and
    // must stay online regardless.
    e->hb_ticks = d.age < 0 ? static_cast<unsigned long>(-1) : static_cast<unsigned long>(now - d.age);
  }
  // Moves the clock by the loop's pace so the event posted by the sweep is handled while the test
  // waits.
  ClockPump pump(KIVO_EVENT_LOOP_PACE_MS);  // the event loop's pause after each event
  hb_timeout_timer_cb(nullptr);
  for (const Dev& d : devs) {
    auto snap = product_subdev_snapshot(d.mac);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->rec.online, d.want) << d.mac;
  }
  EXPECT_TRUE(test_log().contains("dev '0000aaaa00000012' is hb timeout, set off-line!"));
  // Two devices change state but one upload event is expected: the sweep posts once, not once per
  // device.
  ASSERT_TRUE(wait_until([] { return events_of(KIVO_EVENT_CONNECT_UPLOAD) == 1; }));

  // Again with every heart-beat clear of the limit (the pump moves the clock):
  // nothing changes, nothing is posted.
  {
    // Ages are re-based on the current ticks: 100 for devices that should be online and 20000 for
    // the rest. The second sweep therefore finds every device already in the state it would set.
    auto registry = product_registry_lock();
    for (const Dev& d : devs) {
      kivo_subdev_list* e = product_get_subdev_form_host(d.mac);
      if (d.age >= 0) e->hb_ticks = static_cast<unsigned long>(kivo_get_ticks() - (d.want ? 100 : 20000));
    }
  }
  hb_timeout_timer_cb(nullptr);
  // The scan event acts as a marker. Once it is recorded, anything posted before it has been
  // handled, so an upload count still at 1 shows the second sweep posted nothing.
  ASSERT_EQ(kivo_event_loop_send(KIVO_EVENT_SCAN, nullptr), 0);  // handled after anything posted before it
  ASSERT_TRUE(wait_until([] { return events_of(KIVO_EVENT_SCAN) == 1; }));
  EXPECT_EQ(events_of(KIVO_EVENT_CONNECT_UPLOAD), 1);
}

TEST_F(NetMonitor, UploadRequestsCollapseIntoOneTwoSecondsAfterTheLast) {
  // Each timer_handle_bc call is one tick; by the test's own comments, 10 ticks make a second.
  auto ticks = [](int n) {
    for (int i = 0; i < n; ++i) timer_handle_bc();
  };
  // Five requests arrive 10 ticks apart. Each restarts the wait, so nothing is queued while they
  // keep coming.
  for (int i = 0; i < 5; ++i) {
    if (i) ticks(10);  // 1 s between requests
    EXPECT_EQ(kivo_connect_upload_delay(), 0);
  }
  EXPECT_EQ(uploads(queued()), 0);
  // 19 ticks after the last request is still short of 2 s. The 20th tick queues one upload, and 40
  // more ticks queue none.
  ticks(19);
  EXPECT_EQ(uploads(queued()), 0);
  ticks(1);  // 2 s after the last request
  EXPECT_EQ(uploads(queued()), 1);
  ticks(40);
  EXPECT_EQ(uploads(queued()), 0);
}

TEST_F(NetMonitor, TwentyRequestsInABurstForceAnUpload) {
  // Nineteen requests in a row queue nothing. The twentieth forces an upload at once.
  for (int i = 1; i <= 19; ++i) ASSERT_EQ(kivo_connect_upload_delay(), 0);
  EXPECT_EQ(uploads(queued()), 0);
  ASSERT_EQ(kivo_connect_upload_delay(), 0);  // the twentieth
  EXPECT_EQ(uploads(queued()), 1);
  // The wait restarted by the burst still runs, and after its 20 ticks it uploads once more.
  for (int i = 0; i < 20; ++i) timer_handle_bc();
  EXPECT_EQ(uploads(queued()), 1) << "the restarted timer uploads once more";
}

// ---- host status reports ------------------------------------------------------

TEST_F(NetMonitor, HostStatusReportListsItsFieldsInOrder) {
  (void)product_set_restart_time("month", 3);
  (void)product_set_restart_time("day", 14);
  (void)product_set_restart_time("hour", 2);
  (void)product_set_restart_time("minutes", 30);
  // An empty token string so that the report carries no gateway tokens.
  kivo_bus_op_tokens_set("");
  ASSERT_EQ(update_host_mqtt_status(3, 1), 0);
  auto pubs = take_bus_publications();
  ASSERT_EQ(pubs.size(), 1u);
  kivo_cjson_ptr body(cJSON_Parse(pubs[0].body.c_str()));
  ASSERT_TRUE(body) << pubs[0].body;
  kivo_cjson_text cols(cJSON_PrintUnformatted(cJSON_GetObjectItem(body.get(), "cols")));
  // Both the set of fields and their order are checked, since dat values are read back by index
  // into this list.
  EXPECT_STREQ(cols.get(),
               R"(["mac","hid","ver","mid","vender","active","scenelock","BindResult","ipv4","soVer","can","unit",)"
               R"("net","systemStatus","cloud_backup_sw","cloud_backup_time","restart_timer_sw","restart_timer_time",)"
               R"("restart_interval","restore_download","restore_id"])");
  const cJSON* dat = cJSON_GetObjectItem(body.get(), "dat");
  EXPECT_STREQ(cJSON_GetArrayItem(dat, 0)->valuestring, product_get_mac_str().c_str());
  EXPECT_STREQ(cJSON_GetArrayItem(dat, 3)->valuestring, product_get_mid_str().c_str());
  // Index 7 is BindResult; 2 is the value when no bind result has been reported.
  EXPECT_EQ(cJSON_GetArrayItem(dat, 7)->valueint, 2) << "no bind result reported yet";
  EXPECT_STREQ(cJSON_GetArrayItem(dat, 8)->valuestring, product_get_LwIP_ip().c_str()) << "the whole address";
  // Index 17 is restart_timer_time, built from the month, day, hour and minutes stored above.
  EXPECT_STREQ(cJSON_GetArrayItem(dat, 17)->valuestring, "3月14日2时30分");
  // Index 19 is restore_download; the 3 expected there matches the first argument passed above.
  EXPECT_EQ(cJSON_GetArrayItem(dat, 19)->valueint, 3);
  EXPECT_NE(pubs[0].topic.find(product_get_host_mac_str()), std::string::npos) << pubs[0].topic;
  // What the host knows of itself: no plug-in record (the default version),
  // no field-bus device, the cloud link as last announced, the system up.
  EXPECT_STREQ(cJSON_GetArrayItem(dat, 9)->valuestring, "V1.00.16");
  EXPECT_EQ(cJSON_GetArrayItem(dat, 10)->valueint, 0);
  EXPECT_EQ(cJSON_GetArrayItem(dat, 11)->valueint, 0);
  EXPECT_EQ(cJSON_GetArrayItem(dat, 12)->valueint, get_host_net_info());
  EXPECT_EQ(cJSON_GetArrayItem(dat, 13)->valueint, 1);
}

TEST_F(NetMonitor, RunInformationFollowsTheRegistryThePluginRecordAndTheCloudLink) {
  // A plug-in record keyed by this host's mid gives soVer its version; without it the default
  // version appears, as in the previous test.
  write_file(kivo_path(KIVO_PATH_SO_CONFIG), "{\"" + product_get_mid_str() + "\":{\"ver\":\"V2.3.4\"}}");
  kivo_subdev_list_t can = test_subdev_record("0000cccc00000001", DEV_TYPE_CAN);
  can.online = 1;
  ASSERT_NE(test_subdev_add(can), nullptr);
  kivo_subdev_list_t unit = test_subdev_record("0000dddd00000001", DEV_TYPE_485);
  unit.online = 0;
  ASSERT_NE(test_subdev_add(unit), nullptr);
  set_host_net(1);
  // Builds the run record from the registry: CAN is 1 because its device is online, and 485 is 0
  // because its only device is offline.
  ASSERT_EQ(set_host_run_info(), 0);
  EXPECT_EQ(get_host_sover_info(), "V2.3.4");
  EXPECT_EQ(get_host_can_info(), 1);
  EXPECT_EQ(get_host_485_info(), 0) << "its only RS-485 device is offline";
  EXPECT_EQ(get_host_net_info(), 1);
  // Comparing right after building finds no change and returns 0.
  EXPECT_EQ(compare_host_run_info(), 0);
  // The republisher sees a change: the RS-485 device comes back.
  {
    auto g = product_registry_lock();
    product_get_subdev_form_host("0000dddd00000001")->online = 1;
  }
  // compare_host_run_info returns 1 when the recomputed record differs and stores the new values,
  // so the next compare returns 0 again.
  EXPECT_EQ(compare_host_run_info(), 1);
  EXPECT_EQ(get_host_485_info(), 1);
  EXPECT_EQ(compare_host_run_info(), 0);
  // The mini app's host information request is answered with the same record.
  (void)take_bus_publications();
  ASSERT_EQ(hostInfo_response_publish(), 0);
  auto pubs = take_bus_publications();
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_EQ(pubs[0].topic, "host/info/resp");
  EXPECT_NE(pubs[0].body.find(R"({"cols":["devMap","devModel","ipv4","ver","soVer","can","485","net","systemStatus","runTime"],)"
                              R"("dat":["HC-QX09","HC-QX09",")"),
            std::string::npos)
      << pubs[0].body;
  // The values soVer, can, 485, net and systemStatus appear in column order.
  EXPECT_NE(pubs[0].body.find(R"(,"V2.3.4",1,1,1,1,")"), std::string::npos) << pubs[0].body;
  // Restores net to 0 and removes the plug-in record so later tests see the default version.
  set_host_net(0);
  (void)std::remove(kivo_path(KIVO_PATH_SO_CONFIG));
}

TEST_F(NetMonitor, HomeHostStatusCarriesTheIdentityAndTheGatewayTokens) {
  // Tokens are set only around the call and cleared straight after, so later tests publish none.
  kivo_bus_op_tokens_set(R"({"gw1":"t0k"})");
  ASSERT_EQ(update_homeHost_mqtt_status(), 0);
  kivo_bus_op_tokens_set("");
  auto pubs = take_bus_publications();
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_EQ(pubs[0].topic, "/jsonStatus/" + product_get_mac_str());
  kivo_cjson_ptr body(cJSON_Parse(pubs[0].body.c_str()));
  ASSERT_TRUE(body) << pubs[0].body;
  kivo_cjson_text cols(cJSON_PrintUnformatted(cJSON_GetObjectItem(body.get(), "cols")));
  EXPECT_STREQ(cols.get(), R"(["mac","hid","ver","mid","vender","active","scenelock","BindResult","opToken"])");
  const cJSON* dat = cJSON_GetObjectItem(body.get(), "dat");
  EXPECT_STREQ(cJSON_GetArrayItem(dat, 3)->valuestring, product_get_homeHost_mid_str().c_str());
  // The opToken entry is embedded as a JSON object, not as a string holding JSON.
  kivo_cjson_text token(cJSON_PrintUnformatted(cJSON_GetArrayItem(dat, 8)));
  EXPECT_STREQ(token.get(), R"({"gw1":"t0k"})");
}

// ---- Wi-Fi confirmation -------------------------------------------------------

TEST_F(NetMonitor, ConfirmationAnswersTheConnectionOverBleThenLeavesWifiToEthernet) {
  // The confirmation runs on its own, so the test waits for it to finish before reading the queue.
  connected();
  write_file(kivo_path(KIVO_PATH_ETH0_CARRIER), "0\n");
  ASSERT_EQ(kivo_wifi_connect_confirm(), 0);
  ASSERT_TRUE(wait_until([] { return !kivo_wifi_connect_confirm_running(); }));
  auto q = queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].text, "bleinfo");
  EXPECT_EQ(q[0].type, SOCKET_CONNECT_TYPE_BLE);
  // The context carries the reported state; 2 is expected for a confirmed connection.
  EXPECT_EQ(q[0].ctx, 2);
  EXPECT_TRUE(sup_->running()) << "no carrier: Wi-Fi stays";

  write_file(kivo_path(KIVO_PATH_ETH0_CARRIER), "1\n");
  ASSERT_EQ(kivo_wifi_connect_confirm(), 0);
  ASSERT_TRUE(wait_until([] { return !kivo_wifi_connect_confirm_running(); }));
  EXPECT_EQ(queued().size(), 1u);
  // With the Ethernet carrier up, the confirmation still queues its one BLE answer and then stops
  // the supplicant.
  EXPECT_FALSE(sup_->running()) << "Ethernet up: Wi-Fi switched off";
  std::remove(kivo_path(KIVO_PATH_ETH0_CARRIER));
}

TEST_F(NetMonitor, ConfirmationTimesOutAfterSixtySecondsWithTheLastState) {
  connected();
  // A SCANNING link never completes, so the confirmation runs until it times out.
  sup_->set_link("SCANNING");
  write_file(kivo_path(KIVO_PATH_ETH0_CARRIER), "0\n");
  {
    ClockPump pump(1000);
    ASSERT_EQ(kivo_wifi_connect_confirm(), 0);
    // A second call while one confirmation is running still returns 0 and does not start another.
    // Sixty status polls in all show that only one confirmation ran.
    ASSERT_EQ(kivo_wifi_connect_confirm(), 0);  // one runs already
    EXPECT_TRUE(test_log().contains("wifi connect confirm now!"));
    ASSERT_TRUE(wait_until([] { return !kivo_wifi_connect_confirm_running(); }, std::chrono::seconds(20)));
  }
  EXPECT_TRUE(test_log().contains("wifi connect  time-out!"));
  // One status query per pumped second for sixty seconds.
  EXPECT_EQ(sup_->count("wpa_cli -i wlan0 status"), 60);
  auto q = queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].ctx, 1) << "the last state: connecting";
  std::remove(kivo_path(KIVO_PATH_ETH0_CARRIER));
}

}  // namespace
