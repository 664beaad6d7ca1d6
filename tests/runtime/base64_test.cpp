// Base64: standard vectors, and strict rejection of malformed text (which
// would otherwise make the decoder compute a negative length).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/codec/kivo_base64.h"
#include "support/test_env.h"

namespace {

// The buffer is exactly the encoded length plus one, and the 'X' fill lets the check below tell
// whether the encoder wrote its own terminator. For 4 input bytes: (4 + 2) / 3 * 4 + 1 = 9, so 8
// characters and a NUL.
std::string encode(const std::string& bytes) {
  std::vector<char> out((bytes.size() + 2) / 3 * 4 + 1, 'X');
  int n = Base64Encode(const_cast<char*>(bytes.data()), out.data(), static_cast<int>(bytes.size()));
  // This fails unless a NUL sits right after the n characters, because any unwritten byte is still
  // 'X'.
  EXPECT_EQ(out[static_cast<size_t>(n)], '\0');
  return std::string(out.data(), static_cast<size_t>(n));
}

// Decodes into a buffer of exactly len / 4 * 3 + 1 bytes; -1 when the decoder
// reports 0 bytes.
int decode(const std::string& text, std::string* bytes) {
  // The copy gives a non-const string, whose data() is the mutable pointer the decoder's input
  // argument takes.
  std::string in = text;
  // For "YWI=" this is 4 / 4 * 3 + 1 = 4 bytes, one more than the 3 bytes a full group could
  // yield, even though only 2 are decoded.
  std::vector<char> out(in.size() / 4 * 3 + 1, 'X');
  int n = Base64Decode(out.data(), in.data(), static_cast<int>(in.size()));
  // When the decoder returns 0 or less, *bytes is left as the caller passed it.
  if (n > 0) *bytes = std::string(out.data(), static_cast<size_t>(n));
  return n;
}

}  // namespace

// The cases cover each remainder (0, 1 and 2 bytes past a full group). The three-byte case holds a
// NUL, so the encoder must take the length it is given and must not stop at the first zero byte.
TEST(Base64, EncodesStandardVectors) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},         {"a", "YQ=="},          {"ab", "YWI="},         {"abc", "YWJj"},
      {"abcd", "YWJjZA=="}, {"{}\n", "e30K"}, {std::string("\xff\xfe\x00", 3), "//4A"},
      {"\xfb\xef", "++8="},
  };
  for (const Case& c : cases) EXPECT_EQ(encode(c.in), c.out) << c.out;
}

TEST(Base64, DecodesWellFormedText) {
  struct Case {
    std::string in, out;
  } cases[] = {{"YWI=", "ab"}, {"YWJj", "abc"}, {"YQ==", "a"}, {"//4A", std::string("\xff\xfe\x00", 3)}};
  for (const Case& c : cases) {
    std::string got;
    // The count excludes padding: "YQ==" yields 1 and "YWI=" yields 2.
    EXPECT_EQ(decode(c.in, &got), static_cast<int>(c.out.size())) << c.in;
    EXPECT_EQ(got, c.out) << c.in;
  }
}

TEST(Base64, RoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Lengths 1, 2 and 3 cover each padding form, and 256 covers every byte value from 0 to 0xff.
  for (size_t len : {size_t{1}, size_t{2}, size_t{3}, size_t{255}, size_t{256}}) {
    std::string got;
    ASSERT_EQ(decode(encode(all.substr(0, len)), &got), static_cast<int>(len));
    EXPECT_EQ(got, all.substr(0, len));
  }
}

// The list holds misplaced or excess padding, lengths that are not a multiple of 4, whitespace,
// characters outside the alphabet (including '-' and '_'), padding followed by a further group,
// non-ASCII bytes and the empty string. Each one must yield 0.
TEST(Base64, MalformedTextDecodesToNothing) {
  const char* bad[] = {
      "=",    "==",   "A==",  "===",   "====",      "A===",     "YW=I",   "Y===",  "YWJ",      "YWJjY",
      "YW J", "YWJ!", "YWJ\n", "YQ==YWJj", "YWI=YWI=", "=YWJ", "Y-_j",   "\xc3\xa9YWJ", "",
  };
  for (const char* text : bad) {
    std::string got;
    EXPECT_EQ(decode(text, &got), 0) << '"' << text << '"';
  }
}

TEST(Base64, LengthOtherThanTheTextsOrNullPointersGiveNothing) {
  char text[] = "YWJj";
  char out[8] = {};
  // The length disagrees with the four-character text: 8 is longer, 3 is not a multiple of 4 and
  // -4 is negative.
  EXPECT_EQ(Base64Decode(out, text, 8), 0);
  EXPECT_EQ(Base64Decode(out, text, 3), 0);
  EXPECT_EQ(Base64Decode(out, text, -4), 0);
  EXPECT_EQ(Base64Decode(nullptr, text, 4), 0);
  EXPECT_EQ(Base64Decode(out, nullptr, 4), 0);
  EXPECT_TRUE(test_log().contains("OrgString == NULL or Base64String == NULL"));
}
