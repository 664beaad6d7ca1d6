// The shared home identity of the tests. See test_identity.h.
#include "support/test_identity.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>

#include "model/kivo_info.h"
#include "model/kivo_linkinglist.h"
#include "platform/kivo_paths.h"
#include "support/recording_runner.h"
#include "support/test_env.h"

void test_home_identity_setup(const char* eth_ip) {
  static std::once_flag once;
  std::call_once(once, [eth_ip] {
    test_runner().answer("ifconfig wlan0 \\| grep 'HWaddr'", 0, "aa:bb:cc:dd:ee:ff\n");
    test_runner().answer("ifconfig eth0 \\| grep 'inet addr'", 0, std::string(eth_ip) + "\n");
    write_file(kivo_path(KIVO_PATH_MAC_FILE), kHostMac);
    kivo_info_hooks_t hooks;
    hooks.host_gnetkey_set = [](const char*) { return 0; };
    hooks.linking_list_create = [](int, uint32_t) { return 0; };
    product_info_set_hooks(hooks);
    kivo_dev_info_t rec{};
    std::strcpy(rec.default_key, kDefaultKey);
    std::strcpy(rec.mid_str, "70503");
    ASSERT_EQ(product_set_info(&rec), 0);
    ASSERT_EQ(product_set_mac_str(kHome), 0);
    ASSERT_EQ(product_set_home_key(kHomeKey), 0);
    ASSERT_EQ(product_linkinglists_init(), 0);
  });
}
