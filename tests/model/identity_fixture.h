// Fixture of the configuration-file and identity tests: an empty board root,
// a zeroed identity store and helpers to read the parameter file.
#pragma once

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "model/config/kivo_flash.h"
#include "model/identity/kivo_info.h"
#include "platform/kivo_paths.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "support/recording_runner.h"
#include "support/test_env.h"

// This is the answer the board gives to the wlan0 hardware-address command.
inline constexpr const char* kWlanMacLine = "aa:bb:cc:dd:ee:ff\n";
// Sixteen characters: the wlan0 address without colons, followed by "0042". It is used as the host
// MAC file content.
inline constexpr const char* kIdentityMac = "aabbccddeeff0042";

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test starts from an empty board root and a reset identity store, with no hooks
    // installed.
    wipe_board_root();
    product_info_reset();
    product_info_set_hooks(kivo_info_hooks_t{});
  }
  // Hooks are cleared again after each test, so none that refers to a finished test's objects
  // stays installed.
  void TearDown() override { product_info_set_hooks(kivo_info_hooks_t{}); }

  static std::string param_path() { return kivo_path(KIVO_PATH_PARAM_FILE); }
  // Copy i lives in the configuration directory as params_file_bk_ followed by i.
  static std::string backup(int i) { return kivo_path_join(KIVO_PATH_CONF_DIR, "/params_file_bk_" + std::to_string(i)); }
  static std::string outside() { return kivo_path(KIVO_PATH_PARAM_OUTSIDE_COPY); }

  // The parsed file, or null when it does not parse.
  static kivo_cjson_ptr parse(const std::string& path) {
    std::string text = read_file_text(path);
    return kivo_cjson_ptr(cJSON_Parse(text.c_str()));
  }
  static std::string member_string(const std::string& path, const char* key) {
    kivo_cjson_ptr obj = parse(path);
    const cJSON* item = obj ? cJSON_GetObjectItemCaseSensitive(obj.get(), key) : nullptr;
    // A missing file, a missing member and a non-string member all give "<absent>".
    return cJSON_IsString(item) ? item->valuestring : std::string("<absent>");
  }
  static bool has_member(const std::string& path, const char* key) {
    kivo_cjson_ptr obj = parse(path);
    // True for a member of any type.
    return obj && cJSON_GetObjectItemCaseSensitive(obj.get(), key) != nullptr;
  }
  static std::vector<std::string> member_names(const std::string& path) {
    std::vector<std::string> names;
    kivo_cjson_ptr obj = parse(path);
    if (!obj) return names;
    // Names come back in document order; the list is empty when the file does not parse.
    for (const cJSON* c = obj->child; c; c = c->next) names.emplace_back(c->string);
    return names;
  }
  static int index_of(const std::vector<std::string>& v, const std::string& s) {
    for (size_t i = 0; i < v.size(); ++i)
      if (v[i] == s) return static_cast<int>(i);
    // Returns -1 when the name is absent, so the tests use a check of at least 0 to mean present.
    return -1;
  }
  // The board answers for the interface commands.
  static void answer_interfaces() {
    // The escaped pipe makes the pattern match the literal pipe in the command text.
    test_runner().answer("ifconfig wlan0 \\| grep 'HWaddr'", 0, kWlanMacLine);
    // eth0 answers with a bare address, which the start tests expect back as the LwIP IP.
    test_runner().answer("ifconfig eth0 \\| grep 'inet addr'", 0, "192.168.1.5\n");
  }
  static void write_mac_file(const std::string& content) { write_file(kivo_path(KIVO_PATH_MAC_FILE), content); }
};
