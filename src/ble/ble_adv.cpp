// Advertising data and scan response of the provisioning service.
#include "ble/ble_adv.h"

#include <cstring>

namespace {

// The complete local name, 27 characters. The scan response copies it whole and then overwrites
// only the four MAC digits and, in test mode, the two-letter suffix.
constexpr char k_name[] = "KV-Mbridge_70503_10_8c37_F5";
constexpr size_t k_name_len = sizeof k_name - 1;  // 27
constexpr size_t k_mac_at = 20;                   // where the four MAC digits go
constexpr size_t k_suffix_at = 25;                // "F5" / "TS"

// Reads at most 13 bytes and stops at the first character that is not a lower-case hex digit, so a
// shorter string ends at its terminator. Upper-case digits are refused, and so is a 13th
// character.
bool is_mac_text(const char* s) {
  for (size_t i = 0; i < 12; ++i)
    if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  return s[12] == '\0';
}

}  // namespace

int ble_adv_data_build(const uint8_t mac[6], uint8_t out[BLE_ADV_DATA_LEN]) {
  if (mac == nullptr || out == nullptr) return -2;
  // Ten header bytes: the 3-byte flags structure, then the manufacturer structure's length and
  // type. Its length 0x12 counts the type byte plus 17 data bytes (company id 2, three fixed
  // bytes, MAC 6, tail 6).
  const uint8_t head[] = {0x02, 0x01, 0x06,  // flags: LE general discoverable, no BR/EDR
                          0x12, 0xFF,        // manufacturer specific data, 17 bytes
                          static_cast<uint8_t>(BLE_ADV_COMPANY_ID & 0xFF), static_cast<uint8_t>(BLE_ADV_COMPANY_ID >> 8),
                          0x00, 0x00, 0x01};
  static_assert(sizeof head + 6 + 6 == BLE_ADV_DATA_LEN);
  std::memcpy(out, head, sizeof head);
  std::memcpy(out + sizeof head, mac, 6);
  const uint8_t tail[] = {0x10, 0x00, 0x00, 0x00, 0x00, 0x00};
  std::memcpy(out + sizeof head + 6, tail, sizeof tail);
  return 0;
}

int ble_scan_rsp_build(const char* mac_str, bool test, uint8_t out[BLE_SCAN_RSP_LEN]) {
  if (mac_str == nullptr || out == nullptr || !is_mac_text(mac_str)) return -2;
  static_assert(2 + k_name_len == BLE_SCAN_RSP_LEN);
  // The length byte counts the type byte and the name, 28 in all.
  out[0] = static_cast<uint8_t>(1 + k_name_len);
  out[1] = 0x09;  // complete local name
  std::memcpy(out + 2, k_name, k_name_len);
  // The MAC text's last four digits replace the name's digits; for "aabbccdd8c37" that is "8c37",
  // landing at out[22..25] past the two structure header bytes.
  std::memcpy(out + 2 + k_mac_at, mac_str + 8, 4);
  if (test) std::memcpy(out + 2 + k_suffix_at, "TS", 2);
  return 0;
}
