// Fuzz target: the Bluetooth controller's byte stream. The input is cut into
// reads (each first byte gives the next read's length) and fed through the
// H4 parser; every ACL packet goes on to L2CAP reassembly. Packets and frames
// handed out must respect their bounds and announced lengths.
#include <cstdlib>

#include "ble/ble_h4.h"
#include "ble/ble_l2cap.h"
#include "fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kivo_fuzz_env_init();
  if (size > 1 << 14) return 0;
  ble_l2cap_reassembler_t l2cap(
      [](uint16_t handle, uint16_t, const uint8_t*, size_t len) {
        if (handle > BLE_HCI_HANDLE_MAX || len > 517) std::abort();
      },
      2, 517);
  ble_h4_parser_t parser([&](uint8_t type, const uint8_t* p, size_t len) {
    if (type == BLE_H4_EVENT) {
      if (len < BLE_H4_EVENT_HEADER || len != BLE_H4_EVENT_HEADER + p[1] || p[0] == 0) std::abort();
    } else if (type == BLE_H4_ACL) {
      if (len < BLE_H4_ACL_HEADER || len != BLE_H4_ACL_HEADER + static_cast<size_t>(p[2] | (p[3] << 8)) ||
          len > BLE_H4_ACL_HEADER + BLE_H4_ACL_DATA_MAX)
        std::abort();
      l2cap.feed_acl(p, len);
    } else {
      std::abort();
    }
  });
  size_t i = 0;
  while (i < size) {
    const size_t want = 1 + data[i] % 64;
    ++i;
    const size_t n = want < size - i ? want : size - i;
    parser.feed(data + i, n);
    i += n;
  }
  return 0;
}
