// H4 framing of the HCI byte stream on the controller's UART: each packet is
// one type byte (0x01 command, 0x02 ACL data, 0x04 event) and the packet.
//
// The parser takes the bytes as the UART delivers them — a packet split
// over reads, several packets in one read — and hands out whole event and
// ACL packets. Anything else (an unknown type byte, an ACL length beyond the
// bound, an invalid handle or event code) is treated as line noise: one byte
// is dropped and the stream is scanned again from the next, so the parser
// finds the next packet boundary. Its buffer is fixed at one largest packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

inline constexpr uint8_t BLE_H4_COMMAND = 0x01;
inline constexpr uint8_t BLE_H4_ACL = 0x02;
inline constexpr uint8_t BLE_H4_EVENT = 0x04;

inline constexpr size_t BLE_H4_EVENT_HEADER = 2;  // event code, parameter length
inline constexpr size_t BLE_H4_ACL_HEADER = 4;    // handle and flags, data length
// The largest ACL data length accepted from the controller (LE controllers
// use at most 251 bytes per packet; some send up to 1021).
inline constexpr size_t BLE_H4_ACL_DATA_MAX = 1024;
inline constexpr uint16_t BLE_HCI_HANDLE_MAX = 0x0EFF;

class ble_h4_parser_t {
 public:
  // Called with the packet type and the packet after the type byte (header
  // included); the bytes are valid only during the call.
  using sink_t = std::function<void(uint8_t type, const uint8_t* packet, size_t len)>;

  explicit ble_h4_parser_t(sink_t sink);
  void feed(const uint8_t* data, size_t len);
  // Bytes dropped as noise so far.
  uint64_t dropped() const { return dropped_; }
  // Forgets a partial packet (after the UART was reopened).
  void reset() { have_ = 0; }

 private:
  void drain();
  // Total length (type byte included) of the packet at the buffer's front:
  // 0 when more bytes are needed, -1 when the front byte starts no packet.
  long frame_length() const;

  static constexpr size_t k_capacity = 1 + BLE_H4_ACL_HEADER + BLE_H4_ACL_DATA_MAX;
  sink_t sink_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t have_ = 0;
  uint64_t dropped_ = 0;
};

// An HCI command with its H4 type byte: opcode (little-endian), parameter
// length, parameters. 0 done, -2 parameters over 255 bytes or null.
[[nodiscard]] int ble_h4_command(uint16_t opcode, const uint8_t* params, size_t len, std::vector<uint8_t>* out);
// An HCI ACL packet with its H4 type byte: handle with the packet boundary
// flag in bits 12-13, length, data. -2 handle or flag out of range, data
// over BLE_H4_ACL_DATA_MAX, or null.
[[nodiscard]] int ble_h4_acl(uint16_t handle, uint8_t boundary, const uint8_t* data, size_t len, std::vector<uint8_t>* out);
