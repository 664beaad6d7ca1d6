// "CP" chunks: a long reply cut into pieces of 50 and joined back in any
// order, a second tag replacing an open set, a repeated pin that must not
// fill a hole, the tag compared on its first six characters, and the chunks
// refused (the open set kept) for every malformed member.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ble/ble_cp_chunks.h"
#include "runtime/kivo_raii.h"

namespace {

std::string chunk(int pins, int pin, const std::string& tag, const std::string& piece) {
  // The JSON is built without escaping, so tags and pieces here avoid '"' and '\'. Members of the
  // wrong type are written out as raw strings instead.
  return "{\"t\":\"CP\",\"pins\":" + std::to_string(pins) + ",\"pin\":" + std::to_string(pin) + ",\"tag\":\"" + tag +
         "\",\"CP\":\"" + piece + "\"}";
}

ble_cp_result_t add(ble_cp_assembler_t& a, const std::string& text, std::string* joined) {
  kivo_cjson_ptr j(cJSON_Parse(text.c_str()));
  // A parse failure counts as a test failure, but the chunk is still handed to the assembler.
  EXPECT_TRUE(j) << text;
  return a.add(j.get(), joined);
}

TEST(BleCpChunks, LongReplySplitAndJoinedInAnyOrder) {
  std::string reply = "{\"t\":\"pack\",\"i\":1,\"pack\":\"";
  while (reply.size() < 128) reply += 'A';
  reply += "\"}";
  // Padding to 128 characters plus the closing two gives 130.
  ASSERT_EQ(reply.size(), 130u);
  std::vector<std::string> chunks;
  ASSERT_EQ(ble_cp_split(reply, "Ab3dE6", &chunks), 0);
  // 130 bytes at 50 a piece gives pieces of 50, 50 and 30: three chunks, pins 1 to 3.
  ASSERT_EQ(chunks.size(), 3u);
  for (size_t i = 0; i < chunks.size(); ++i) {
    kivo_cjson_ptr j(cJSON_Parse(chunks[i].c_str()));
    ASSERT_TRUE(j);
    EXPECT_STREQ(cJSON_GetObjectItem(j.get(), "t")->valuestring, "CP");
    EXPECT_EQ(cJSON_GetObjectItem(j.get(), "pins")->valueint, 3);
    EXPECT_EQ(cJSON_GetObjectItem(j.get(), "pin")->valueint, static_cast<int>(i + 1));
    EXPECT_STREQ(cJSON_GetObjectItem(j.get(), "tag")->valuestring, "Ab3dE6");
    EXPECT_EQ(std::string(cJSON_GetObjectItem(j.get(), "CP")->valuestring), reply.substr(i * 50, 50));
  }
  ble_cp_assembler_t a;
  std::string joined;
  // The pieces are fed last, first, middle. Only the chunk that fills the last hole returns
  // JOINED, with the reply restored in pin order.
  EXPECT_EQ(add(a, chunks[2], &joined), BLE_CP_STORED);
  EXPECT_EQ(add(a, chunks[0], &joined), BLE_CP_STORED);
  EXPECT_EQ(add(a, chunks[1], &joined), BLE_CP_JOINED);
  EXPECT_EQ(joined, reply);
  EXPECT_FALSE(a.open());

  // Each is refused with -2: an empty reply, a tag shorter than six characters, and a reply one
  // byte beyond 50 * BLE_CP_PINS_MAX.
  EXPECT_EQ(ble_cp_split("", "Ab3dE6", &chunks), -2);
  EXPECT_EQ(ble_cp_split(reply, "short", &chunks), -2);
  EXPECT_EQ(ble_cp_split(std::string(50 * BLE_CP_PINS_MAX + 1, 'x'), "Ab3dE6", &chunks), -2);
}

TEST(BleCpChunks, SecondTagReplacesTheOpenSet) {
  ble_cp_assembler_t a;
  std::string joined;
  EXPECT_EQ(add(a, chunk(2, 1, "AAAAAA", "a1"), &joined), BLE_CP_STORED);
  // A different tag discards A's open set, so A's pin 2 at the next step starts a fresh A set
  // instead of completing one.
  EXPECT_EQ(add(a, chunk(2, 1, "BBBBBB", "b1"), &joined), BLE_CP_STORED);
  EXPECT_EQ(add(a, chunk(2, 2, "AAAAAA", "a2"), &joined), BLE_CP_STORED) << "A's first piece is gone";
  // "AAAAAAzz" equals "AAAAAA" on its first six characters, so its pin 1 completes the set as
  // "a1a2".
  EXPECT_EQ(add(a, chunk(2, 1, "AAAAAAzz", "a1"), &joined), BLE_CP_JOINED) << "tags compare on six characters";
  EXPECT_EQ(joined, "a1a2");
  EXPECT_EQ(add(a, chunk(2, 1, "CCCCCC", "c1"), &joined), BLE_CP_STORED);
  // The same tag with pins 3 instead of 2 drops c1 and opens a new set.
  EXPECT_EQ(add(a, chunk(3, 2, "CCCCCC", "c2"), &joined), BLE_CP_STORED) << "another count opens a new set";
  EXPECT_EQ(add(a, chunk(3, 1, "CCCCCC", "c1"), &joined), BLE_CP_STORED);
  EXPECT_EQ(add(a, chunk(3, 3, "CCCCCC", "c3"), &joined), BLE_CP_JOINED);
  EXPECT_EQ(joined, "c1c2c3");
}

TEST(BleCpChunks, RefusedChunksLeaveTheSetAsItWas) {
  const std::string piece51(51, 'x');
  // Each entry is refused while set T holds pin 1 of 3: a repeated pin, pins of 0, negative or
  // above the maximum, pin 0 or past pins, a 51-byte piece, a missing tag, a string pin,
  // fractional pins, a numeric piece, and pins far beyond int range.
  const std::string refused[] = {
      chunk(3, 1, "TTTTTT", "again"),  // pin 1 is already held
      chunk(0, 1, "TTTTTT", "p"),
      chunk(-3, 1, "TTTTTT", "p"),
      chunk(BLE_CP_PINS_MAX + 1, 1, "TTTTTT", "p"),
      chunk(3, 0, "TTTTTT", "p"),
      chunk(3, 4, "TTTTTT", "p"),
      chunk(3, 2, "TTTTTT", piece51),
      "{\"t\":\"CP\",\"pins\":3,\"pin\":2,\"CP\":\"p\"}",
      "{\"t\":\"CP\",\"pins\":3,\"pin\":\"2\",\"tag\":\"TTTTTT\",\"CP\":\"p\"}",
      "{\"t\":\"CP\",\"pins\":3.5,\"pin\":2,\"tag\":\"TTTTTT\",\"CP\":\"p\"}",
      "{\"t\":\"CP\",\"pins\":3,\"pin\":2,\"tag\":\"TTTTTT\",\"CP\":7}",
      "{\"t\":\"CP\",\"pins\":1e300,\"pin\":2,\"tag\":\"TTTTTT\",\"CP\":\"p\"}",
  };
  ble_cp_assembler_t a;
  // Preset so the checks can show that refused and stored chunks never write `joined`.
  std::string joined = "untouched";
  ASSERT_EQ(add(a, chunk(3, 1, "TTTTTT", "one,"), &joined), BLE_CP_STORED);
  for (const std::string& r : refused) EXPECT_EQ(add(a, r, &joined), BLE_CP_REFUSED) << r;
  // Two more distinct pins complete the set: the repeated pin 1 counted for nothing.
  EXPECT_EQ(add(a, chunk(3, 3, "TTTTTT", "three"), &joined), BLE_CP_STORED);
  EXPECT_EQ(joined, "untouched");
  // A piece of exactly 50 bytes is accepted, while the 51-byte one above was refused.
  EXPECT_EQ(add(a, chunk(3, 2, "TTTTTT", std::string(50, 'y')), &joined), BLE_CP_JOINED);
  // Joined in pin order, although pin 3 arrived before pin 2.
  EXPECT_EQ(joined, "one," + std::string(50, 'y') + "three");
}

}  // namespace
