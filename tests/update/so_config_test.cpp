// The plug-in version record: version comparison as a table, the record's
// load/save paths (missing, unparsable, not an object) and its accessors.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/kivo_paths.h"
#include "update/kivo_so_config.h"
#include "support/test_env.h"

namespace {

// The results are 1, -1 or 0, and -2 for an unusable input. Valid input is exactly three
// dot-separated decimal parts with one optional leading V or v, and parts compare as numbers. So
// 2.0.0 < 10.0.0, 1.10.0 > 1.9.99 and 007.1.1 == 7.1.1. Spaces, empty parts, signs, letters and a
// 10-digit part are rejected, while 999999999 is accepted.
TEST(SoVersion, CompareTable) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"1.2.10", "1.2.9", 1},    {"V1.2.10", "1.2.9", 1},  {"V1.2.10", "1.3.0", -1}, {"v1.2.3", "V1.2.3", 0},
      {"2.0.0", "10.0.0", -1},   {"1.10.0", "1.9.99", 1},  {"0.0.0", "0.0.1", -1},   {"007.1.1", "7.1.1", 0},
      {"1.2", "1.2.0", -2},      {"1.2.0", "1.2", -2},     {"1.2.3.4", "1.2.3", -2}, {"1..3", "1.2.3", -2},
      {"", "1.2.3", -2},         {"1.2.3 ", "1.2.3", -2},  {" 1.2.3", "1.2.3", -2},  {"VV1.2.3", "1.2.3", -2},
      {"1.2.-3", "1.2.3", -2},   {"1.2.x", "1.2.3", -2},   {"1.2.1234567890", "1.2.3", -2},
      {"999999999.0.0", "1.0.0", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(so_version_compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
  // A null on either side gives -2 and logs a line naming that side.
  EXPECT_EQ(so_version_compare(nullptr, "1.2.3"), -2);
  EXPECT_EQ(so_version_compare("1.2.3", nullptr), -2);
  EXPECT_TRUE(test_log().contains("ver1 type illegal!"));
  EXPECT_TRUE(test_log().contains("ver2 type illegal!"));
}

class SoConfig : public ::testing::Test {
 protected:
  // Each test starts with no record on disk and an empty log.
  void SetUp() override {
    std::filesystem::remove(kivo_path(KIVO_PATH_SO_CONFIG));
    test_log().clear();
  }
};

// A missing record fails to load, is written as an empty object, and then has no entry for any id.
TEST_F(SoConfig, MissingRecordStartsEmptyAndIsSaved) {
  EXPECT_EQ(kivo_so_config_load(), -1);
  EXPECT_TRUE(test_log().contains("read is fail form"));
  EXPECT_EQ(read_file_text(kivo_path(KIVO_PATH_SO_CONFIG)), "{\n}");
  char v[16];
  EXPECT_EQ(get_soVersion_by_mid("70001", v, sizeof v), -1);
  EXPECT_TRUE(test_log().contains("so_config.json have not 70001 so  info"));
}

// A new entry is reported as replacing V0.0. Versions are stored as given, V prefix included, and
// survive a save and a reload.
TEST_F(SoConfig, UpdatesCreateEntriesAndKeysAndSurviveAReload) {
  ASSERT_EQ(kivo_so_config_load(), -1);
  ASSERT_EQ(update_so_version("70001", "1.0.2"), 0);
  EXPECT_TRUE(test_log().contains("update V0.0 so version to 1.0.2 successfully!"));
  ASSERT_EQ(update_so_version("70001", "V1.0.3"), 0);
  EXPECT_TRUE(test_log().contains("update 1.0.2 so version to V1.0.3 successfully!"));
  ASSERT_EQ(update_so_special_version("70001", "7"), 0);
  EXPECT_TRUE(test_log().contains("@@@so config file refreshing successfully"));

  ASSERT_EQ(kivo_so_config_load(), 0);  // from the file just written
  char v[16];
  ASSERT_EQ(get_soVersion_by_mid("70001", v, sizeof v), 0);
  EXPECT_STREQ(v, "V1.0.3");
  ASSERT_EQ(get_soSpecialVer_by_mid("70001", v, sizeof v), 0);
  EXPECT_STREQ(v, "7");
  char tiny[4];
  // "V1.0.3" plus its terminator needs 7 bytes, so a 4-byte buffer is refused with -1 rather than
  // filled with a cut value.
  EXPECT_EQ(get_soVersion_by_mid("70001", tiny, sizeof tiny), -1) << "refused, not cut";
  // A null id or version gives -2.
  EXPECT_EQ(update_so_version(nullptr, "1.0.0"), -2);
  EXPECT_EQ(update_so_version("70001", nullptr), -2);
}

TEST_F(SoConfig, UnusableRecordIsNotTrustedNorOverwrittenUntilAChange) {
  // Unparsable text, an array and a bare string are all rejected on load. The file is left byte
  // for byte as it was.
  for (const char* text : {"{not json", "[1,2,3]", "\"text\""}) {
    SCOPED_TRACE(text);
    write_file(kivo_path(KIVO_PATH_SO_CONFIG), text);
    EXPECT_EQ(kivo_so_config_load(), -1);
    EXPECT_TRUE(test_log().contains("!!!!so config parse to json failed!!!!"));
    EXPECT_EQ(read_file_text(kivo_path(KIVO_PATH_SO_CONFIG)), text);
    char v[16];
    EXPECT_EQ(get_soVersion_by_mid("70001", v, sizeof v), -1);
  }
  // Entries and keys of the wrong type count as missing.
  write_file(kivo_path(KIVO_PATH_SO_CONFIG), R"({"70001":"1.0.0","70002":{"ver":5,"specialVer":"3"}})");
  ASSERT_EQ(kivo_so_config_load(), 0);
  char v[16];
  EXPECT_EQ(get_soVersion_by_mid("70001", v, sizeof v), -1);
  EXPECT_EQ(get_soVersion_by_mid("70002", v, sizeof v), -1);
  EXPECT_TRUE(test_log().contains(" configuration info have not ver key"));
  ASSERT_EQ(get_soSpecialVer_by_mid("70002", v, sizeof v), 0);
  EXPECT_STREQ(v, "3");
  // A change replaces the mistyped values and keeps the rest.
  ASSERT_EQ(update_so_version("70001", "1.0.1"), 0);
  ASSERT_EQ(update_so_version("70002", "1.0.2"), 0);
  ASSERT_EQ(kivo_so_config_load(), 0);
  ASSERT_EQ(get_soVersion_by_mid("70001", v, sizeof v), 0);
  EXPECT_STREQ(v, "1.0.1");
  ASSERT_EQ(get_soSpecialVer_by_mid("70002", v, sizeof v), 0);
  EXPECT_STREQ(v, "3");
}

}  // namespace
