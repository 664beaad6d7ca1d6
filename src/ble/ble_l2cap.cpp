// L2CAP basic-frame reassembly and fragmentation.
#include "ble/ble_l2cap.h"
#include "ble/ble_bytes.h"

#include "ble/ble_h4.h"
#include "runtime/kivo_log.h"

// Reassembles L2CAP basic frames from ACL packets and cuts outgoing frames into ACL packets.
// feed_acl reads the ACL header, finds or claims a slot for the connection handle and appends the
// fragment. Once the 4-byte L2CAP header's announced length is met exactly, it hands the handle,
// channel and payload to the sink. Every rejected packet or discarded frame raises the dropped
// count. The slot vector is sized once to max_connections, so at most that many handles can have
// frames in progress, and drop_connection frees a closed link's slot.
ble_l2cap_reassembler_t::ble_l2cap_reassembler_t(sink_t sink, size_t max_connections, size_t max_payload)
    : sink_(std::move(sink)), max_payload_(max_payload), slots_(max_connections) {}

// Returns the used slot for the handle; otherwise, when create is set, claims the first free slot
// with an empty frame. Returns null when the handle has no slot or all slots are taken.
ble_l2cap_reassembler_t::slot_t* ble_l2cap_reassembler_t::slot_for(uint16_t handle, bool create) {
  slot_t* free_slot = nullptr;
  for (slot_t& s : slots_) {
    if (s.used && s.handle == handle) return &s;
    if (!s.used && free_slot == nullptr) free_slot = &s;
  }
  if (!create || free_slot == nullptr) return nullptr;
  free_slot->used = true;
  free_slot->handle = handle;
  free_slot->frame.clear();
  return free_slot;
}

void ble_l2cap_reassembler_t::discard(slot_t& s, const char* why) {
  KIVO_LOGW("L2CAP frame on handle 0x%04x dropped: %s\n", s.handle, why);
  ++dropped_;
  s.used = false;
  s.frame.clear();
  s.frame.shrink_to_fit();
}

void ble_l2cap_reassembler_t::feed_acl(const uint8_t* packet, size_t len) {
  if (packet == nullptr || len < BLE_H4_ACL_HEADER) {
    ++dropped_;
    return;
  }
  const uint16_t field = ble_le16(packet);
  // The handle is the low 12 bits and the boundary flag is bits 12-13; the top two bits are
  // ignored here. For example, 0x2040 gives handle 0x040 and boundary 2, a flushable first
  // fragment.
  const uint16_t handle = field & 0x0FFF;
  const uint8_t boundary = static_cast<uint8_t>((field >> 12) & 0x3);
  const size_t data_len = ble_le16(packet + 2);
  if (data_len != len - BLE_H4_ACL_HEADER) {
    KIVO_LOGW("ACL packet on handle 0x%04x: length %zu, %zu bytes\n", handle, data_len, len - BLE_H4_ACL_HEADER);
    ++dropped_;
    return;
  }
  const uint8_t* data = packet + BLE_H4_ACL_HEADER;
  slot_t* s = nullptr;
  if (boundary == BLE_ACL_FIRST_FLUSHABLE || boundary == BLE_ACL_FIRST_NON_FLUSHABLE) {
    s = slot_for(handle, false);
    // A start on a handle whose frame is unfinished throws the old frame away; the new frame then
    // takes the first free slot.
    if (s != nullptr && !s->frame.empty()) discard(*s, "a new frame started before it was complete");
    s = slot_for(handle, true);
    if (s == nullptr) {
      KIVO_LOGW("L2CAP frame on handle 0x%04x dropped: too many connections\n", handle);
      ++dropped_;
      return;
    }
  } else if (boundary == BLE_ACL_CONTINUING) {
    s = slot_for(handle, false);
    if (s == nullptr || s->frame.empty()) {
      KIVO_LOGW("L2CAP continuation on handle 0x%04x without a start: dropped\n", handle);
      ++dropped_;
      return;
    }
  } else {
    ++dropped_;
    return;
  }
  // Checked before appending, so a frame never holds more than the header plus max_payload bytes;
  // with max_payload 517 that is 521.
  if (s->frame.size() + data_len > BLE_L2CAP_HEADER + max_payload_) {
    discard(*s, "longer than the bound");
    return;
  }
  s->frame.insert(s->frame.end(), data, data + data_len);
  if (s->frame.size() < BLE_L2CAP_HEADER) return;
  const size_t want = ble_le16(s->frame.data());
  if (want > max_payload_) {
    discard(*s, "announced length beyond the bound");
    return;
  }
  const size_t have = s->frame.size() - BLE_L2CAP_HEADER;
  if (have < want) return;
  // Bytes past the announced length are not carried into a next frame: the whole frame is dropped.
  if (have > want) {
    discard(*s, "longer than its announced length");
    return;
  }
  const uint16_t cid = ble_le16(s->frame.data() + 2);
  // Hand the frame out of the slot first, so the sink may feed again.
  std::vector<uint8_t> frame;
  frame.swap(s->frame);
  s->used = false;
  // The local vector keeps the payload alive until the sink returns.
  sink_(handle, cid, frame.data() + BLE_L2CAP_HEADER, want);
}

void ble_l2cap_reassembler_t::drop_connection(uint16_t handle) {
  slot_t* s = slot_for(handle, false);
  if (s != nullptr) {
    s->used = false;
    s->frame.clear();
  }
}

int ble_l2cap_fragment(uint16_t handle, uint16_t cid, const uint8_t* payload, size_t len, size_t acl_max,
                       std::vector<std::vector<uint8_t>>* out) {
  if (out == nullptr || handle > BLE_HCI_HANDLE_MAX || acl_max == 0 || acl_max > BLE_H4_ACL_DATA_MAX || len > 0xFFFF ||
      (payload == nullptr && len != 0))
    return -2;
  std::vector<uint8_t> frame = {static_cast<uint8_t>(len & 0xFF), static_cast<uint8_t>(len >> 8),
                                static_cast<uint8_t>(cid & 0xFF), static_cast<uint8_t>(cid >> 8)};
  if (len != 0) frame.insert(frame.end(), payload, payload + len);
  out->clear();
  // For example, a 30-byte payload makes a 34-byte frame, which with acl_max 27 goes as 27 bytes
  // flagged 0b00 and 7 bytes flagged 0b01. An empty payload still yields one packet holding just
  // the header.
  for (size_t at = 0; at < frame.size(); at += acl_max) {
    const size_t n = frame.size() - at < acl_max ? frame.size() - at : acl_max;
    std::vector<uint8_t> packet;
    const uint8_t boundary = at == 0 ? BLE_ACL_FIRST_NON_FLUSHABLE : BLE_ACL_CONTINUING;
    if (ble_h4_acl(handle, boundary, frame.data() + at, n, &packet) != 0) return -2;
    out->push_back(std::move(packet));
  }
  return 0;
}
