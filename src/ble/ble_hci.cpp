// HCI event decoding and flow-control accounting.
#include "ble/ble_hci.h"
#include "ble/ble_bytes.h"

#include <algorithm>
#include <cstring>

namespace {


// LE Connection Complete (19 bytes with the subevent code) and its enhanced
// form (31 bytes: two resolvable private addresses inserted after the peer's).
int decode_le_meta(const uint8_t* p, size_t n, ble_hci_event_t* ev) {
  // Returns -1 only for an empty parameter block or a connection event of the wrong size; any
  // other LE subevent decodes as 0 with kind left at BLE_HCI_OTHER.
  if (n < 1) return -1;
  const uint8_t sub = p[0];
  if (sub != BLE_HCI_LE_CONNECTION_COMPLETE && sub != BLE_HCI_LE_ENHANCED_CONNECTION_COMPLETE) return 0;
  // Both layouts share the offsets read below (status, handle, role, peer type, peer address), so
  // one decoder serves either once the exact length matches.
  if (n != (sub == BLE_HCI_LE_CONNECTION_COMPLETE ? 19u : 31u)) return -1;
  ev->kind = BLE_HCI_CONNECTION;
  ev->status = p[1];
  ev->handle = ble_le16(p + 2) & 0x0FFF;
  ev->role = p[4];
  ev->peer_type = p[5];
  std::memcpy(ev->peer, p + 6, 6);
  return 0;
}

int decode_completed(const uint8_t* p, size_t n, ble_hci_event_t* ev) {
  // The first byte counts the handles and each entry takes four bytes (handle, count): two entries
  // need exactly 9 bytes.
  if (n < 1 || n != 1u + 4u * p[0]) return -1;
  ev->kind = BLE_HCI_COMPLETED_PACKETS;
  for (size_t i = 0; i < p[0]; ++i)
    ev->completed.push_back({static_cast<uint16_t>(ble_le16(p + 1 + 4 * i) & 0x0FFF), ble_le16(p + 3 + 4 * i)});
  return 0;
}

}  // namespace

int ble_hci_event_decode(const uint8_t* packet, size_t len, ble_hci_event_t* ev) {
  // The second byte is the parameter length and must match the rest of the packet: a Command
  // Status, code plus length 4, is exactly 6 bytes.
  if (packet == nullptr || ev == nullptr || len < 2 || len != 2u + packet[1]) return -1;
  *ev = ble_hci_event_t{};
  const uint8_t* p = packet + 2;
  const size_t n = len - 2;
  switch (packet[0]) {
    case BLE_HCI_EV_COMMAND_COMPLETE:
      if (n < 3) return -1;
      ev->kind = BLE_HCI_COMMAND_COMPLETE;
      ev->credits = p[0];
      ev->opcode = ble_le16(p + 1);
      // ret points into the caller's packet, so it stays valid only while that buffer lives.
      ev->ret = p + 3;
      ev->ret_len = n - 3;
      ev->status = n > 3 ? p[3] : 0;
      return 0;
    case BLE_HCI_EV_COMMAND_STATUS:
      if (n != 4) return -1;
      ev->kind = BLE_HCI_COMMAND_STATUS;
      ev->status = p[0];
      ev->credits = p[1];
      ev->opcode = ble_le16(p + 2);
      return 0;
    case BLE_HCI_EV_DISCONNECTION_COMPLETE:
      if (n != 4) return -1;
      ev->kind = BLE_HCI_DISCONNECTION;
      ev->status = p[0];
      ev->handle = ble_le16(p + 1) & 0x0FFF;
      ev->reason = p[3];
      return 0;
    case BLE_HCI_EV_HARDWARE_ERROR:
      if (n != 1) return -1;
      ev->kind = BLE_HCI_HARDWARE_ERROR;
      ev->status = p[0];
      return 0;
    case BLE_HCI_EV_NUM_COMPLETED_PACKETS:
      return decode_completed(p, n, ev);
    case BLE_HCI_EV_LE_META:
      return decode_le_meta(p, n, ev);
    default:
      return 0;
  }
}

void ble_hci_flow_t::acl_sent(uint16_t handle) {
  // Without a free credit nothing is recorded, so callers check can_send_acl first.
  if (acl_free_ == 0) return;
  --acl_free_;
  for (outstanding_t& o : outstanding_)
    if (o.handle == handle) {
      ++o.count;
      return;
    }
  outstanding_.push_back({handle, 1});
}

void ble_hci_flow_t::acl_completed(uint16_t handle, uint16_t count) {
  for (auto it = outstanding_.begin(); it != outstanding_.end(); ++it) {
    if (it->handle != handle) continue;
    // Credits come back only up to what this handle has outstanding, and the pool never exceeds
    // acl_total_: 3 outstanding and a report of 5 give back 3. An unknown handle changes nothing.
    const uint16_t back = std::min(count, it->count);
    it->count = static_cast<uint16_t>(it->count - back);
    acl_free_ = static_cast<uint16_t>(std::min<unsigned>(acl_free_ + back, acl_total_));
    if (it->count == 0) outstanding_.erase(it);
    return;
  }
}
