// AES-CMAC (RFC 4493) with a 128-bit key, on OpenSSL's libcrypto.
//
// The LE host stack needs it for the GATT Database Hash (Bluetooth Core
// specification, Vol 3 Part G 7.3: AES-CMAC with a zero key over the
// database's declarations).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t BLE_CMAC_SIZE = 16;

// Computes the CMAC of `len` bytes of `msg` (null allowed when len is 0)
// under `key`, into `mac`. 0 done, -1 libcrypto failure, -2 invalid argument.
[[nodiscard]] int ble_aes_cmac(const uint8_t key[16], const uint8_t* msg, size_t len, uint8_t mac[BLE_CMAC_SIZE]);
