// The fixed GATT database of the provisioning service: GAP and GATT services
// and the custom service with its write (FD03), notify (FD04, with its client
// characteristic configuration), and two read characteristics (FD05, FD06).
//
// The handles are fixed (0x0001-0x0010) because the phone app relies on
// them. The declarations are plain data; the dynamic values (writes, the
// notification configuration, FD05 and FD06) are served by the ATT server
// through callbacks. The Database Hash (0x0006) is computed from the
// declarations when the database is built, as the Bluetooth Core
// specification defines it (Vol 3, Part G, 7.3).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint16_t BLE_GATT_HANDLE_FIRST = 0x0001;
inline constexpr uint16_t BLE_GATT_HANDLE_LAST = 0x0010;
inline constexpr size_t BLE_GATT_ATTR_COUNT = 16;

// Handles the service code refers to.
inline constexpr uint16_t BLE_HANDLE_DEVICE_NAME = 0x0003;
inline constexpr uint16_t BLE_HANDLE_DB_HASH = 0x0006;
inline constexpr uint16_t BLE_HANDLE_FD03 = 0x0009;      // app -> host writes
inline constexpr uint16_t BLE_HANDLE_FD04 = 0x000B;      // host -> app notifications
inline constexpr uint16_t BLE_HANDLE_FD04_CCC = 0x000C;  // notifications on/off
inline constexpr uint16_t BLE_HANDLE_FD05 = 0x000E;
inline constexpr uint16_t BLE_HANDLE_FD06 = 0x0010;  // the product hid

// Attribute types (16-bit Bluetooth UUIDs).
inline constexpr uint16_t BLE_UUID_PRIMARY_SERVICE = 0x2800;
inline constexpr uint16_t BLE_UUID_SECONDARY_SERVICE = 0x2801;
inline constexpr uint16_t BLE_UUID_INCLUDE = 0x2802;
inline constexpr uint16_t BLE_UUID_CHARACTERISTIC = 0x2803;
inline constexpr uint16_t BLE_UUID_CHAR_EXT_PROPS = 0x2900;
inline constexpr uint16_t BLE_UUID_CHAR_USER_DESC = 0x2901;
inline constexpr uint16_t BLE_UUID_CLIENT_CHAR_CONFIG = 0x2902;
inline constexpr uint16_t BLE_UUID_SERVER_CHAR_CONFIG = 0x2903;
inline constexpr uint16_t BLE_UUID_CHAR_PRESENTATION = 0x2904;
inline constexpr uint16_t BLE_UUID_CHAR_AGGREGATE = 0x2905;

// A UUID as it travels: 2 or 16 bytes, little-endian.
struct ble_uuid_t {
  uint8_t len = 0;
  uint8_t le[16] = {};
};
ble_uuid_t ble_uuid16(uint16_t v);
// A 16-bit UUID's value, or 0 when the UUID is a 128-bit one outside the
// Bluetooth base (so cannot be sent in the short form).
uint16_t ble_uuid_short(const ble_uuid_t& u);
// Equality in the 128-bit form (a 16-bit UUID equals its base-UUID expansion).
bool ble_uuid_equal(const ble_uuid_t& a, const ble_uuid_t& b);

// How the ATT server may access an attribute.
enum : uint8_t {
  BLE_ATTR_READ = 0x01,
  BLE_ATTR_WRITE = 0x02,    // Write Request, Write Command, Prepare Write
  BLE_ATTR_DYNAMIC = 0x04,  // value served by the server's callbacks
};

inline constexpr size_t BLE_ATTR_VALUE_MAX = 20;

struct ble_attr_t {
  uint16_t handle = 0;
  ble_uuid_t type;
  uint8_t flags = 0;
  uint8_t len = 0;  // static value length (dynamic attributes: 0)
  uint8_t value[BLE_ATTR_VALUE_MAX] = {};
};

// The database, attributes in handle order.
struct ble_gatt_db_t {
  ble_attr_t attrs[BLE_GATT_ATTR_COUNT];
  size_t count = 0;
};

// Fills the database and computes its hash into handle 0x0006.
// 0 done, -1 hash failure, -2 null.
[[nodiscard]] int ble_gatt_db_build(ble_gatt_db_t* db);
// The attribute with `handle`, or null.
const ble_attr_t* ble_gatt_db_find(const ble_gatt_db_t& db, uint16_t handle);
// Writes the Database Hash input (the concatenation the Core specification
// defines) into out; returns its length, or 0 when `cap` is too small.
size_t ble_gatt_db_hash_input(const ble_gatt_db_t& db, uint8_t* out, size_t cap);
