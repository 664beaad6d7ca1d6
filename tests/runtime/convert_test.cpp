// Calls into per-model conversion libraries: a test plug-in built beside the
// tests is installed as the library of model "70503".
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/kivo_paths.h"
#include "runtime/codec/kivo_convert.h"
#include "support/test_env.h"

namespace fs = std::filesystem;

namespace {

// The copy is named lib<mid>.so in the board's library directory. The log line checked below shows
// that conversion loads from this path. Because overwrite_existing is set, each test can reinstall
// the plug-in.
void install_plugin(const std::string& mid) {
  fs::create_directories(kivo_path(KIVO_PATH_LIB_DIR));
  fs::copy_file(KIVO_TEST_CONV_PLUGIN, std::string(kivo_path(KIVO_PATH_LIB_DIR)) + "lib" + mid + ".so",
                fs::copy_options::overwrite_existing);
}

}  // namespace

TEST(Convert, CallsTheModelsFunctionAndReturnsItsResult) {
  install_plugin("70503");
  char json[64] = {};
  EXPECT_EQ(hex_to_json("70503", "AA55", json), 0);
  EXPECT_STREQ(json, "{\"hex\":\"AA55\"}");
  EXPECT_TRUE(test_log().contains("use " + std::string(kivo_path(KIVO_PATH_LIB_DIR)) + "lib70503.so"));

  unsigned char cmd[4] = {};
  // The plug-in's return values 7 and -3 come back unchanged, so the caller sees a negative result
  // from the model's own function and not only a loading failure.
  EXPECT_EQ(json_to_hex("70503", "{\"on\":1}", cmd), 7);
  EXPECT_EQ(cmd[0], 8);
  char raw[8] = {};
  EXPECT_EQ(json_to_rawjson("70503", "{}", raw), -3);
  EXPECT_STREQ(raw, "raw");
}

TEST(Convert, MissingLibraryOrSymbolFails) {
  install_plugin("70503");
  unsigned char out[8] = {};
  // The library loads, but it has no rawjson_to_json entry, so the call gives -1 and the log names
  // the missing symbol.
  EXPECT_EQ(rawjson_to_json("70503", "{}", out), -1);
  EXPECT_TRUE(test_log().contains("rawjson_to_json"));
  char json[8] = {};
  EXPECT_EQ(hex_to_json("99999", "AA", json), -1);
  EXPECT_TRUE(test_log().contains("lib99999.so"));
}

TEST(Convert, RefusesModelIdsThatAreNotPlainNames) {
  install_plugin("70503");
  // Each id is rejected before any library is opened. The list has the empty string, path
  // separators, a dot, a space, 16 characters, a semicolon and non-ASCII bytes, and the output
  // buffer stays empty for each.
  const char* bad[] = {"", "../lib/lib70503", "70503/x", "70503.so", "a b", "7050312345678901", "70503;rm", "é"};
  for (const char* mid : bad) {
    test_log().clear();
    char json[64] = {};
    EXPECT_EQ(hex_to_json(mid, "AA", json), -1) << mid;
    EXPECT_STREQ(json, "") << mid;
    EXPECT_FALSE(test_log().contains("use ")) << mid;  // no library was opened
    EXPECT_TRUE(test_log().contains("[W][hex_to_json]")) << mid;
  }
  char json[64] = {};
  // This name is accepted because the call gets as far as the library path. So 15 characters and
  // an underscore are allowed, while the 16-character id above is not.
  EXPECT_EQ(hex_to_json("A_15_chars_long", "AA", json), -1);  // valid name, no such library
  EXPECT_TRUE(test_log().contains("libA_15_chars_long.so"));
  EXPECT_EQ(hex_to_json(nullptr, "AA", json), -1);
}
