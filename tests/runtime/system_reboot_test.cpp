// kivo_reboot: "sync", 8 s of clock time, then "reboot", all through the
// command runner (recorded in tests, never run).
#include <gtest/gtest.h>

#include <thread>

#include "runtime/kivo_clock.h"
#include "runtime/kivo_system.h"
#include "support/fake_clock.h"
#include "support/recording_runner.h"
#include "support/test_env.h"

TEST(SystemRebootTest, SyncsSettlesEightSecondsThenReboots) {
  kivo_clock_use_fake(1700000000);
  std::thread t([] { kivo_reboot(); });
  ASSERT_TRUE(wait_until([] { return test_runner().find("^sync$") >= 0; }));
  EXPECT_TRUE(clock_waiters(1));
  kivo_clock_advance_ms(7999);
  EXPECT_TRUE(clock_waiters(1)) << "no longer settling after 7999 ms";
  EXPECT_EQ(test_runner().find("^reboot$"), -1);
  kivo_clock_advance_ms(1);
  EXPECT_TRUE(wait_until([] { return test_runner().find("^reboot$") >= 0; }));
  t.join();
  EXPECT_EQ(test_runner().commands(), (std::vector<std::string>{"sync", "reboot"}));
}
