// Small ids: the ranges of assign_macId and the process-wide counter.
#include "devlist_fixture.h"

namespace {

// Fills the table with devices holding the ids first..last.
void occupy(DevlistTest* /*unused*/, int first, int last, unsigned* n) {
  // The shared counter gives every entry its own 12-character MAC, the first being 000000000001,
  // so each add makes a new entry. If last is below first, as with 0, -1, nothing is added.
  for (int id = first; id <= last; id++) {
    char mac[17];
    snprintf(mac, sizeof mac, "0000%08x", ++*n);
    kivo_subdev_list_t r = test_subdev_record(mac);
    r.macId = id;
    ASSERT_NE(test_subdev_add(r), nullptr);
  }
}

}  // namespace

// Other devices start at 2 and skip the BLE block 100..144, so with 2..99 taken the next id is
// 145. BLE devices take the lowest free id inside that block.
TEST_F(DevlistTest, AssignMacIdRanges) {
  struct Case {
    const char* what;
    dev_type_t type;
    int used_first, used_last;  // ids held by other entries
    bool ok;
    int expected;
  } cases[] = {
      {"empty table, other device", DEV_TYPE_UDP, 0, -1, true, 2},
      {"empty table, BLE", DEV_TYPE_BLE, 0, -1, true, 100},
      {"2..99 used", DEV_TYPE_UDP, 2, 99, true, 145},
      {"BLE range exhausted", DEV_TYPE_BLE, 100, 144, false, -7},
      {"BLE range partly used", DEV_TYPE_BLE, 100, 120, true, 121},
      {"2..255 used except BLE range", DEV_TYPE_UDP, 2, 255, false, -7},
  };
  for (const Case& c : cases) {
    product_host_list_reset();
    unsigned n = 0;
    occupy(this, c.used_first, c.used_last, &n);
    kivo_subdev_list_t dev = rec("ffffffffffff", c.type);
    // A refused assignment must leave this -7 untouched, which is why both failing cases expect
    // -7.
    dev.macId = -7;
    EXPECT_EQ(assign_macId(&dev), c.ok) << c.what;
    EXPECT_EQ(dev.macId, c.expected) << c.what;
  }
}

TEST_F(DevlistTest, AssignMacIdIgnoresTheDeviceItself) {
  kivo_subdev_list* e = add("aabbccddeeff");
  e->macId = 2;
  EXPECT_TRUE(assign_macId(e));
  EXPECT_EQ(e->macId, 2);
}

TEST_F(DevlistTest, MacIdCounterOnlyRises) {
  int first = macId_allocate();
  EXPECT_GE(first, 300);
  EXPECT_EQ(macId_allocate(), first + 1);
  // The counter is process-wide, so only its lower bound can be assumed. macId_get reports the
  // next id that allocate hands out, and macId_set only ever moves it upward.
  macId_set(first);  // lower: ignored
  EXPECT_EQ(macId_get(), first + 2);
  macId_set(first + 100);
  EXPECT_EQ(macId_allocate(), first + 100);
  EXPECT_EQ(macId_get(), first + 101);
}
