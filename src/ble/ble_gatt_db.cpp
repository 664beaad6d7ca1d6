// The provisioning service's attribute table and its Database Hash.
#include "ble/ble_gatt_db.h"
#include "ble/ble_bytes.h"

#include <cstring>

#include "ble/ble_cmac.h"
#include "runtime/kivo_log.h"

namespace {

// The Bluetooth base UUID 00000000-0000-1000-8000-00805F9B34FB, little-endian;
// a 16-bit UUID goes into bytes 12 and 13.
constexpr uint8_t k_base_uuid[16] = {0xFB, 0x34, 0x9B, 0x5F, 0x80, 0x00, 0x00, 0x80,
                                     0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// 0000fd06-173c-93d2-488e-fe144d2e12a2, little-endian.
constexpr uint8_t k_service_uuid[16] = {0xA2, 0x12, 0x2E, 0x4D, 0x14, 0xFE, 0x8E, 0x48,
                                        0xD2, 0x93, 0x3C, 0x17, 0x06, 0xFD, 0x00, 0x00};

// The name is stored without its terminating NUL, so its value is 4 bytes.
constexpr char k_device_name[] = "Kivo";

// Writes the full 16-byte form: a 16-bit UUID such as 0x2800 becomes the base with 0x00, 0x28 in
// bytes 12 and 13.
void expand(const ble_uuid_t& u, uint8_t out[16]) {
  if (u.len == 16) {
    std::memcpy(out, u.le, 16);
    return;
  }
  std::memcpy(out, k_base_uuid, 16);
  out[12] = u.le[0];
  out[13] = u.le[1];
}

// The custom characteristics are declared with their full 128-bit UUIDs
// (the base-UUID form of 0xFD03..0xFD06), as the phone app knows them.
ble_uuid_t uuid128_from16(uint16_t v) {
  ble_uuid_t u;
  u.len = 16;
  expand(ble_uuid16(v), u.le);
  return u;
}

ble_uuid_t uuid128(const uint8_t le[16]) {
  ble_uuid_t u;
  u.len = 16;
  std::memcpy(u.le, le, 16);
  return u;
}

// Appends to the value; callers keep len within 20 bytes, and the largest case is a declaration's
// 3 bytes plus a 16-byte UUID, which is 19.
void put_uuid(ble_attr_t& a, const ble_uuid_t& u) {
  std::memcpy(a.value + a.len, u.le, u.len);
  a.len = static_cast<uint8_t>(a.len + u.len);
}

// Handles are count + 1, so the order of calls fixes every handle; the build's 16 calls fill the
// array.
ble_attr_t& add(ble_gatt_db_t& db, uint16_t type, uint8_t flags) {
  ble_attr_t& a = db.attrs[db.count];
  a = ble_attr_t{};
  a.handle = static_cast<uint16_t>(db.count + 1);
  a.type = ble_uuid16(type);
  a.flags = flags;
  ++db.count;
  return a;
}

void add_service(ble_gatt_db_t& db, const ble_uuid_t& uuid) { put_uuid(add(db, BLE_UUID_PRIMARY_SERVICE, BLE_ATTR_READ), uuid); }

// A characteristic declaration and its value attribute (the next handle).
ble_attr_t& add_characteristic(ble_gatt_db_t& db, uint8_t properties, const ble_uuid_t& uuid, uint8_t value_flags) {
  // The declaration's value is the properties, then the value handle little-endian, then the UUID:
  // 5 bytes for a 16-bit UUID, 19 for a 128-bit one.
  ble_attr_t& decl = add(db, BLE_UUID_CHARACTERISTIC, BLE_ATTR_READ);
  const uint16_t value_handle = static_cast<uint16_t>(decl.handle + 1);
  decl.value[0] = properties;
  decl.value[1] = static_cast<uint8_t>(value_handle & 0xFF);
  decl.value[2] = static_cast<uint8_t>(value_handle >> 8);
  decl.len = 3;
  put_uuid(decl, uuid);
  // The value attribute is created with type 0 and then given the characteristic's UUID, which may
  // be 128-bit.
  ble_attr_t& value = add(db, 0, value_flags);
  value.type = uuid;
  return value;
}

// These are the characteristic property bits placed in a declaration: read, write, notify.
constexpr uint8_t k_prop_read = 0x02;
constexpr uint8_t k_prop_write = 0x08;
constexpr uint8_t k_prop_notify = 0x10;

// Whether the attribute enters the hash with its value, with handle and
// type only, or not at all.
enum hash_part { HASH_NONE, HASH_TYPE, HASH_VALUE };

// Only the listed 16-bit types count; the custom value attributes with 128-bit types, and the hash
// value's type 0x2B2A, get HASH_NONE.
hash_part hash_part_of(const ble_attr_t& a) {
  switch (ble_uuid_short(a.type)) {
    case BLE_UUID_PRIMARY_SERVICE:
    case BLE_UUID_SECONDARY_SERVICE:
    case BLE_UUID_INCLUDE:
    case BLE_UUID_CHARACTERISTIC:
    case BLE_UUID_CHAR_EXT_PROPS:
      return a.type.len == 2 ? HASH_VALUE : HASH_NONE;
    case BLE_UUID_CHAR_USER_DESC:
    case BLE_UUID_CLIENT_CHAR_CONFIG:
    case BLE_UUID_SERVER_CHAR_CONFIG:
    case BLE_UUID_CHAR_PRESENTATION:
    case BLE_UUID_CHAR_AGGREGATE:
      return a.type.len == 2 ? HASH_TYPE : HASH_NONE;
    default:
      return HASH_NONE;
  }
}

}  // namespace

ble_uuid_t ble_uuid16(uint16_t v) {
  ble_uuid_t u;
  u.len = 2;
  u.le[0] = static_cast<uint8_t>(v & 0xFF);
  u.le[1] = static_cast<uint8_t>(v >> 8);
  return u;
}

// The UUID is expanded first, so FD03's 128-bit base form still yields 0xFD03; any difference from
// the base outside bytes 12 and 13 gives 0.
uint16_t ble_uuid_short(const ble_uuid_t& u) {
  uint8_t full[16];
  expand(u, full);
  if (std::memcmp(full, k_base_uuid, 12) != 0 || full[14] != 0 || full[15] != 0) return 0;
  return ble_le16(full + 12);
}

// A len of neither 2 nor 16 makes the UUIDs unequal, even to themselves.
bool ble_uuid_equal(const ble_uuid_t& a, const ble_uuid_t& b) {
  if ((a.len != 2 && a.len != 16) || (b.len != 2 && b.len != 16)) return false;
  uint8_t fa[16];
  uint8_t fb[16];
  expand(a, fa);
  expand(b, fb);
  return std::memcmp(fa, fb, 16) == 0;
}

// Handles are assigned contiguously from 1 to count, so handle h sits at index h - 1.
const ble_attr_t* ble_gatt_db_find(const ble_gatt_db_t& db, uint16_t handle) {
  if (handle < BLE_GATT_HANDLE_FIRST || handle > db.count) return nullptr;
  return &db.attrs[handle - 1];
}

// For each attribute: the handle and 16-bit type, both little-endian, then the value for
// declarations; the GAP service declaration at handle 1 contributes 6 bytes.
size_t ble_gatt_db_hash_input(const ble_gatt_db_t& db, uint8_t* out, size_t cap) {
  size_t n = 0;
  for (size_t i = 0; i < db.count; ++i) {
    const ble_attr_t& a = db.attrs[i];
    const hash_part part = hash_part_of(a);
    if (part == HASH_NONE) continue;
    const size_t need = 4 + (part == HASH_VALUE ? a.len : 0);
    // A null out or a cap that is too small returns 0 and discards what was written; 0 also
    // results when nothing is hashable.
    if (out == nullptr || n + need > cap) return 0;
    out[n++] = static_cast<uint8_t>(a.handle & 0xFF);
    out[n++] = static_cast<uint8_t>(a.handle >> 8);
    out[n++] = a.type.le[0];
    out[n++] = a.type.le[1];
    if (part == HASH_VALUE) {
      std::memcpy(out + n, a.value, a.len);
      n += a.len;
    }
  }
  return n;
}

// The order of the calls below yields handles 0x0001 to 0x0010 as the header names them; inserting
// or reordering one shifts every later handle and changes the hash.
int ble_gatt_db_build(ble_gatt_db_t* db) {
  if (db == nullptr) {
    KIVO_LOG_INVALID_ARG("db");
    return -2;
  }
  *db = ble_gatt_db_t{};
  add_service(*db, ble_uuid16(0x1800));
  ble_attr_t& name = add_characteristic(*db, k_prop_read, ble_uuid16(0x2A00), BLE_ATTR_READ);
  name.len = sizeof k_device_name - 1;
  std::memcpy(name.value, k_device_name, name.len);

  add_service(*db, ble_uuid16(0x1801));
  ble_attr_t& hash = add_characteristic(*db, k_prop_read, ble_uuid16(0x2B2A), BLE_ATTR_READ);

  add_service(*db, uuid128(k_service_uuid));
  (void)add_characteristic(*db, k_prop_write, uuid128_from16(0xFD03), BLE_ATTR_WRITE | BLE_ATTR_DYNAMIC);
  (void)add_characteristic(*db, k_prop_notify, uuid128_from16(0xFD04), BLE_ATTR_DYNAMIC);
  (void)add(*db, BLE_UUID_CLIENT_CHAR_CONFIG, BLE_ATTR_READ | BLE_ATTR_WRITE | BLE_ATTR_DYNAMIC);
  (void)add_characteristic(*db, k_prop_read, uuid128_from16(0xFD05), BLE_ATTR_READ | BLE_ATTR_DYNAMIC);
  (void)add_characteristic(*db, k_prop_read, uuid128_from16(0xFD06), BLE_ATTR_READ | BLE_ATTR_DYNAMIC);

  // Every attribute but the value of 0x0006 is in place: hash them.
  static constexpr uint8_t k_zero_key[16] = {};
  // 16 attributes times (4 + 20) bytes, 384 in all, bounds the input whatever the table holds.
  uint8_t input[BLE_GATT_ATTR_COUNT * (4 + BLE_ATTR_VALUE_MAX)];
  const size_t n = ble_gatt_db_hash_input(*db, input, sizeof input);
  // n == 0 counts as a failure, as does any CMAC error; hash.len stays 0 in that case.
  if (n == 0 || ble_aes_cmac(k_zero_key, input, n, hash.value) != 0) return -1;
  hash.len = BLE_CMAC_SIZE;
  return 0;
}
