// The AT link end to end over a real pty with the radio module simulator:
// the start-up dialogue, the network key, and a pairing from start to stop,
// with the module's replies sent one per write, merged, and split.
#include <unistd.h>

#include <chrono>
#include <thread>

#include "fastcon/fastcon_at.h"
#include "fastcon/fastcon_service.h"
#include "fastcon/link/fastcon_uart.h"
#include "fastcon_fixture.h"
#include "fastconsim.h"

namespace {

class FastconLink : public FastconTest {
 protected:
  void SetUp() override {
    FastconTest::SetUp();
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
    FastconTest::TearDown();
  }

  // Runs the handle thread's work and the pacing ticks until `done` holds
  // (the module answers over the pty in its own time), at most 5 s.
  bool pump(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
      (void)fastcon_handle_step();
      if (done()) return true;
      if (fastcon_timer_word(FT_MSG_SEND) != 0) {
        fastcon_time_tick();
        fastcon_time_tick();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }

  fastconsim_t sim_;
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

}  // namespace
