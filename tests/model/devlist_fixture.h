// Fixture of the registry tests: an empty registry with its three linking
// lists, no model configuration and a known home MAC and home key.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "daemon/kivo_startup.h"
#include "daemon/kivo_wiring.h"
#include "model/registry/kivo_devlist.h"
#include "model/identity/kivo_info.h"
#include "model/registry/kivo_linkinglist.h"
#include "platform/kivo_paths.h"
#include "runtime/kivo_mid_config.h"
#include "support/test_devices.h"
#include "support/test_env.h"

inline constexpr const char* kHomeMac = "a1b2c3d4e5f60001";
inline constexpr const char* kHomeKey = "HomeKey123456789";

class DevlistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kivo_wiring_install(), 0);  // as the daemon does at start-up
    // Set only when different: each change rewrites the parameter files.
    if (product_get_mac_str() != kHomeMac) {
      ASSERT_EQ(product_set_mac_str(kHomeMac), 0);
    }
    if (product_get_home_key() != kHomeKey) {
      ASSERT_EQ(product_set_home_key(kHomeKey), 0);
    }
    kivo_mid_config_clear();
    std::error_code ec;
    std::filesystem::remove(kivo_path(KIVO_PATH_MID_CONFIG), ec);
    ASSERT_EQ(product_linkinglists_init(), 0);
    product_host_list_reset();
    test_log().clear();
  }
  void TearDown() override {
    product_host_list_reset();
    kivo_mid_config_clear();
  }

  static kivo_subdev_list_t rec(const std::string& mac, dev_type_t type = DEV_TYPE_UDP, const char* name = "dev",
                                const char* mid = "70001") {
    kivo_subdev_list_t r = test_subdev_record(mac, type);
    test_set_text(r.name, name);
    test_set_text(r.mid, mid);
    return r;
  }
  static kivo_subdev_list* add(const std::string& mac, dev_type_t type = DEV_TYPE_UDP, const char* name = "dev",
                               const char* mid = "70001") {
    return test_subdev_add(rec(mac, type, name, mid));
  }
  // 12 lower-case hex digits made from a number.
  static std::string mac_of(unsigned n) {
    char buf[17];
    snprintf(buf, sizeof(buf), "0000%08x", n);
    return buf;
  }
  static void write_mid_config(const std::string& json) {
    write_file(kivo_path(KIVO_PATH_MID_CONFIG), json);
    ASSERT_EQ(kivo_mid_config_init(), 0);
  }
  static std::string mac_at(uint32_t i) {
    auto s = product_subdev_snapshot_at(i);
    return s ? std::string(s->rec.mac) : std::string();
  }
};
