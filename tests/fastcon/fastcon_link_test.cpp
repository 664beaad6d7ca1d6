// The AT link end to end over a real pty with the radio module simulator:
// the start-up dialogue, the network key, and a pairing from start to stop,
// with the module's replies sent one per write, merged, and split.
#include <unistd.h>

#include <chrono>
#include <thread>

#include "fastcon/fastcon_at.h"
#include "fastcon/fastcon_bus.h"
#include "fastcon/fastcon_queue.h"
#include "fastcon/fastcon_service.h"
#include "fastcon/fastcon_sublist.h"
#include "fastcon/link/fastcon_uart.h"
#include "fastcon/kivo_fastcon.h"
#include "fastcon_bus_fixture.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_timer.h"
#include "support/fake_clock.h"
#include "support/test_env.h"
#include "fastconsim.h"

namespace {

class FastconLink : public FastconBusTest {
 protected:
  void SetUp() override {
    FastconBusTest::SetUp();
    slave_ = sim_.open_pty();
    ASSERT_FALSE(slave_.empty());
    sim_.start();
    fd_ = uart_open(slave_.c_str(), 38400, 8, 1, 'N');
    ASSERT_GT(fd_, 0);
    fastcon_uart_fd_set(fd_);
    ASSERT_EQ(fastcon_reader_start(fd_), 0);
  }
  void TearDown() override {
    fastcon_reader_stop();
    fastcon_uart_fd_set(-1);
    if (fd_ > 0) close(fd_);
    sim_.stop();
    FastconBusTest::TearDown();
  }

  // Runs the handle thread's work and the pacing ticks until `done` holds, at
  // most 5 s. Time moves on only once the module has answered every frame
  // and the host has read every answer, so the module is never "late".
  bool pump(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
      (void)fastcon_handle_step();
      if (done()) return true;
      while (std::chrono::steady_clock::now() < end &&
             (sim_.frames_handled() < fastcon_sent_frames() - sent_base_ ||
              fastcon_recv_frames() - recv_base_ < sim_.frames_out()))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (done()) return true;
      fastcon_time_tick();
    }
    return done();
  }

  fastconsim_t sim_;
  uint64_t recv_base_ = fastcon_recv_frames();
  uint64_t sent_base_ = fastcon_sent_frames();
  std::string slave_;
  int fd_ = -1;
};

TEST_F(FastconLink, StartupKeyAndPairingDialogue) {
  for (int shape : {0, 1, 2}) {
    SCOPED_TRACE("reply shape " + std::to_string(shape));
    sim_.set_shape(shape);
    const size_t base = sim_.received().size();
    auto since = [&](const std::string& prefix) {
      const std::vector<std::string> got = sim_.received();
      size_t n = 0;
      for (size_t i = base; i < got.size(); ++i) n += got[i].compare(0, prefix.size(), prefix) == 0;
      return n;
    };
    fastcon_queues_clear();
    clear_pubs();

    ASSERT_EQ(at_type_msg_add_queue(), 0);
    ASSERT_TRUE(pump([&] { return since("AT+MONITOR 3") >= 1; }));
    EXPECT_TRUE(pump([&] { return fastcon_get_fastcon_mac() == "f0fa5c000001"; }));

    ASSERT_EQ(at_setinfo_msg_add_queue(), 0);
    ASSERT_TRUE(pump([&] { return since("AT+SETINFO") >= 1; }));

    fastconsim_t::device_t light;
    light.addr = static_cast<uint16_t>(5 + shape);
    light.mid = "70314";
    light.mac = "f0fa5c00000" + std::to_string(5 + shape);
    sim_.add_pairable(light);
    ASSERT_EQ(at_pairstart_msg_add_queue(), 0);
    ASSERT_TRUE(pump([&] {
      return since("AT+PAIRSTOP") >= 1 && since("AT+MONITOR 3") >= 2 &&
             fastcon_ring(FA_RING_GENERAL).count() <= 1;
    }));
    ASSERT_TRUE(pump([&] { return fastcon_ring(FA_RING_GENERAL).empty(); }));

    const std::vector<std::string> got = sim_.received();
    std::vector<std::string> heads;
    for (size_t i = base; i < got.size(); ++i) heads.push_back(got[i].substr(0, got[i].find_first_of("\x20\x2f\x06", 3)));
    EXPECT_EQ(heads, (std::vector<std::string>{"AT+TYPE", "AT+MONITOR", "AT+SETINFO", "AT+PAIRSTART", "AT+PAIRSAVE",
                                               "AT+PAIRSTOP", "AT+MONITOR"}));
    const std::string setinfo = got[base + 2];
    EXPECT_EQ(setinfo, std::string("AT+SETINFO\x06\x0a\x0b\x0c\x0d\x01\x00", 17)) << "the network key from the Gnet key";
    ASSERT_EQ(pubs_on("/fastcon/pair").size(), 1u);
    EXPECT_EQ(pubs_on("/fastcon/pair")[0].plaintext, R"({"opt":["pair"],"p":["success"]})");
    fastconsim_t::device_t paired;
    ASSERT_TRUE(sim_.device(light.addr, &paired));
    EXPECT_TRUE(paired.paired);
  }
}

TEST_F(FastconLink, GarbageOnTheLineDoesNotLoseTheNextFrame) {
  sim_.set_mute(true);
  ASSERT_EQ(at_type_msg_add_queue(), 0);
  (void)fastcon_handle_step();
  ASSERT_TRUE(sim_.wait_received("AT+TYPE", 1, 3000));
  sim_.send_raw(std::string(700, '\x5a') + "A");
  sim_.send_raw("T+RSPC" + std::string("\0\0\0\x01\x02\x03\x04\x05\x06", 9));
  EXPECT_TRUE(pump([&] { return fastcon_get_fastcon_mac() == "010203040506"; }));
}

fastconsim_t::device_t sim_dev(uint16_t addr, const char* mid, const char* mac) {
  fastconsim_t::device_t d;
  d.addr = addr;
  d.mid = mid;
  d.mac = mac;
  return d;
}

bool published(const std::vector<fastcon_publication_t>& pubs, const std::string& topic, const std::string& part) {
  for (const fastcon_publication_t& p : pubs)
    if (p.topic == topic && p.plaintext.find(part) != std::string::npos) return true;
  return false;
}

TEST_F(FastconLink, PairingFromKeyPressToRegistry) {
  sim_.add_pairable(sim_dev(5, "70314", "f0fa5c000005"));
  fastcon_event_process("/key", bus(R"({"plaintext":{"cols":["key"],"dat":["matching"]}})").c_str());
  ASSERT_TRUE(pump([&] { return sim_.received_count("AT+PAIRSTOP") == 1 && fastcon_ring(FA_RING_GENERAL).empty(); }));
  EXPECT_TRUE(published(pubs(), "/fastcon/pair", "success"));

  // The app registers the new light: the next rebuild stores it and asks its status.
  reg("f0fa5c000005", DEV_TYPE_FASTCON, "70314", 5);
  EXPECT_EQ(new_online_device_list("f0fa5c000005"), 0);
  fastcon_refresh_sublist();
  ASSERT_EQ(fastcon_db_device_by_mac("f0fa5c000005").size(), 1u);
  const std::string topic = std::string("/jsonStatus/") + kHome + "/f0fa5c000005";
  ASSERT_TRUE(pump([&] { return published(pubs(), topic, R"("cols":["Pow","Lum"],"dat":[0,0])"); }));
  std::optional<kivo_subdev_snapshot_t> snap = product_subdev_snapshot("f0fa5c000005");
  ASSERT_TRUE(snap.has_value());
  EXPECT_NE(snap->data.find(R"("opt":["Pow","Lum"])"), std::string::npos) << snap->data;
}

TEST_F(FastconLink, CloudCommandReachesTheLightAndItsStatusComesBack) {
  sim_.add_device(sim_dev(5, "70314", "aabbccddee05"));
  sim_.add_device(sim_dev(6, "70721", "aabbccddee06"));
  FastconBusTest::light(5);
  sw(6);
  reg("aabbccddee05", DEV_TYPE_FASTCON, "70314", 5);
  reg("aabbccddee0601", DEV_TYPE_FASTCON, "70721", 6);
  fastcon_event_process("/jsonRequest/home/aabbccddee05",
                        request("aabbccddee05", R"({"t":"cmd","sub":"aabbccddee05","opt":["Lum"],"p":[50]})").c_str());
  fastcon_event_process("/jsonRequest/home/aabbccddee06",
                        request("aabbccddee06", R"({"t":"cmd","sub":"aabbccddee0601","opt":["Sw2"],"p":[1]})").c_str());
  const std::string home = std::string("/jsonStatus/") + kHome;
  ASSERT_TRUE(pump([&] {
    return published(pubs(), home + "/aabbccddee05", R"("cols":["Pow","Lum"],"dat":[1,49])") &&
           published(pubs(), home + "/aabbccddee0601", R"("cols":["Sw1","Sw2"],"dat":[0,1])");
  }));
  fastconsim_t::device_t now;
  ASSERT_TRUE(sim_.device(5, &now));
  EXPECT_EQ(now.state[0], 63) << "the light took the brightness";
  ASSERT_TRUE(sim_.device(6, &now));
  EXPECT_EQ(now.state[0], 0x02) << "the second gang is on";
  std::optional<kivo_subdev_snapshot_t> snap = product_subdev_snapshot("aabbccddee05");
  ASSERT_TRUE(snap.has_value());
  EXPECT_NE(snap->data.find(R"("p":[1,49])"), std::string::npos) << snap->data;
}

TEST_F(FastconLink, SceneDefinedBoundAndRunFromAPanelKey) {
  sim_.add_device(sim_dev(5, "70314", "aabbccddee05"));
  sim_.add_device(sim_dev(8, "70718", "aabbccddee08"));
  FastconBusTest::light(5);
  panel(8, "70718");
  reg("aabbccddee05", DEV_TYPE_FASTCON, "70314", 5);

  // Scene 1312: the light on.
  fastcon_event_process("scene/set/home",
                        bus(R"({"subSceneID":1312,"reqId":"s1","cmd":"{\"sub\":\"aabbccddee05\",\"opt\":[\"Pow\"],\"p\":[1]}"})").c_str());
  ASSERT_TRUE(pump([&] { return published(pubs(), "scene/resp", R"({"reqId":"s1","r":200})"); }));
  fastcon_event_process("scene/bind/home",
                        bus(R"({"subSceneID":1312,"subMac":"aabbccddee08","keyid":1,"type":"bind","reqId":"b1"})").c_str());
  ASSERT_TRUE(pump([&] { return published(pubs(), "scene/resp", R"({"reqId":"b1","r":200})"); }));
  ASSERT_TRUE(pump([&] {
    return fastcon_ring(FA_RING_SCENE).empty() && fastcon_ring(FA_RING_SCENE_BIND).empty();
  }));

  // The panel's first key (the one bound): the light turns on, its status and
  // the panel's scene are published.
  ASSERT_TRUE(sim_.press_key(8, 0)) << "the panel holds the binding";
  const std::string topic = std::string("/jsonStatus/") + kHome + "/aabbccddee05";
  ASSERT_TRUE(pump([&] { return published(pubs(), topic, R"("dat":[1,100])"); }));
  EXPECT_TRUE(published(pubs(), "/linkpad/scenebroadcast", R"({"linksceneid":1312})"));
  fastconsim_t::device_t now;
  ASSERT_TRUE(sim_.device(5, &now));
  EXPECT_EQ(now.state[0], 0x80);
  const std::vector<std::string> log = sim_.device_log();
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().find("light 5 scene 1312: bri=0x80"), std::string::npos) << log.back();
}

// The service's own threads on the fake clock: the 100 ms timer ticks, the
// handle thread wakes on expiries and sends; the test lets time run 100 ms at
// a time, each step once both threads wait again and the handle thread has
// finished its pass.
class FastconService : public FastconBusTest {
 protected:
  void SetUp() override {
    FastconBusTest::SetUp();
    slave_ = sim_.open_pty();
    ASSERT_FALSE(slave_.empty());
    sim_.set_mute(true);  // no replies: the timing is the host's alone
    sim_.start();
    kivo_clock_use_fake(1767229200);
    ASSERT_EQ(kivo_timer_init(), 0);
  }
  void TearDown() override {
    fastcon_service_stop();
    kivo_timer_shutdown();
    kivo_clock_use_real();
    sim_.stop();
    FastconBusTest::TearDown();
  }
  bool settle() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      if (clock_waiters(2, std::chrono::milliseconds(100)) && fastcon_handle_idle()) return true;
    }
    return false;
  }
  fastconsim_t sim_;
  std::string slave_;
};

TEST_F(FastconService, UnconfirmedSceneMessageRunsItsRepeatsOnTheClock) {
  FastconBusTest::light(5);
  const uint64_t base = fastcon_sent_frames();
  ASSERT_EQ(fastcon_service_start(slave_.c_str()), 0);
  // The handle thread queues "AT+TYPE" when it starts; the scene message is
  // queued once that went out, so the order of the two does not depend on
  // which thread runs first.
  ASSERT_TRUE(wait_until([&] { return fastcon_sent_frames() - base == 1; }));
  ASSERT_TRUE(settle());
  std::vector<int64_t> sent_at{kivo_clock_mono_ms()};  // clock time of each frame written
  ASSERT_EQ(at_scene_msg_add_queue(300, 5, nullptr, 0, "late"), 0);
  int64_t result_at = -1;
  for (int step = 0; step <= 40; ++step) {
    ASSERT_TRUE(settle()) << "step " << step;
    while (sent_at.size() < fastcon_sent_frames() - base) sent_at.push_back(kivo_clock_mono_ms());
    if (result_at < 0 && !pubs_on("scene/resp").empty()) result_at = kivo_clock_mono_ms();
    kivo_clock_advance_ms(100);
  }
  // "AT+TYPE" at start; once its 200 ms are over, the scene message three
  // times, 1 s apart.
  ASSERT_EQ(sent_at.size(), 4u);
  EXPECT_EQ(sent_at[1] - sent_at[0], 200);
  EXPECT_EQ(sent_at[2] - sent_at[1], 1000);
  EXPECT_EQ(sent_at[3] - sent_at[2], 1000);
  EXPECT_EQ(result_at - sent_at[3], 1000) << "the result one second after the third write";
  ASSERT_EQ(pubs_on("scene/resp").size(), 1u);
  EXPECT_EQ(pubs_on("scene/resp")[0].plaintext, R"({"reqId":"late","r":200})");
  EXPECT_TRUE(sim_.wait_received("AT+IHG", 3, 2000));
}

// With nothing counting down at 100 ms the service's timer sleeps to the
// next thing due on the 1 s count, and the 1 s timers keep their time: the
// offline probe, started at 60 s, still comes 60 s after the start. A
// message brings the 100 ms ticks back.
TEST_F(FastconService, IdleTimerSleepsToTheNextSecondDueAndKeepsTheCount) {
  const uint64_t base = fastcon_sent_frames();
  const int64_t start = kivo_clock_mono_ms();
  ASSERT_EQ(fastcon_service_start(slave_.c_str()), 0);
  ASSERT_TRUE(wait_until([&] { return fastcon_sent_frames() - base == 1; }));
  int fast_steps = 0;
  int64_t probe_at = -1;
  uint16_t prev = fastcon_timer_word(FT_OFFLINE_QUERY);
  for (int step = 0; step < 620 && probe_at < 0; ++step) {
    ASSERT_TRUE(settle()) << step;
    const uint16_t w = fastcon_timer_word(FT_OFFLINE_QUERY);
    // Expired, or already restarted for the next 60 s by the handle thread.
    if ((w & FT_FOV) != 0 || w > prev) probe_at = kivo_clock_mono_ms();
    prev = w;
    if (fastcon_time_fast()) ++fast_steps;
    kivo_clock_advance_ms(100);
  }
  ASSERT_GE(probe_at, 0);
  EXPECT_NEAR(probe_at - start, 60000, 100);
  EXPECT_LT(fast_steps, 40) << "100 ms ticks only around the start and the probe";
  const uint64_t sent = fastcon_sent_frames();
  ASSERT_EQ(at_type_msg_add_queue(), 0);
  ASSERT_EQ(at_type_msg_add_queue(), 0);
  std::vector<int64_t> at;
  for (int step = 0; step < 10 && at.size() < 2; ++step) {
    ASSERT_TRUE(settle());
    while (at.size() < fastcon_sent_frames() - sent) at.push_back(kivo_clock_mono_ms());
    kivo_clock_advance_ms(100);
  }
  // The second follows on the 100 ms ticks (the first send may fall before
  // or after the tick of its own step), not a second later.
  ASSERT_EQ(at.size(), 2u);
  EXPECT_GE(at[1] - at[0], 100);
  EXPECT_LE(at[1] - at[0], 200);
  EXPECT_TRUE(fastcon_time_fast());
}

}  // namespace
