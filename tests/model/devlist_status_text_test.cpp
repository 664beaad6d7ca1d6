// The status text of a registry entry: sized to what it holds, refused at the
// 5120-byte limit with the previous text kept, read back exactly after any
// sequence of lengths, and absent until the first status.
#include <malloc.h>

#include <string>

#include "devlist_fixture.h"

namespace {

// A text of `len` characters that differs from any other length's text at
// every position, so a stale byte or a misplaced terminator shows.
std::string text_of(size_t len) {
  std::string s(len, ' ');
  for (size_t i = 0; i < len; i++) s[i] = static_cast<char>('a' + (i + len) % 26);
  return s;
}

std::string status_of(const kivo_subdev_list* e) { return e->data ? std::string(e->data) : std::string("<unset>"); }

}  // namespace

TEST_F(DevlistTest, StatusTextsUpToTheLimitAreKeptLongerOnesRefused) {
  kivo_subdev_list* e = add("aabbccddeeff");
  ASSERT_NE(e, nullptr);
  const std::string previous = R"({"Pow":1})";
  struct Case {
    size_t len;
    int rc;
  } cases[] = {
      {0, 0}, {1, 0}, {63, 0}, {64, 0}, {KIVO_SUBDEV_DATA_SIZE - 1, 0}, {KIVO_SUBDEV_DATA_SIZE, -1}, {20480, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    ASSERT_EQ(kivo_subdev_set_data(e, previous.c_str(), previous.size()), 0);
    const std::string text = text_of(c.len);
    EXPECT_EQ(kivo_subdev_set_data(e, text.c_str(), text.size()), c.rc);
    EXPECT_EQ(status_of(e), c.rc == 0 ? text : previous);
    // The buffer holds the text and its terminator, plus at most one 64-byte step.
    const size_t held = status_of(e).size();
    EXPECT_GE(malloc_usable_size(e->data), held + 1);
    EXPECT_LT(malloc_usable_size(e->data), held + 1 + 64 + 32);
  }
  EXPECT_EQ(kivo_subdev_set_data(nullptr, "x", 1), -1);
  EXPECT_EQ(kivo_subdev_set_data(e, nullptr, 0), -1);
  EXPECT_EQ(status_of(e), previous);
}

TEST_F(DevlistTest, EveryStatusReadsBackExactlyWhateverCameBefore) {
  kivo_subdev_list* e = add("aabbccddeeff");
  ASSERT_NE(e, nullptr);
  // Shorter and longer, within one 64-byte step and across steps.
  for (size_t len : {300u, 10u, 60u, 63u, 64u, 0u, 5119u, 200u, 199u, 1u}) {
    SCOPED_TRACE(len);
    const std::string text = text_of(len);
    ASSERT_EQ(kivo_subdev_set_data(e, text.c_str(), text.size()), 0);
    EXPECT_EQ(status_of(e), text);
    auto snap = product_subdev_snapshot("aabbccddeeff");
    ASSERT_TRUE(snap.has_value());
    EXPECT_EQ(snap->data, text);
  }
}

TEST_F(DevlistTest, StatusMayBeSetFromItsOwnText) {
  kivo_subdev_list* e = add("aabbccddeeff");
  const std::string text = text_of(150);
  ASSERT_EQ(kivo_subdev_set_data(e, text.c_str(), text.size()), 0);
  // A smaller step (a new buffer), then the same step (overlapping, in place).
  ASSERT_EQ(kivo_subdev_set_data(e, e->data + 20, 50), 0);
  EXPECT_EQ(status_of(e), text.substr(20, 50));
  ASSERT_EQ(kivo_subdev_set_data(e, e->data + 5, 40), 0);
  EXPECT_EQ(status_of(e), text.substr(25, 40));
}

TEST_F(DevlistTest, NoStatusUntilTheFirstAndItGoesWithTheEntry) {
  kivo_subdev_list* e = add("aabbccddeeff");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->data, nullptr);
  auto snap = product_subdev_snapshot("aabbccddeeff");
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->data, "");
  // Statuses of entries and sub-sub devices are freed with them (the
  // sanitizer build reports a leak otherwise).
  kivo_subdev_list_t r = rec("c00000000001");
  kivo_subdev_list* child = product_add_subsubdev_to_host(e, &r);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->data, nullptr);
  ASSERT_EQ(kivo_subdev_set_data(child, "{}", 2), 0);
  ASSERT_EQ(kivo_subdev_set_data(e, "{\"a\":1}", 7), 0);
  EXPECT_EQ(product_delete_subdev_form_host("aabbccddeeff"), 0);
  EXPECT_EQ(product_get_host_subdev_count(), 0u);
}
