// AES-CMAC against the test vectors of RFC 4493 (section 4): the empty
// message and messages of 16, 40 and 64 bytes under the RFC's key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ble/ble_cmac.h"

namespace {

std::vector<uint8_t> hex(const std::string& s) {
  std::vector<uint8_t> out;
  // Reads two digits at a time. An odd trailing digit is dropped, and a non-hex pair makes
  // std::stoi throw.
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

// The shorter messages are prefixes of these 64 bytes: 16 bytes is the first line, and 40 is two
// and a half lines.
const char* const k_msg64 =
    "6bc1bee22e409f96e93d7e117393172a"
    "ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef"
    "f69f2445df4f9b17ad2b417be66c3710";

TEST(BleCmac, Rfc4493Vectors) {
  const std::vector<uint8_t> key = hex("2b7e151628aed2a6abf7158809cf4f3c");
  const std::vector<uint8_t> msg = hex(k_msg64);
  struct Case {
    size_t len;
    const char* mac;
  } cases[] = {
      {0, "bb1d6929e95937287fa37d129b756746"},
      {16, "070a16b46b4d4144f79bdd9dd04a287c"},
      {40, "dfa66747de9ae63030ca32611497c827"},
      {64, "51f0bebf7e3b9d92fc49741779363cfe"},
  };
  for (const Case& c : cases) {
    uint8_t mac[BLE_CMAC_SIZE];
    // The empty message is passed as a null pointer with length 0, and that call must succeed.
    ASSERT_EQ(ble_aes_cmac(key.data(), c.len ? msg.data() : nullptr, c.len, mac), 0) << c.len;
    EXPECT_EQ(std::vector<uint8_t>(mac, mac + 16), hex(c.mac)) << "message of " << c.len << " bytes";
  }
}

TEST(BleCmac, RefusesMissingArguments) {
  uint8_t key[16] = {};
  uint8_t mac[16];
  EXPECT_EQ(ble_aes_cmac(nullptr, nullptr, 0, mac), -2);
  // Null data with a nonzero length is refused. A null key or a null output is refused even for
  // the empty message.
  EXPECT_EQ(ble_aes_cmac(key, nullptr, 3, mac), -2);
  EXPECT_EQ(ble_aes_cmac(key, nullptr, 0, nullptr), -2);
}

}  // namespace
