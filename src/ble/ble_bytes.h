// Little-endian 16-bit fields, as every Bluetooth layer carries them.
#pragma once

#include <cstdint>
#include <vector>

// The field at p[0] (low byte) and p[1]; the caller has checked the length.
inline uint16_t ble_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline void ble_put_le16(std::vector<uint8_t>* out, uint16_t v) {
  out->push_back(static_cast<uint8_t>(v & 0xFF));
  out->push_back(static_cast<uint8_t>(v >> 8));
}
