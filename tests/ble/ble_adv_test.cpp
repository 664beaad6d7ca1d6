// Advertising data and scan responses filled from the host MAC, normal and
// test mode, and MAC texts refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ble/ble_adv.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(BleAdv, FilledFromTheMac) {
  const uint8_t mac[6] = {0x8c, 0x1f, 0x64, 0xa0, 0x12, 0x9b};
  uint8_t adv[BLE_ADV_DATA_LEN];
  ASSERT_EQ(ble_adv_data_build(mac, adv), 0);
  // The company id goes in low byte first, and the six MAC bytes follow in the order given.
  EXPECT_EQ(Bytes(adv, adv + BLE_ADV_DATA_LEN),
            (Bytes{0x02, 0x01, 0x06, 0x12, 0xFF, BLE_ADV_COMPANY_ID & 0xFF, BLE_ADV_COMPANY_ID >> 8, 0x00, 0x00, 0x01, 0x8c, 0x1f,
                   0x64, 0xa0, 0x12, 0x9b, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00}));

  uint8_t rsp[BLE_SCAN_RSP_LEN];
  ASSERT_EQ(ble_scan_rsp_build("8c1f64a0129b", false, rsp), 0);
  // The length byte is 28, one more than the 27 name bytes compared below. The name carries the
  // MAC text's last four digits, "129b".
  EXPECT_EQ(rsp[0], 0x1C);
  EXPECT_EQ(rsp[1], 0x09);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rsp + 2), 27), "KV-Mbridge_70503_10_129b_F5");
  ASSERT_EQ(ble_scan_rsp_build("8c1f64a0129b", true, rsp), 0);
  // Test mode changes only the name's final two characters.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rsp + 2), 27), "KV-Mbridge_70503_10_129b_TS");
}

TEST(BleAdv, RefusesWhatIsNotAMacText) {
  uint8_t rsp[BLE_SCAN_RSP_LEN];
  // Only exactly 12 lowercase hex digits pass. 11 or 13 characters, upper case, a non-hex digit
  // and the colon form each give -2.
  for (const char* bad : {"", "8c1f64a0129", "8c1f64a0129b0", "8C1F64A0129B", "8c1f64a0129g", "8c:1f:64:a0"})
    EXPECT_EQ(ble_scan_rsp_build(bad, false, rsp), -2) << bad;
  EXPECT_EQ(ble_scan_rsp_build(nullptr, false, rsp), -2);
  EXPECT_EQ(ble_adv_data_build(nullptr, rsp), -2);
}

}  // namespace
