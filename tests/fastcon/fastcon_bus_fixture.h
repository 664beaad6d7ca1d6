// Fixture of the fastcon bus tests: the simulated models' conversion
// libraries installed in the board root, the payload library bound to the
// test network key, and helpers that build the envelopes the bus carries.
#pragma once

#include <filesystem>

#include "fastcon/fastcon_bus_handlers.h"
#include "fastcon_fixture.h"
#include "mqtt/kivo_mqtt_crypt.h"
#include "runtime/kivo_raii.h"

class FastconBusTest : public FastconTest {
 protected:
  // The key tag of our payload library for the network key 0a0b0c0d.
  static constexpr int kTag = 0x0a + 0x0b + 0x0c + 0x0d;
  static constexpr const char* kHomeKey = "HomeKey123456789";

  void SetUp() override {
    FastconTest::SetUp();
    if (product_get_home_key() != kHomeKey) {
      ASSERT_EQ(product_set_home_key(kHomeKey), 0);
    }
    if (product_get_random_key().empty()) (void)product_set_random_key();
    ASSERT_FALSE(product_get_random_key().empty());
    const std::filesystem::path lib = kivo_path(KIVO_PATH_LIB_DIR);
    std::filesystem::create_directories(lib);
    const auto opt = std::filesystem::copy_options::overwrite_existing;
    std::filesystem::copy_file(KIVO_FASTCON_LIGHT_PLUGIN, lib / "lib70314.so", opt);
    std::filesystem::copy_file(KIVO_FASTCON_LIGHT_PLUGIN, lib / "lib70718.so", opt);
    std::filesystem::copy_file(KIVO_FASTCON_SWITCH_PLUGIN, lib / "lib70721.so", opt);
    fastcon_parser_key_refresh();
  }

  static std::string S(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s += static_cast<char>(c);
    return s;
  }
  static std::string mac_of(int addr) {
    char m[13];
    snprintf(m, sizeof m, "aabbccddee%02x", addr & 0xFF);
    return m;
  }
  static void light(int addr, int room = 1) { store(dev(addr, mac_of(addr).c_str(), "70314", 1, room)); }
  static void sw(int addr) { store(dev(addr, mac_of(addr).c_str(), "70721", 1, 1)); }
  static void panel(int addr, const char* mid) { store(dev(addr, mac_of(addr).c_str(), mid, 1, 1)); }

  static std::string envelope(const std::string& tcid, const std::string& pack, int r) {
    kivo_cjson_ptr env(cJSON_CreateObject());
    cJSON_AddStringToObject(env.get(), "cid", kHome);
    cJSON_AddStringToObject(env.get(), "tcid", tcid.c_str());
    cJSON_AddNumberToObject(env.get(), "uid", 0);
    cJSON_AddStringToObject(env.get(), "t", "pack");
    cJSON_AddNumberToObject(env.get(), "i", 0);
    if (r >= 0) cJSON_AddNumberToObject(env.get(), "r", r);
    cJSON_AddStringToObject(env.get(), "pack", pack.c_str());
    kivo_cjson_text t(cJSON_PrintUnformatted(env.get()));
    return t.get();
  }
  // A control request for device `tcid` under the home key (or `key`).
  static std::string request(const std::string& tcid, const std::string& plain, int r = -1, const char* key = nullptr) {
    std::string pack;
    EXPECT_TRUE(kivo_mqtt_encrypt(key != nullptr ? key : kHomeKey, plain, &pack));
    return envelope(tcid, pack, r);
  }
  // A bus event under the host random key.
  static std::string bus(const std::string& plain) {
    std::string pack;
    EXPECT_TRUE(kivo_mqtt_encrypt(product_get_random_key(), plain, &pack));
    return envelope("", pack, -1);
  }
};
