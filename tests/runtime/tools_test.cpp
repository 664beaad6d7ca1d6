// String helpers and the random key generator.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "runtime/codec/kivo_random.h"
#include "runtime/kivo_str_tools.h"

// Comparison is by numeric value, not by text: "10" is above "9" and "007" equals "7". A null on
// either side gives -2, which lies outside the -1/0/1 results.
TEST(StrTools, CompareNumericStrings) {
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {{"10", "9", 1}, {"9", "10", -1}, {"70503", "70503", 0}, {"007", "7", 0}, {"-1", "0", -1}};
  for (const Case& c : cases) EXPECT_EQ(compare_numeric_strings(c.a, c.b), c.want) << c.a << " vs " << c.b;
  EXPECT_EQ(compare_numeric_strings(nullptr, "1"), -2);
  EXPECT_EQ(compare_numeric_strings("1", nullptr), -2);
}

// A name without a slash gives "./", and a path that already ends in a slash comes back whole.
TEST(StrTools, PathExtraction) {
  struct Case {
    const char *full, *dir;
  } cases[] = {{"kivo_params.json", "./"},
               {"/data/hestora/data/kivo_params.json", "/data/hestora/data/"},
               {"/top", "/"},
               {"rel/dir/", "rel/dir/"}};
  for (const Case& c : cases) {
    char out[64];
    // Filling the buffer with 'X' first means the expected strings only match if path_extraction
    // writes its own terminator.
    std::memset(out, 'X', sizeof out);
    ASSERT_EQ(path_extraction(c.full, out), 0);
    EXPECT_STREQ(out, c.dir);
  }
  char out[8];
  EXPECT_EQ(path_extraction(nullptr, out), -1);
  EXPECT_EQ(path_extraction("a", nullptr), -1);
}

TEST(StrTools, CharFilterAndTimeInfo) {
  char dest[32] = {};
  ASSERT_EQ(string_char_filter("a1:b2:c3", dest, ':'), 0);
  EXPECT_STREQ(dest, "a1b2c3");
  EXPECT_EQ(string_char_filter(nullptr, dest, ':'), -1);

  int month = 0, day = 0, hour = 0, minute = 0;
  extract_time_info("3月17日8时05分", &month, &day, &hour, &minute);
  EXPECT_EQ((std::array<int, 4>{month, day, hour, minute}), (std::array<int, 4>{3, 17, 8, 5}));
}

TEST(StrTools, BoundedCopies) {
  char small[6];
  // "a" + two 3-byte characters: a cut inside the second one drops it whole.
  EXPECT_EQ(kivo_strlcpy_utf8(small, "a灯光", sizeof small), 4u);
  EXPECT_STREQ(small, "a灯");
  // Plain ASCII is cut at size - 1: five bytes plus the terminator fill the 6-byte buffer.
  EXPECT_EQ(kivo_strlcpy_utf8(small, "abcdefgh", sizeof small), 5u);
  EXPECT_STREQ(small, "abcde");
  EXPECT_EQ(kivo_strlcpy_utf8(small, "ab", sizeof small), 2u);
  EXPECT_STREQ(small, "ab");

  char mac[13] = "untouched";
  EXPECT_EQ(kivo_strcpy_checked(mac, sizeof mac, "a1b2c3d4e5f6"), 0);
  EXPECT_STREQ(mac, "a1b2c3d4e5f6");
  // Thirteen characters need 14 bytes with the terminator. The refused copy must leave the earlier
  // contents in place, as the next line checks.
  EXPECT_EQ(kivo_strcpy_checked(mac, sizeof mac, "a1b2c3d4e5f60"), -1);
  EXPECT_STREQ(mac, "a1b2c3d4e5f6");
}

TEST(Random, KeysUseTheTableAndDifferBetweenCalls) {
  const std::string table = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // Both buffers are zeroed one byte past the key length, because the guard check below shows
  // random_key_create writes exactly `len` characters and no terminator.
  char a[17] = {}, b[17] = {};
  ASSERT_EQ(random_key_create(a, 16), 0);
  ASSERT_EQ(random_key_create(b, 16), 0);  // same second: still a different key
  EXPECT_EQ(std::strlen(a), 16u);
  for (char c : std::string(a)) EXPECT_NE(table.find(c), std::string::npos) << c;
  EXPECT_STRNE(a, b);

  char guard[8];
  std::memset(guard, '#', sizeof guard);
  // Bytes 6 and 7 still hold '#', so nothing is written past the requested length.
  ASSERT_EQ(random_key_create(guard, 6), 0);
  EXPECT_EQ(guard[6], '#');
  EXPECT_EQ(guard[7], '#');
  EXPECT_EQ(random_key_create(nullptr, 4), -2);
}

TEST(Random, KeyCharactersAreUniform) {
  // With a plain "byte % 62" the first 8 characters would come 25% more often.
  const std::string table = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // There are 124000 draws in one call, so each of the 62 characters is expected about 2000 times.
  std::string draws(62 * 2000, '\0');
  ASSERT_EQ(random_key_create(draws.data(), static_cast<int>(draws.size())), 0);
  std::array<int, 62> counts{};
  for (char c : draws) ++counts[table.find(c)];
  double low = 0, high = 0;
  for (int i = 0; i < 8; ++i) low += counts[i];
  for (int i = 8; i < 62; ++i) high += counts[i];
  // This is the mean count of the first 8 characters over the mean of the other 54. With 256 =
  // 4*62 + 8, a plain remainder gives those 8 five chances in 256 against four, a ratio of 1.25.
  // The band allows about 8% either way.
  const double ratio = (low / 8) / (high / 54);
  EXPECT_GT(ratio, 0.92);
  EXPECT_LT(ratio, 1.08);
  // 1700 is 15% under the expected 2000 per character.
  EXPECT_GT(*std::min_element(counts.begin(), counts.end()), 1700);
}

TEST(Random, Random32IsNonNegativeAndVaries) {
  // At least one of eight further draws must differ from the first, and none may be negative.
  int first = kivo_random_32();
  bool varied = false;
  for (int i = 0; i < 8; ++i) {
    int v = kivo_random_32();
    EXPECT_GE(v, 0);
    varied |= v != first;
  }
  EXPECT_TRUE(varied);
}
