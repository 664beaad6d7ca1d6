// L2CAP basic frames over HCI ACL data (Bluetooth Core specification, Vol 3
// Part A 3.1): reassembly of the controller's ACL fragments per connection,
// and fragmentation of outgoing frames to the controller's ACL buffer size.
//
// A basic frame is length (2 bytes, of the payload), channel id (2 bytes)
// and payload. The controller sends a frame as a first fragment (packet
// boundary flag 0b10, or 0b00) and continuing fragments (0b01). The
// reassembler holds one frame in progress per connection handle, for a
// bounded number of connections and up to a bounded frame size; everything
// that does not fit the rules (a continuation without a start, a frame
// longer than announced or than the bound) is dropped with a warning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

inline constexpr uint16_t BLE_L2CAP_CID_ATT = 0x0004;
inline constexpr uint16_t BLE_L2CAP_CID_LE_SIGNALING = 0x0005;
inline constexpr uint16_t BLE_L2CAP_CID_SMP = 0x0006;
inline constexpr size_t BLE_L2CAP_HEADER = 4;

inline constexpr uint8_t BLE_ACL_FIRST_NON_FLUSHABLE = 0x0;
inline constexpr uint8_t BLE_ACL_CONTINUING = 0x1;
inline constexpr uint8_t BLE_ACL_FIRST_FLUSHABLE = 0x2;

class ble_l2cap_reassembler_t {
 public:
  // Called with a whole frame's connection handle, channel and payload; the
  // bytes are valid only during the call.
  using sink_t = std::function<void(uint16_t handle, uint16_t cid, const uint8_t* payload, size_t len)>;

  // max_payload: the largest payload accepted (an ATT MTU of 517 needs 517).
  ble_l2cap_reassembler_t(sink_t sink, size_t max_connections, size_t max_payload);

  // One ACL packet as the H4 parser hands it out (4-byte header and data).
  void feed_acl(const uint8_t* packet, size_t len);
  // Forgets the frame in progress on a connection (it was closed).
  void drop_connection(uint16_t handle);
  uint64_t dropped() const { return dropped_; }

 private:
  struct slot_t {
    bool used = false;
    uint16_t handle = 0;
    std::vector<uint8_t> frame;  // header and payload received so far
  };
  slot_t* slot_for(uint16_t handle, bool create);
  void discard(slot_t& s, const char* why);

  sink_t sink_;
  size_t max_payload_;
  std::vector<slot_t> slots_;
  uint64_t dropped_ = 0;
};

// Cuts one basic frame into H4 ACL packets of at most `acl_max` data bytes:
// the first with boundary flag 0b00 (first non-flushable, as LE requires from
// the host), the rest 0b01. 0 done, -2 invalid handle, zero or oversized
// acl_max, payload over 65535 bytes, or null.
[[nodiscard]] int ble_l2cap_fragment(uint16_t handle, uint16_t cid, const uint8_t* payload, size_t len, size_t acl_max,
                                     std::vector<std::vector<uint8_t>>* out);
