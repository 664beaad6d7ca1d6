// The advertising data and scan responses by which the phone app finds the
// host: flags and manufacturer data carrying the host MAC; the complete
// local name "KV-Mbridge_70503_10_XXXX_F5" (XXXX the MAC's last four hex
// digits), ending in "TS" in test mode. Filled in before each start of
// advertising from the host MAC.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t BLE_ADV_DATA_LEN = 22;
inline constexpr size_t BLE_SCAN_RSP_LEN = 29;
// The company identifier in the manufacturer data. The maker's assigned
// value goes here; until then the value the Bluetooth SIG reserves for
// internal and test use.
inline constexpr uint16_t BLE_ADV_COMPANY_ID = 0xFFFF;

// Fills the advertising data with `mac` (6 bytes, in display order).
// 0 done, -2 null.
[[nodiscard]] int ble_adv_data_build(const uint8_t mac[6], uint8_t out[BLE_ADV_DATA_LEN]);
// Fills the scan response from the MAC text (12 lower-case hex digits);
// `test` selects the test-mode name. 0 done, -2 null or not a MAC text.
[[nodiscard]] int ble_scan_rsp_build(const char* mac_str, bool test, uint8_t out[BLE_SCAN_RSP_LEN]);
