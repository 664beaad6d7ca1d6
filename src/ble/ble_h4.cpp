// H4 stream parser and packet builders.
#include "ble/ble_h4.h"
#include "ble/ble_bytes.h"

#include <cstring>

// The buffer holds one largest ACL packet, 1029 bytes; events, at most 258 bytes, fit as well, so
// any incomplete packet fits.
ble_h4_parser_t::ble_h4_parser_t(sink_t sink) : sink_(std::move(sink)), buf_(new uint8_t[k_capacity]) {}

long ble_h4_parser_t::frame_length() const {
  const uint8_t type = buf_[0];
  if (type == BLE_H4_EVENT) {
    // Once two bytes are in, an event code of 0 is rejected at once instead of waiting for the
    // length byte.
    if (have_ < 1 + BLE_H4_EVENT_HEADER) return have_ >= 2 && buf_[1] == 0 ? -1 : 0;
    if (buf_[1] == 0) return -1;  // no event has code 0
    // E.g. 04 0E 04 followed by 4 parameter bytes gives 1 + 2 + 4 = 7 bytes.
    return static_cast<long>(1 + BLE_H4_EVENT_HEADER + buf_[2]);
  }
  if (type == BLE_H4_ACL) {
    if (have_ < 1 + BLE_H4_ACL_HEADER) return 0;
    // The top 4 bits carry the boundary and broadcast flags and are masked off before the range
    // check.
    const uint16_t handle = static_cast<uint16_t>(ble_le16(buf_.get() + 1) & 0x0FFF);
    const size_t len = ble_le16(buf_.get() + 3);
    if (handle > BLE_HCI_HANDLE_MAX || len > BLE_H4_ACL_DATA_MAX) return -1;
    return static_cast<long>(1 + BLE_H4_ACL_HEADER + len);
  }
  return -1;
}

void ble_h4_parser_t::drain() {
  size_t start = 0;
  while (start < have_) {
    // Work on the window [start, have_) by moving it to the front only when
    // a packet is incomplete; frame_length reads from buf_[0].
    if (start != 0) {
      std::memmove(buf_.get(), buf_.get() + start, have_ - start);
      have_ -= start;
      start = 0;
    }
    const long total = frame_length();
    if (total < 0) {
      ++dropped_;
      start = 1;
      continue;
    }
    // An incomplete packet stays at the buffer's front for the next feed.
    if (total == 0 || static_cast<size_t>(total) > have_) return;
    sink_(buf_[0], buf_.get() + 1, static_cast<size_t>(total) - 1);
    start = static_cast<size_t>(total);
  }
  // This is reached only when every byte was consumed as a packet or as noise.
  have_ = 0;
}

void ble_h4_parser_t::feed(const uint8_t* data, size_t len) {
  if (data == nullptr) return;
  while (len > 0) {
    // Only what fits is copied; draining after each copy frees space, because a packet that fills
    // the buffer is always complete.
    const size_t n = len < k_capacity - have_ ? len : k_capacity - have_;
    std::memcpy(buf_.get() + have_, data, n);
    have_ += n;
    data += n;
    len -= n;
    drain();
  }
}

int ble_h4_command(uint16_t opcode, const uint8_t* params, size_t len, std::vector<uint8_t>* out) {
  if (out == nullptr || len > 255 || (params == nullptr && len != 0)) return -2;
  // The length field is one byte, hence the 255 limit above.
  out->assign({BLE_H4_COMMAND, static_cast<uint8_t>(opcode & 0xFF), static_cast<uint8_t>(opcode >> 8), static_cast<uint8_t>(len)});
  if (len != 0) out->insert(out->end(), params, params + len);
  return 0;
}

int ble_h4_acl(uint16_t handle, uint8_t boundary, const uint8_t* data, size_t len, std::vector<uint8_t>* out) {
  if (out == nullptr || handle > BLE_HCI_HANDLE_MAX || boundary > 3 || len > BLE_H4_ACL_DATA_MAX ||
      (data == nullptr && len != 0))
    return -2;
  // Handle 0x0001 with boundary 2 gives the field 0x2001.
  const uint16_t field = static_cast<uint16_t>(handle | (boundary << 12));
  out->assign({BLE_H4_ACL, static_cast<uint8_t>(field & 0xFF), static_cast<uint8_t>(field >> 8),
               static_cast<uint8_t>(len & 0xFF), static_cast<uint8_t>(len >> 8)});
  if (len != 0) out->insert(out->end(), data, data + len);
  return 0;
}
