// Brace framing of JSON objects in a byte stream.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/codec/kivo_json_frame.h"
#include "runtime/kivo_raii.h"
#include "support/test_env.h"

namespace {

// The result of one framing call, captured by frame below.
struct Frame {
  char* end = nullptr;   // result of kivo_json_package_get
  std::string object;    // what landed in dest
  bool guard_intact = true;
};

// Runs kivo_json_package_get with a dest of `dest_size` bytes followed by
// guard bytes that must stay untouched.
Frame frame(std::string& src, int dest_size) {
  // dest_size bytes for the function, then 8 guard bytes, all filled with '#'.
  std::vector<char> buf(static_cast<size_t>(dest_size) + 8, '#');
  Frame f;
  f.end = kivo_json_package_get(src.data(), buf.data(), dest_size);
  // strnlen is bounded by dest_size, so an unterminated dest never reads into the guards. The
  // failure cases expect an empty string, so dest must start with a zero after any failure.
  f.object = std::string(buf.data(), strnlen(buf.data(), static_cast<size_t>(dest_size)));
  // Any guard byte changed past dest_size clears guard_intact.
  for (size_t i = static_cast<size_t>(dest_size); i < buf.size(); ++i) f.guard_intact &= buf[i] == '#';
  return f;
}

}  // namespace

TEST(JsonFrame, CopiesTheFirstCompleteObject) {
  struct Case {
    std::string src, object;
  } cases[] = {
      {"xx{\"a\":{\"b\":1},\"c\":2}{\"d\"", "{\"a\":{\"b\":1},\"c\":2}"},
      {"}}{}", "{}"},
      {"noise{\"k\":[{},{}]}\n{\"x\":1}", "{\"k\":[{},{}]}"},
      // Quotes are not considered: a brace inside a string closes the object.
      {"{\"a\":\"}\"}", "{\"a\":\"}"},
  };
  for (Case& c : cases) {
    Frame f = frame(c.src, 64);
    ASSERT_NE(f.end, nullptr) << c.src;
    EXPECT_EQ(f.object, c.object) << c.src;
    EXPECT_EQ(*f.end, '}');
    // end points at the closing brace. For "}}{}" the object "{}" starts at 2, so end is 2 + 2 - 1
    // = 3.
    EXPECT_EQ(f.end - c.src.data(), static_cast<long>(c.src.find(c.object) + c.object.size() - 1));
  }
}

// Cases are an unclosed object, a closing brace with no opening one, and an empty source.
TEST(JsonFrame, FailuresReturnNullWithTheirLine) {
  struct Case {
    std::string src, line;
  } cases[] = {
      {"{\"a\":{\"b\":1}", "haven't total json package!"},
      {"no object here }", "haven't total json package!"},
      {"", "source date length is deficincy"},
  };
  for (Case& c : cases) {
    test_log().clear();
    Frame f = frame(c.src, 64);
    EXPECT_EQ(f.end, nullptr) << c.src;
    EXPECT_EQ(f.object, "");
    EXPECT_TRUE(test_log().contains("[kivo_json_package_get]" + c.line)) << c.src;
  }
  char dest[4];
  EXPECT_EQ(kivo_json_package_get(nullptr, dest, 4), nullptr);
  EXPECT_TRUE(test_log().contains("[kivo_json_package_get]parameter illegal"));
}

TEST(JsonFrame, CopiesOnlyWhenTheObjectFitsAndNeverPastDest) {
  // The 15-character object needs 16 bytes with its terminating zero, so 16 succeeds and 15 fails.
  std::string src = "ab{\"key\":\"value\"}cd";  // object of 15 characters
  Frame fits = frame(src, 16);
  ASSERT_NE(fits.end, nullptr);
  EXPECT_EQ(fits.object, "{\"key\":\"value\"}");
  EXPECT_TRUE(fits.guard_intact);

  // Every size too small fails alike: nothing copied, guards intact and the same log line.
  for (int size : {15, 14, 1}) {
    test_log().clear();
    Frame cut = frame(src, size);
    EXPECT_EQ(cut.end, nullptr) << size;
    EXPECT_EQ(cut.object, "") << size;
    EXPECT_TRUE(cut.guard_intact) << size;
    EXPECT_TRUE(test_log().contains("dest buffer is deficincy")) << size;
  }
}

TEST(JsonFrame, HandlesAHugeNestedObject) {
  std::string src = "junk";
  const int depth = 50000;
  // 50000 opening braces closed by 50000 closing ones form one object of 100000 characters. The
  // unmatched brace after it does not matter because framing stops at the first complete object.
  src += std::string(depth, '{') + std::string(depth, '}') + "{";
  // 2 * depth + 1 bytes is exactly the object plus its terminating zero.
  Frame f = frame(src, 2 * depth + 1);
  ASSERT_NE(f.end, nullptr);
  EXPECT_EQ(f.object.size(), static_cast<size_t>(2 * depth));
}

TEST(JsonFrame, IteratorTakesEachObjectInTurn) {
  std::string stream = "{\"a\":1} {\"b\":{\"c\":2}}trailing{\"open\":";
  char* cursor = stream.data();
  std::vector<std::string> items;
  char* item = nullptr;
  // Each call allocates the next object into item, freed by the caller, and moves the cursor past
  // it. The loop stops at the unclosed trailing object.
  while (get_json_item_iter_str(&cursor, &item) == 0) {
    items.emplace_back(item);
    std::free(item);
  }
  EXPECT_EQ(items, (std::vector<std::string>{"{\"a\":1}", "{\"b\":{\"c\":2}}"}));
  // The cursor is left right after the last complete object, the text in front of the open one
  // included.
  EXPECT_STREQ(cursor, "trailing{\"open\":");

  EXPECT_EQ(get_json_item_iter_str(nullptr, &item), -1);
  EXPECT_TRUE(test_log().contains("[get_json_item_iter_str]parameter illegal"));
}

TEST(JsonFrame, ArrayContainsString) {
  kivo_cjson_ptr arr(cJSON_Parse("[\"a\", 3, \"b\", \"a\"]"));
  // Gives the index of the first matching string; the number 3 is never compared, so "3" is not
  // found.
  EXPECT_EQ(array_contains_string(arr.get(), "b"), 2);
  EXPECT_EQ(array_contains_string(arr.get(), "a"), 0);
  EXPECT_EQ(array_contains_string(arr.get(), "3"), -1);
  kivo_cjson_ptr obj(cJSON_Parse("{\"a\":\"a\"}"));
  // An object is not an array, even when one of its values matches.
  EXPECT_EQ(array_contains_string(obj.get(), "a"), -1);
  EXPECT_EQ(array_contains_string(nullptr, "a"), -1);
}

// Unlike kivo_json_package_get, this check honours strings and escapes, allows surrounding
// whitespace and requires the whole text to be exactly one object. An embedded zero byte fails it.
TEST(JsonFrame, ObjectCompleteCheck) {
  struct Case {
    std::string text;
    bool complete;
  } cases[] = {
      {R"({"t":"hb"})", true},
      {"  \r\n{\"t\":{\"a\":1}}\n ", true},
      {R"({"t":"a}b","u":"q\"}"})", true},  // braces and escaped quotes inside strings
      {"{}", true},
      {"", false},
      {"x", false},
      {"   ", false},
      {R"({"t":"hb")", false},
      {R"({"t":"hb"}x)", false},
      {R"({"t":"hb"}{"t":"hb"})", false},
      {R"([{"t":"hb"}])", false},
      {R"({"t":"}")", false},
      {std::string("{\"t\":\0\"hb\"}", 11), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(kivo_json_object_complete(c.text.data(), c.text.size()), c.complete);
  }
  // Only the given length counts.
  const char* two = R"({"t":"hb"}junk)";
  // Only the first 10 characters, the object itself, are checked; the junk after it is outside the
  // length.
  EXPECT_TRUE(kivo_json_object_complete(two, 10));
  EXPECT_FALSE(kivo_json_object_complete(nullptr, 0));
}
