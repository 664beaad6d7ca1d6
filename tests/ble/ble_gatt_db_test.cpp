// The fixed GATT database: its handles and declarations as the phone app
// expects them, UUID comparison across the short and long forms, and the
// Database Hash against a concatenation written out by hand from the
// documented table by the Core specification's rule (services and
// characteristic declarations as handle | type | value, the client
// characteristic configuration as handle | type, values left out).
#include <gtest/gtest.h>

#include <vector>

#include "ble/ble_cmac.h"
#include "ble/ble_gatt_db.h"

namespace {

using Bytes = std::vector<uint8_t>;

// 0000fdXX-0000-1000-8000-00805f9b34fb, little-endian.
Bytes base_uuid(uint8_t low) { return {0xFB, 0x34, 0x9B, 0x5F, 0x80, 0x00, 0x00, 0x80, 0x00, 0x10, 0x00, 0x00, low, 0xFD, 0x00, 0x00}; }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes value_of(const ble_attr_t& a) { return Bytes(a.value, a.value + a.len); }

class GattDb : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ble_gatt_db_build(&db_), 0); }
  ble_gatt_db_t db_;
};

TEST_F(GattDb, DatabaseHashFollowsTheCoreRule) {
  const Bytes service128 = {0xA2, 0x12, 0x2E, 0x4D, 0x14, 0xFE, 0x8E, 0x48, 0xD2, 0x93, 0x3C, 0x17, 0x06, 0xFD, 0x00, 0x00};
  const Bytes input = cat({
      {0x01, 0x00, 0x00, 0x28, 0x00, 0x18},                    // GAP service
      {0x02, 0x00, 0x03, 0x28, 0x02, 0x03, 0x00, 0x00, 0x2A},  // Device Name declaration
      {0x04, 0x00, 0x00, 0x28, 0x01, 0x18},                    // GATT service
      {0x05, 0x00, 0x03, 0x28, 0x02, 0x06, 0x00, 0x2A, 0x2B},  // Database Hash declaration
      {0x07, 0x00, 0x00, 0x28}, service128,                    // provisioning service
      {0x08, 0x00, 0x03, 0x28, 0x08, 0x09, 0x00}, base_uuid(0x03),
      {0x0A, 0x00, 0x03, 0x28, 0x10, 0x0B, 0x00}, base_uuid(0x04),
      {0x0C, 0x00, 0x02, 0x29},  // client characteristic configuration: no value
      {0x0D, 0x00, 0x03, 0x28, 0x02, 0x0E, 0x00}, base_uuid(0x05),
      {0x0F, 0x00, 0x03, 0x28, 0x02, 0x10, 0x00}, base_uuid(0x06),
  });
  const uint8_t zero_key[16] = {};
  uint8_t expected[16];
  ASSERT_EQ(ble_aes_cmac(zero_key, input.data(), input.size(), expected), 0);
  const ble_attr_t* hash = ble_gatt_db_find(db_, BLE_HANDLE_DB_HASH);
  ASSERT_NE(hash, nullptr);
  EXPECT_EQ(value_of(*hash), Bytes(expected, expected + 16));
  // The same 146 bytes under `openssl mac -cipher AES-128-CBC` with a zero key.
  EXPECT_EQ(input.size(), 146u);
  EXPECT_EQ(value_of(*hash), (Bytes{0xA3, 0x5C, 0x6E, 0xAC, 0x6B, 0x7C, 0x5A, 0x54, 0xF1, 0x53, 0xE2, 0xD6, 0xC3, 0x02, 0x30, 0x5E}));
  EXPECT_TRUE(ble_uuid_equal(hash->type, ble_uuid16(0x2B2A)));
}

TEST_F(GattDb, HandlesAndAccessOfTheProvisioningService) {
  ASSERT_EQ(db_.count, 16u);
  for (uint16_t h = BLE_GATT_HANDLE_FIRST; h <= BLE_GATT_HANDLE_LAST; ++h) EXPECT_EQ(ble_gatt_db_find(db_, h)->handle, h);
  EXPECT_EQ(ble_gatt_db_find(db_, 0), nullptr);
  EXPECT_EQ(ble_gatt_db_find(db_, 0x0011), nullptr);

  const ble_attr_t* name = ble_gatt_db_find(db_, BLE_HANDLE_DEVICE_NAME);
  EXPECT_EQ(value_of(*name), (Bytes{'K', 'i', 'v', 'o'}));
  EXPECT_TRUE(ble_uuid_equal(name->type, ble_uuid16(0x2A00)));

  struct Row {
    uint16_t handle;
    uint8_t flags;
    uint16_t type16;  // the value attribute's UUID in its short form
  } rows[] = {
      {BLE_HANDLE_FD03, BLE_ATTR_WRITE | BLE_ATTR_DYNAMIC, 0xFD03},
      {BLE_HANDLE_FD04, BLE_ATTR_DYNAMIC, 0xFD04},
      {BLE_HANDLE_FD04_CCC, BLE_ATTR_READ | BLE_ATTR_WRITE | BLE_ATTR_DYNAMIC, 0x2902},
      {BLE_HANDLE_FD05, BLE_ATTR_READ | BLE_ATTR_DYNAMIC, 0xFD05},
      {BLE_HANDLE_FD06, BLE_ATTR_READ | BLE_ATTR_DYNAMIC, 0xFD06},
  };
  for (const Row& r : rows) {
    const ble_attr_t* a = ble_gatt_db_find(db_, r.handle);
    EXPECT_EQ(a->flags, r.flags) << r.handle;
    EXPECT_EQ(ble_uuid_short(a->type), r.type16) << r.handle;
  }
}

TEST(GattUuid, ShortAndLongFormsCompare) {
  ble_uuid_t long_fd03;
  long_fd03.len = 16;
  const Bytes le = base_uuid(0x03);
  std::copy(le.begin(), le.end(), long_fd03.le);
  EXPECT_TRUE(ble_uuid_equal(long_fd03, ble_uuid16(0xFD03)));
  EXPECT_FALSE(ble_uuid_equal(long_fd03, ble_uuid16(0xFD04)));
  EXPECT_EQ(ble_uuid_short(long_fd03), 0xFD03);
  long_fd03.le[0] ^= 1;  // no longer the base UUID
  EXPECT_EQ(ble_uuid_short(long_fd03), 0);
  EXPECT_FALSE(ble_uuid_equal(long_fd03, ble_uuid16(0xFD03)));
  ble_uuid_t bad;
  bad.len = 4;
  EXPECT_FALSE(ble_uuid_equal(bad, bad));
}

}  // namespace
