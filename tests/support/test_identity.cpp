// The shared home identity of the tests. See test_identity.h.
#include "support/test_identity.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "support/recording_runner.h"

void test_home_identity_setup(const char* eth_ip) {
  static std::once_flag once;
  // call_once turns later calls into no-ops, so the first caller's eth_ip holds for the whole
  // process. The scripted runner answers are registered before home_identity_setup runs, and a
  // failed assert inside the lambda only returns from that lambda.
  std::call_once(once, [eth_ip] {
    test_runner().answer("ifconfig wlan0 \\| grep 'HWaddr'", 0, "aa:bb:cc:dd:ee:ff\n");
    test_runner().answer("ifconfig eth0 \\| grep 'inet addr'", 0, std::string(eth_ip) + "\n");
    ASSERT_EQ(home_identity_setup(true), 0);
  });
}
