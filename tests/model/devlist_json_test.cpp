// Filling an entry from device-list JSON: bounds on identifiers and names.
#include <cstdlib>

#include "devlist_fixture.h"
#include "runtime/kivo_raii.h"

namespace {

// This object has every member the parser needs, and each test below changes one of them. devExt
// is a string holding JSON, which the parser copies into memory the tests release with free.
const char* kValid =
    R"({"mac":"aabbccddeeff","name":"lamp","roomId":5,"mid":"70001","hid":"h1","key":"0123456789abcdef",)"
    R"("ver":"1.0","vender":"1","macId":7,"devExt":"{\\\"a\\\":1}","devNoteName":"note"})";

// Returns kValid with member replaced by value, or removed when value is null.
// cJSON_ReplaceItemInObject takes ownership of value, so the cases never free their items.
kivo_cjson_ptr with(const char* member, cJSON* value) {
  kivo_cjson_ptr o(cJSON_Parse(kValid));
  if (value) {
    cJSON_ReplaceItemInObject(o.get(), member, value);
  } else {
    cJSON_DeleteItemFromObject(o.get(), member);
  }
  return o;
}

}  // namespace

TEST_F(DevlistTest, FromJsonFillsTheRecord) {
  kivo_cjson_ptr o(cJSON_Parse(kValid));
  kivo_subdev_list_t r{};
  ASSERT_EQ(product_subdev_from_json(o.get(), &r), 0);
  EXPECT_STREQ(r.mac, "aabbccddeeff");
  EXPECT_STREQ(r.name, "lamp");
  EXPECT_EQ(r.roomId, 5u);
  EXPECT_STREQ(r.key, "0123456789abcdef");
  EXPECT_EQ(r.macId, 7);
  EXPECT_STREQ(r.noteName, "note");
  ASSERT_NE(r.devExt, nullptr);
  EXPECT_STREQ(r.devExt, "{\"a\":1}");
  free(r.devExt);
}

// Each length is accepted at its bound and refused one character past it: mac 16, key 16, mid 15,
// hid 39. Empty mac or name, wrong JSON types, a negative roomId and a missing vender or key also
// fail.
TEST_F(DevlistTest, FromJsonRefusesMalformedIdentifiers) {
  const std::string s16(16, 'k'), s17(17, 'k'), s15(15, '7'), s39(39, 'h'), s40(40, 'h');
  struct Case {
    const char* member;
    cJSON* value;  // null: member removed
    int rc;
  } cases[] = {
      {"mac", cJSON_CreateString("aabbccddeeff0102"), 0},
      {"mac", cJSON_CreateString("aabbccddeeff01020"), -1},
      {"key", cJSON_CreateString(s16.c_str()), 0},
      {"key", cJSON_CreateString(s17.c_str()), -1},
      {"mid", cJSON_CreateString(s15.c_str()), 0},
      {"mid", cJSON_CreateString((s15 + "7").c_str()), -1},
      {"hid", cJSON_CreateString(s39.c_str()), 0},
      {"hid", cJSON_CreateString(s40.c_str()), -1},
      {"mac", cJSON_CreateString(""), -1},
      {"name", cJSON_CreateString(""), -1},
      {"mac", cJSON_CreateNumber(12), -1},
      {"roomId", cJSON_CreateString("5"), -1},
      {"roomId", cJSON_CreateNumber(-1), -1},
      {"vender", nullptr, -1},
      {"key", nullptr, -1},
  };
  for (const Case& c : cases) {
    test_log().clear();
    kivo_cjson_ptr o = with(c.member, c.value);
    kivo_subdev_list_t r{};
    // The sentinel shows that a refused object leaves the record unwritten.
    strcpy(r.mac, "untouched");
    int rc = product_subdev_from_json(o.get(), &r);
    EXPECT_EQ(rc, c.rc) << c.member;
    if (rc != 0) {
      EXPECT_STREQ(r.mac, "untouched") << c.member;
      // Every refusal logs this same message, whatever the member at fault.
      EXPECT_TRUE(test_log().contains("jmac jname jname jroomId jmid jhid key jver jvender is NULL")) << c.member;
    }
    // free on a null pointer does nothing, so this runs on every row, whether or not devExt was
    // filled.
    free(r.devExt);
  }
}

TEST_F(DevlistTest, FromJsonCutsNamesAtUtf8Boundary) {
  // 42 three-byte characters (126 bytes) and a 2-byte one: 128 bytes do not
  // fit 127, and the cut must not split the last character.
  std::string name;
  for (int i = 0; i < 42; i++) name += "\xe5\x85\xa8";
  name += "\xc3\xa9";
  kivo_cjson_ptr o = with("name", cJSON_CreateString(name.c_str()));
  // The note name gets three extra ASCII bytes, yet it is cut to the same 126 bytes as the name.
  cJSON_ReplaceItemInObject(o.get(), "devNoteName", cJSON_CreateString((name + "xyz").c_str()));
  kivo_subdev_list_t r{};
  ASSERT_EQ(product_subdev_from_json(o.get(), &r), 0);
  EXPECT_EQ(std::string(r.name), name.substr(0, 126));
  EXPECT_EQ(std::string(r.noteName), name.substr(0, 126));
  free(r.devExt);
}
