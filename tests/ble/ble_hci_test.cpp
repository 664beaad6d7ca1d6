// HCI events decoded from their packets (every kind the host acts on, and
// the malformed forms refused), and the command and ACL credits, which a
// controller cannot inflate beyond what the host has outstanding.
#include <gtest/gtest.h>

#include <vector>

#include "ble/ble_hci.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Decodes `p` into a fresh event and checks the return code against `want`: 0 when the packet
// should decode, -1 for the refused forms. It returns the event either way so callers can check
// its fields.
ble_hci_event_t decode(const Bytes& p, int want = 0) {
  ble_hci_event_t ev;
  EXPECT_EQ(ble_hci_event_decode(p.data(), p.size(), &ev), want);
  return ev;
}

TEST(BleHciEvent, Decodes) {
  // Command Complete parameters are the credit count, the opcode as two little-endian bytes (03 0C
  // gives 0x0C03), then the return parameters. ret_len counts those from the status byte on, here
  // the single status 0x00.
  ble_hci_event_t ev = decode({0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00});  // Reset complete
  EXPECT_EQ(ev.kind, BLE_HCI_COMMAND_COMPLETE);
  EXPECT_EQ(ev.credits, 1);
  EXPECT_EQ(ev.opcode, 0x0C03);
  EXPECT_EQ(ev.status, 0);
  EXPECT_EQ(ev.ret_len, 1u);

  // The status comes from the first return byte even for a vendor opcode the controller refuses.
  ev = decode({0x0E, 0x04, 0x01, 0x09, 0xFC, 0x01});  // vendor command unknown to the controller
  EXPECT_EQ(ev.opcode, 0xFC09);
  EXPECT_EQ(ev.status, 0x01);

  // Command Status puts the status before the credits: status 0x0C, 2 credits, opcode 06 04 read
  // as 0x0406.
  ev = decode({0x0F, 0x04, 0x0C, 0x02, 0x06, 0x04});
  EXPECT_EQ(ev.kind, BLE_HCI_COMMAND_STATUS);
  EXPECT_EQ(ev.status, 0x0C);
  EXPECT_EQ(ev.credits, 2);
  EXPECT_EQ(ev.opcode, 0x0406);

  // The handle bytes 40 20 read as 0x2040. The expected 0x0040 shows that the top four flag bits
  // are masked off, leaving the 12-bit handle.
  ev = decode({0x05, 0x04, 0x00, 0x40, 0x20, 0x13});
  EXPECT_EQ(ev.kind, BLE_HCI_DISCONNECTION);
  EXPECT_EQ(ev.handle, 0x0040);
  EXPECT_EQ(ev.reason, 0x13);

  // The hardware error code is reported in `status`.
  ev = decode({0x10, 0x01, 0x03});
  EXPECT_EQ(ev.kind, BLE_HCI_HARDWARE_ERROR);
  EXPECT_EQ(ev.status, 0x03);

  // The length 9 is one count byte plus two handle/count pairs of four bytes each: (0x0040, 2) and
  // (0x0041, 1).
  ev = decode({0x13, 0x09, 0x02, 0x40, 0x00, 0x02, 0x00, 0x41, 0x00, 0x01, 0x00});
  EXPECT_EQ(ev.kind, BLE_HCI_COMPLETED_PACKETS);
  ASSERT_EQ(ev.completed.size(), 2u);
  EXPECT_EQ(ev.completed[0].handle, 0x40);
  EXPECT_EQ(ev.completed[0].count, 2);
  EXPECT_EQ(ev.completed[1].handle, 0x41);

  const Bytes addr = {0x01, 0x02, 0x03, 0x04, 0x05, 0xC6};
  // Meta event 0x3E, length 19, subevent 0x01, status 0, handle 0x0040, role 1, peer type 1. The
  // six address bytes that follow are expected back in the same order, without reversal.
  Bytes conn = {0x3E, 19, 0x01, 0x00, 0x40, 0x00, 0x01, 0x01};
  conn.insert(conn.end(), addr.begin(), addr.end());
  conn.insert(conn.end(), {0x18, 0x00, 0x00, 0x00, 0xC8, 0x00, 0x00});
  ev = decode(conn);
  EXPECT_EQ(ev.kind, BLE_HCI_CONNECTION);
  EXPECT_EQ(ev.handle, 0x40);
  EXPECT_EQ(ev.role, 1);
  EXPECT_EQ(ev.peer_type, 1);
  EXPECT_EQ(Bytes(ev.peer, ev.peer + 6), addr);

  // Subevent 0x0A carries 12 extra zero bytes between the peer address and the timing fields, so
  // the length is 31 = 19 + 12. The handle and address must still land in the same fields.
  Bytes enhanced = {0x3E, 31, 0x0A, 0x00, 0x41, 0x00, 0x01, 0x00};
  enhanced.insert(enhanced.end(), addr.begin(), addr.end());
  enhanced.insert(enhanced.end(), 12, 0x00);
  enhanced.insert(enhanced.end(), {0x18, 0x00, 0x00, 0x00, 0xC8, 0x00, 0x00});
  ev = decode(enhanced);
  EXPECT_EQ(ev.kind, BLE_HCI_CONNECTION);
  EXPECT_EQ(ev.handle, 0x41);
  EXPECT_EQ(Bytes(ev.peer, ev.peer + 6), addr);

  // An unknown event code or meta subevent still decodes (return 0) as BLE_HCI_OTHER rather than
  // being refused.
  EXPECT_EQ(decode({0xFF, 0x02, 0x01, 0x02}).kind, BLE_HCI_OTHER);
  EXPECT_EQ(decode({0x3E, 0x02, 0x02, 0x01}).kind, BLE_HCI_OTHER);  // advertising report
}

TEST(BleHciEvent, RefusesInconsistentLengths) {
  // Each packet either announces more than it holds or is too short for its kind. Two
  // completed-packet handles, for instance, need 1 + 2·4 = 9 bytes, but this one announces 5.
  const Bytes bad[] = {
      {0x0E},
      {0x0E, 0x05, 0x01, 0x03, 0x0C, 0x00},  // announces more than it holds
      {0x0E, 0x02, 0x01, 0x03},              // no opcode
      {0x0F, 0x03, 0x00, 0x01, 0x06},
      {0x05, 0x03, 0x00, 0x40, 0x00},
      {0x10, 0x00},
      {0x13, 0x05, 0x02, 0x40, 0x00, 0x01, 0x00},  // two handles announced, one given
      {0x13, 0x00},
      {0x3E, 0x00},
      {0x3E, 0x04, 0x01, 0x00, 0x40, 0x00},  // connection complete cut short
  };
  for (const Bytes& b : bad) decode(b, -1);
  ble_hci_event_t ev;
  // A null buffer with zero length is refused like any other short packet.
  EXPECT_EQ(ble_hci_event_decode(nullptr, 0, &ev), -1);
}

TEST(BleHciFlow, CreditsAreBounded) {
  ble_hci_flow_t f;
  // Before any event has granted credits, a single command may go out.
  EXPECT_TRUE(f.can_send_command()) << "one command before the first event";
  f.command_sent();
  EXPECT_FALSE(f.can_send_command());
  f.command_credits(1);
  EXPECT_TRUE(f.can_send_command());
  // A credit count of 0 after a count of 1 leaves none, so each event's count replaces the
  // previous one rather than adding to it.
  f.command_credits(0);
  EXPECT_FALSE(f.can_send_command());

  // ACL sending stays blocked until acl_buffers reports the controller's buffer count.
  EXPECT_FALSE(f.can_send_acl()) << "no buffers known yet";
  f.acl_buffers(3);
  for (int i = 0; i < 3; ++i) f.acl_sent(0x40);
  EXPECT_FALSE(f.can_send_acl());
  // Completions for a handle with nothing outstanding free nothing.
  f.acl_completed(0x41, 2);  // nothing outstanding there
  EXPECT_EQ(f.acl_free(), 0);
  // Handle 0x40 has only 3 packets outstanding, so a completion of 5 returns 3 and the free count
  // tops out at the 3 buffers given.
  f.acl_completed(0x40, 5);  // more than outstanding
  EXPECT_EQ(f.acl_free(), 3);
  f.acl_sent(0x40);
  f.acl_sent(0x40);
  f.acl_sent(0x41);
  // Three buffers were taken (two on 0x40, one on 0x41); completing one on 0x41 leaves 1 free.
  f.acl_completed(0x41, 1);
  EXPECT_EQ(f.acl_free(), 1);
  // Closing 0x40 returns its 2 outstanding buffers, and a later completion for it is ignored.
  f.connection_closed(0x40);
  EXPECT_EQ(f.acl_free(), 3);
  f.acl_completed(0x40, 1);
  EXPECT_EQ(f.acl_free(), 3);
}

}  // namespace
