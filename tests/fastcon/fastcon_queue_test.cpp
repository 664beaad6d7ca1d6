// The command rings and their pacing, driven tick by tick (the 100 ms timer
// and the handle thread's pass are called directly, so no test waits on real
// time), the polling plan, the payload library's results, and the rings under
// concurrent producers.
#include <atomic>
#include <thread>

#include "fastcon/fastcon_at.h"
#include "fastcon/fastcon_service.h"
#include "fastcon_fixture.h"
#include "runtime/kivo_clock.h"

namespace {

std::string S(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

struct sent_t {
  int tick;
  fastcon_msg_t msg;
};

class FastconQueue : public FastconTest {
 protected:
  // Runs `ticks` 100 ms ticks; before each, one handle pass (and a second one
  // when the first sent, as the handle thread loops while there is work).
  void run_ticks(int ticks) {
    for (int t = 0; t < ticks; ++t, ++tick_) {
      fastcon_event_timeout_handle();
      while (fastcon_msg_queue_check([this](const fastcon_msg_t& m) {
        sent_.push_back({tick_, m});
        return 0;
      })) {
      }
      fastcon_time_tick();
    }
  }
  std::vector<int> ticks_of(const char* atcmd) const {
    std::vector<int> out;
    for (const sent_t& s : sent_)
      if (strcmp(s.msg.atcmd, atcmd) == 0) out.push_back(s.tick);
    return out;
  }
  int tick_ = 0;
  std::vector<sent_t> sent_;
};

TEST_F(FastconQueue, PacingAndRepeatsPerRing) {
  store(dev(5, "aabbccddee05", "70314"));
  // General ring: one send each, 200 ms apart.
  ASSERT_EQ(at_pairstart_msg_add_queue(), 0);
  ASSERT_EQ(at_pairstop_msg_add_queue(), 0);
  // Scene ring: three sends 1 s apart; unconfirmed, its result follows 1 s
  // after the third.
  ASSERT_EQ(at_scene_msg_add_queue(300, 5, nullptr, 0, "r-1"), 0);
  // Retry ring: 200 ms apart, after the rest.
  ASSERT_EQ(at_ctrl_reset_msg_add_queue(9), 0);
  run_ticks(60);

  const std::vector<int> general = {ticks_of(AT_PAIRSTART)[0], ticks_of(AT_PAIRSTOP)[0]};
  EXPECT_EQ(general[1] - general[0], 2);
  std::vector<int> scene;
  for (const sent_t& s : sent_)
    if (s.msg.addr == 5) scene.push_back(s.tick);
  ASSERT_EQ(scene.size(), 3u);
  EXPECT_EQ(scene[1] - scene[0], 10);
  EXPECT_EQ(scene[2] - scene[1], 10);
  ASSERT_EQ(pubs_on("scene/resp").size(), 1u);
  EXPECT_EQ(pubs_on("scene/resp")[0].plaintext, R"({"reqId":"r-1","r":200})") << "a light's assumed result";
  std::vector<int> retry;
  for (const sent_t& s : sent_)
    if (s.msg.addr == 9) retry.push_back(s.tick);
  ASSERT_EQ(retry.size(), 2u) << "two copies";
  EXPECT_EQ(retry[1] - retry[0], 2);
  EXPECT_GT(retry[0], general[1]) << "the retry ring waits for the general ring";
  for (int i = 0; i < FA_RING_COUNT; ++i) EXPECT_TRUE(fastcon_ring(static_cast<fastcon_ring_id_t>(i)).empty());
}

TEST_F(FastconQueue, PriorityBetweenRingsAndAcknowledgedHeads) {
  ASSERT_EQ(at_scene_msg_add_queue(1, 2, nullptr, 0, "a"), 0);     // scene
  ASSERT_EQ(at_scene_msg_bind_queue(1, 1, 3, "b"), 0);             // scene-bind
  ASSERT_EQ(at_ctrl_reset_msg_add_queue(4), 0);                     // retry
  ASSERT_EQ(at_monitor_msg_add_queue(), 0);                         // general
  run_ticks(5);
  ASSERT_GE(sent_.size(), 4u);
  EXPECT_STREQ(sent_[0].msg.atcmd, AT_MONITOR);
  EXPECT_EQ(sent_[1].msg.addr, 3) << "scene-bind before scene";
  EXPECT_EQ(sent_[2].msg.addr, 2);
  EXPECT_EQ(sent_[3].msg.addr, 4);

  // An acknowledged general head gives way at the next pass, not after 200 ms.
  fastcon_queues_clear();
  sent_.clear();
  ASSERT_EQ(at_type_msg_add_queue(), 0);
  ASSERT_EQ(at_setinfo_msg_add_queue(), 0);
  run_ticks(1);
  ASSERT_TRUE(fastcon_queue_ack(AT_TYPE));
  run_ticks(1);
  ASSERT_EQ(ticks_of(AT_SETINFO).size(), 1u);
  EXPECT_EQ(ticks_of(AT_SETINFO)[0] - ticks_of(AT_TYPE)[0], 1);
}

TEST_F(FastconQueue, FullRingDropsTheMessage) {
  for (int i = 0; i < FASTCON_RING_SIZE; ++i) ASSERT_EQ(at_monitor_msg_add_queue(), 0);
  EXPECT_EQ(at_monitor_msg_add_queue(), -1);
  EXPECT_TRUE(test_log().contains("[at_monitor_msg_add_queue]fa_queue is full"));
  EXPECT_EQ(fastcon_ring(FA_RING_GENERAL).count(), FASTCON_RING_SIZE);
  // The indices wrap: after draining, the ring fills again.
  EXPECT_EQ(drain(FA_RING_GENERAL).size(), FASTCON_RING_SIZE);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(at_monitor_msg_add_queue(), 0);
  EXPECT_EQ(fastcon_ring(FA_RING_GENERAL).count(), 10);
}

TEST_F(FastconQueue, BatchQueryPayloads) {
  const uint16_t a[] = {5, 6, 12};
  ASSERT_EQ(at_bypass_list_msg_add_queue(a, 3), 0);
  std::vector<fastcon_msg_t> q = drain(FA_RING_GENERAL);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_STREQ(q[0].atcmd, AT_BYPASS);
  EXPECT_EQ(bytes(q[0].atdata, q[0].atlen), S({0x00, 0x40, 0x07, 0x00, 0x05, 0x83}));
  EXPECT_EQ(fastcon_timer_word(FT_QUERY_WAIT), FT_RUN + 6);

  const uint16_t b[] = {5, 6, 12, 13};
  ASSERT_EQ(at_bypass_list_msg_add_queue(b, 4), 0);
  q = drain(FA_RING_GENERAL);
  EXPECT_EQ(bytes(q[0].atdata, q[0].atlen), S({0x00, 0x40, 0x0F, 0x00, 0x05, 0x83, 0x01}));

  // Addresses beyond the bitmap's reach are left out, nothing is written past it.
  const uint16_t c[] = {0, 359, 360, 65535};
  ASSERT_EQ(at_bypass_list_msg_add_queue(c, 4), 0);
  q = drain(FA_RING_GENERAL);
  EXPECT_EQ(q[0].atlen, 50);
  EXPECT_EQ(q[0].atdata[49], 0x80);

  // One address: the single query through the library, then a 3 s wait.
  const uint16_t d[] = {65535};
  ASSERT_EQ(at_bypass_list_msg_add_queue(d, 1), 0);
  q = drain(FA_RING_GENERAL);
  EXPECT_STREQ(q[0].atcmd, AT_IHG);
  EXPECT_EQ(fastcon_timer_word(FT_QUERY_WAIT), FT_RUN + 30);
}

TEST_F(FastconQueue, PollingPlanBatches) {
  for (int a : {5, 6, 12}) store(dev(a, ("aabbccddee" + std::to_string(10 + a)).c_str(), "70314"));
  store(dev(20, "aabbccddee20", "70701"));  // a device that does not answer queries
  fastcon_whole_device_query(0);
  EXPECT_EQ(fastcon_plan_view().min_addr, 5);
  EXPECT_EQ(fastcon_plan_view().max_addr, 12);
  EXPECT_FALSE(fastcon_plan_enabled(20, nullptr));
  fastcon_status_query_cycle_check();
  std::vector<fastcon_msg_t> q = drain(FA_RING_GENERAL);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(bytes(q[0].atdata, q[0].atlen), S({0x00, 0x40, 0x07, 0x00, 0x05, 0x83}));
  fastcon_status_query_cycle_check();  // the query's answers are awaited
  EXPECT_TRUE(fastcon_ring(FA_RING_GENERAL).empty());

  // {5, 400}: too far apart for one bitmap: two queries.
  fastcon_poll_reset();
  fastcon_timer_clear(FT_QUERY_WAIT);
  ASSERT_EQ(fastcon_info_sql_table_delete(kivo_path(KIVO_PATH_FASTCON_DB), FA_TABLE, nullptr, 0), 1);
  store(dev(5, "aabbccddee05", "70314"));
  store(dev(400, "aabbccddee40", "70314"));
  fastcon_whole_device_query(0);
  fastcon_status_query_cycle_check();
  fastcon_timer_clear(FT_QUERY_WAIT);
  q = drain(FA_RING_GENERAL);
  fastcon_status_query_cycle_check();
  std::vector<fastcon_msg_t> q2 = drain(FA_RING_GENERAL);
  ASSERT_EQ(q.size(), 1u);
  ASSERT_EQ(q2.size(), 1u);
  EXPECT_STREQ(q[0].atcmd, AT_IHG) << "single queries, one address each";
  EXPECT_STREQ(q2[0].atcmd, AT_IHG);

  // Nine devices: a batch of eight; the next step starts at the ninth.
  fastcon_poll_reset();
  fastcon_timer_clear(FT_QUERY_WAIT);
  ASSERT_EQ(fastcon_info_sql_table_delete(kivo_path(KIVO_PATH_FASTCON_DB), FA_TABLE, nullptr, 0), 1);
  for (int a = 1; a <= 9; ++a) store(dev(a, ("aabbccddee0" + std::to_string(a)).c_str(), "70314"));
  fastcon_whole_device_query(0);
  fastcon_status_query_cycle_check();
  q = drain(FA_RING_GENERAL);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].atdata[2], 0xFF);
  EXPECT_EQ(q[0].atdata[5], 0xFF);
  fastcon_timer_clear(FT_QUERY_WAIT);
  fastcon_status_query_cycle_check();
  q = drain(FA_RING_GENERAL);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(bytes(q[0].atdata, q[0].atlen), S({0x00, 0x40, 0xFF, 0x00, 0x01, 0x7F, 0x01}))
      << "the ninth, then the first seven again";

  // Address 65535 is a valid table index.
  fastcon_poll_reset();
  store(dev(65535, "aabbccddeeff", "70314"));
  fastcon_part_device_query(fastcon_db_device_by_addr(65535));
  uint16_t repeat = 0;
  EXPECT_TRUE(fastcon_plan_enabled(65535, &repeat));
  EXPECT_EQ(repeat, 10);
}

TEST_F(FastconQueue, SilentDevicesGoOfflineAndAreProbedAgain) {
  store(dev(5, "aabbccddee05", "70314", 1));
  reg("aabbccddee05", DEV_TYPE_FASTCON, "70314", 5);
  fastcon_whole_device_query(1);
  int queries = 0;
  for (int i = 0; i < 8; ++i) {
    fastcon_timer_clear(FT_QUERY_WAIT);
    fastcon_status_query_cycle_check();
    queries += static_cast<int>(drain(FA_RING_GENERAL).size());
  }
  EXPECT_EQ(queries, 6);
  EXPECT_EQ(fastcon_db_device_by_addr(5)[0].online, 0);
  uint16_t probes = 0;
  ASSERT_TRUE(fastcon_offline_enabled(5, &probes));
  EXPECT_EQ(probes, 255);
  ASSERT_EQ(pubs_on("/online").size(), 1u);
  EXPECT_EQ(pubs_on("/online")[0].plaintext, R"({"t":"connect","onlineSub":[],"offlineSub":["aabbccddee05"]})");
  EXPECT_EQ(fastcon_plan_view().counts, 0) << "the plan is cleared once nothing is left to query";

  // The minute's probe: one query; the device answers and is online again.
  fastcon_offline_device_query();
  EXPECT_TRUE(fastcon_offline_enabled(5, &probes));
  EXPECT_EQ(probes, 254);
  fastcon_timer_clear(FT_QUERY_WAIT);
  fastcon_status_query_cycle_check();
  EXPECT_EQ(drain(FA_RING_GENERAL).size(), 1u);
  std::string f = "AT+MDATA" + std::string(7, '\0');
  f[13] = 5;
  f += S({0x60, 0x80, 0, 0, 0, 0xFF, 0xFF});
  fastcon_recv_data(reinterpret_cast<const uint8_t*>(f.data()), static_cast<uint16_t>(f.size()));
  EXPECT_EQ(fastcon_db_device_by_addr(5)[0].online, 1);
  EXPECT_FALSE(fastcon_offline_enabled(5, nullptr));
  EXPECT_EQ(pubs_on("/online").back().plaintext, R"({"t":"connect","onlineSub":["aabbccddee05"],"offlineSub":[]})");
}

TEST_F(FastconQueue, TimedJobs) {
  // The daily whole-network query at 09:00:00 local time (UTC + 8 h): the
  // clock starts two seconds before and is advanced with each tick.
  store(dev(5, "aabbccddee05", "70314"));
  kivo_clock_use_fake(1767229200 - 2);
  bool started = false;
  for (int t = 0; t < 40 && !started; ++t) {
    kivo_clock_advance_ms(100);
    fastcon_time_tick();
    started = fastcon_timer_word(FT_TIMING_QUERY) != 0;
  }
  kivo_clock_use_real();
  ASSERT_TRUE(started);
  fastcon_timer_expire(FT_TIMING_QUERY);
  fastcon_event_timeout_handle();
  EXPECT_TRUE(fastcon_plan_enabled(5, nullptr));

  // A light entered in the pending-status table is queried when its delay ran out.
  fastcon_poll_reset();
  fastcon_pending_status_add(5, "70314", 2);
  fastcon_pending_status_step();
  EXPECT_FALSE(fastcon_plan_enabled(5, nullptr));
  fastcon_pending_status_step();
  uint16_t repeat = 0;
  EXPECT_TRUE(fastcon_plan_enabled(5, &repeat));
  EXPECT_EQ(repeat, 10);

  // The motion sensor's countdown: reported motion sets 30 minutes, each
  // minute takes one, and at 0 the no-motion state is reported.
  store(dev(9, "aabbccddee09", "70727"));
  std::string f = "AT+MDATA" + std::string(7, '\0');
  f[13] = 9;
  f += S({0x10, 0x00});
  fastcon_recv_data(reinterpret_cast<const uint8_t*>(f.data()), static_cast<uint16_t>(f.size()));
  EXPECT_EQ(fastcon_db_device_by_addr(9)[0].rowid, 30);
  ASSERT_EQ(fastcon_info_sql_table_update(kivo_path(KIVO_PATH_FASTCON_DB), FA_TABLE, 9, "ROWID", 1), 1);
  fastcon_body_sensor_step();
  EXPECT_EQ(fastcon_db_device_by_addr(9)[0].rowid, 0);
  fastcon_body_sensor_step();
  EXPECT_EQ(fastcon_db_device_by_addr(9)[0].rowid, -1);
}

// A command's light waits in the pending-status table; the timer that steps
// the table ticks each second only while an address waits, then stops, so the
// idle handle thread is no longer woken for it.
TEST_F(FastconQueue, PendingStatusTimerStopsOnceNoLightWaits) {
  for (int id = 0; id < FT_COUNT; ++id) fastcon_timer_clear(static_cast<fastcon_timer_id_t>(id));
  kivo_clock_use_fake(1767229200 + 3600);  // 10:00 local time: no daily query
  store(dev(5, "aabbccddee05", "70314"));
  store(dev(6, "aabbccddee06", "70314"));
  auto run_second = [](int s, std::vector<int>* woken) {
    fastcon_event_timeout_handle();
    const uint64_t gen = fastcon_queue_generation();
    for (int t = 0; t < 10; ++t) {
      kivo_clock_advance_ms(100);
      fastcon_time_tick();
    }
    if (fastcon_queue_generation() != gen) woken->push_back(s);
  };
  fastcon_pending_status_add(5, "70314", 1);
  fastcon_pending_status_add(6, "70314", 3);
  fastcon_timer_expire(FT_CTRL_QUERY);  // as a command does
  std::vector<int> woken, queried5, queried6;
  for (int s = 0; s < 8; ++s) {
    run_second(s, &woken);
    if (fastcon_plan_enabled(5, nullptr) && queried5.empty()) queried5.push_back(s);
    if (fastcon_plan_enabled(6, nullptr) && queried6.empty()) queried6.push_back(s);
  }
  EXPECT_EQ(queried5, std::vector<int>{0});
  EXPECT_EQ(queried6, std::vector<int>{2});
  EXPECT_EQ(woken, (std::vector<int>{0, 1})) << "the timer stops with the last waiting light";
  EXPECT_EQ(fastcon_timer_word(FT_CTRL_QUERY), 0);

  // The next command starts it again.
  fastcon_poll_reset();
  fastcon_pending_status_add(6, "70314", 2);
  fastcon_timer_expire(FT_CTRL_QUERY);
  woken.clear();
  for (int s = 0; s < 4; ++s) run_second(s, &woken);
  kivo_clock_use_real();
  EXPECT_TRUE(fastcon_plan_enabled(6, nullptr));
  EXPECT_EQ(woken, std::vector<int>{0});
  EXPECT_EQ(fastcon_timer_word(FT_CTRL_QUERY), 0);
}

// A payload library whose every builder returns `g_result` bytes.
std::atomic<int> g_result{0};
int stub_control(uint16_t, const uint8_t*, uint8_t, uint8_t* out, int, int) {
  for (int i = 0; i < g_result.load() && i < 50; ++i) out[i] = static_cast<uint8_t>(i);
  return g_result.load();
}

TEST_F(FastconQueue, LibraryResultsOutsidePayloadAreRefused) {
  fastcon_parser_t stub = fastcon_parser_linked();
  stub.device_control = stub_control;
  fastcon_parser_set(&stub);
  const uint8_t cmd[] = {1, 2};
  for (int r : {-1, 0, 51}) {
    g_result.store(r);
    EXPECT_EQ(at_ctrl_msg_add_queue(5, cmd, 2), -1) << r;
  }
  EXPECT_TRUE(fastcon_ring(FA_RING_GENERAL).empty());
  EXPECT_TRUE(test_log().contains("payload builder returned 51"));
  g_result.store(12);
  EXPECT_EQ(at_ctrl_msg_add_queue(5, cmd, 2), 0);
  std::vector<fastcon_msg_t> q = drain(FA_RING_GENERAL);
  ASSERT_EQ(q.size(), 2u) << "two copies";
  EXPECT_EQ(q[0].atlen, 12);
  fastcon_parser_set(nullptr);
}

TEST_F(FastconQueue, ConcurrentProducersAndTheSender) {
  constexpr int kProducers = 3;
  constexpr int kEach = 300;
  std::atomic<bool> done{false};
  std::vector<std::vector<int>> seen(kProducers);
  std::atomic<int> bad{0};
  std::thread sender([&] {
    size_t total = 0;
    while (total < kProducers * kEach) {
      fastcon_timer_clear(FT_MSG_SEND);
      (void)fastcon_msg_queue_check([&](const fastcon_msg_t& m) {
        const int p = m.addr;
        const int seq = m.atdata[0] << 8 | m.atdata[1];
        if (p < 0 || p >= kProducers || m.atlen != 3 || m.atdata[2] != ((seq & 0xFF) ^ 0x5A)) ++bad;
        else seen[p].push_back(seq);
        ++total;
        return 0;
      });
      if (done.load() && fastcon_ring(FA_RING_GENERAL).empty()) break;
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p] {
      for (int seq = 0; seq < kEach; ++seq) {
        fastcon_msg_t m = fastcon_msg_make(AT_CTRL, 1);
        m.addr = static_cast<uint16_t>(p);
        m.atlen = 3;
        m.atdata[0] = static_cast<uint8_t>(seq >> 8);
        m.atdata[1] = static_cast<uint8_t>(seq);
        m.atdata[2] = static_cast<uint8_t>((seq & 0xFF) ^ 0x5A);
        while (fastcon_queue_add(FA_RING_GENERAL, m, 1, "producer") != 0) std::this_thread::yield();
      }
    });
  }
  for (std::thread& t : producers) t.join();
  done.store(true);
  sender.join();
  EXPECT_EQ(bad.load(), 0);
  for (int p = 0; p < kProducers; ++p) {
    ASSERT_EQ(seen[p].size(), static_cast<size_t>(kEach)) << p;
    for (int seq = 0; seq < kEach; ++seq) EXPECT_EQ(seen[p][seq], seq) << "in order, none lost";
  }
  // The last message, sent, leaves the ring at the next pass.
  fastcon_timer_clear(FT_MSG_SEND);
  EXPECT_FALSE(fastcon_msg_queue_check([](const fastcon_msg_t&) { return 0; }));
  EXPECT_TRUE(fastcon_ring(FA_RING_GENERAL).empty());
}

}  // namespace
