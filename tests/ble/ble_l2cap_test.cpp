// L2CAP basic frames: fragments joined per connection handle (interleaved
// connections, frames of one fragment, a frame cut at every byte), the
// rules that drop a frame (continuation without a start, a new start over an
// incomplete frame, frames beyond the bound or longer than announced, a full
// connection table), and fragmentation to the controller's buffer size fed
// back through reassembly.
#include <algorithm>
#include <gtest/gtest.h>

#include <vector>

#include "ble/ble_h4.h"
#include "ble/ble_l2cap.h"

namespace {

using Bytes = std::vector<uint8_t>;
// One delivered frame, compared whole with `==` against the expected list.
struct Frame {
  uint16_t handle;
  uint16_t cid;
  Bytes payload;
  bool operator==(const Frame&) const = default;
};

// An ACL packet as the H4 parser hands it out (no type byte).
Bytes acl(uint16_t handle, uint8_t boundary, const Bytes& data) {
  Bytes out;
  EXPECT_EQ(ble_h4_acl(handle, boundary, data.data(), data.size(), &out), 0);
  // Drops the H4 type byte so the packet starts at the 16-bit handle/flags field, the form
  // feed_acl takes.
  out.erase(out.begin());
  return out;
}

// Builds a basic frame: a little-endian payload length, a little-endian channel id, then the
// payload. Three bytes on cid 4 give {3, 0, 4, 0, ...}.
Bytes l2cap(uint16_t cid, const Bytes& payload) {
  Bytes f(4 + payload.size());
  f[0] = static_cast<uint8_t>(payload.size() & 0xFF);
  f[1] = static_cast<uint8_t>(payload.size() >> 8);
  f[2] = static_cast<uint8_t>(cid & 0xFF);
  f[3] = static_cast<uint8_t>(cid >> 8);
  std::copy(payload.begin(), payload.end(), f.begin() + 4);
  return f;
}

class L2cap : public ::testing::Test {
 protected:
  void feed(const Bytes& packet) { r_.feed_acl(packet.data(), packet.size()); }
  std::vector<Frame> got_;
  // Constructed with 2 and 64, which the cases below show act as the number of connection slots
  // and the largest announced length accepted (65 is refused).
  ble_l2cap_reassembler_t r_{[this](uint16_t h, uint16_t cid, const uint8_t* p, size_t n) {
                               got_.push_back({h, cid, Bytes(p, p + n)});
                             },
                             2, 64};
};

TEST_F(L2cap, JoinsFragmentsPerConnection) {
  const Bytes a = l2cap(BLE_L2CAP_CID_ATT, {0x12, 0x09, 0x00, 'a', 'b', 'c', 'd', 'e'});
  const Bytes b = l2cap(BLE_L2CAP_CID_SMP, {0x01, 0x03, 0x00});
  // Even the four-byte header arrives split, so the frame length is only known on the second
  // fragment. Handle 0x41 completes first and is delivered first.
  feed(acl(0x40, BLE_ACL_FIRST_FLUSHABLE, Bytes(a.begin(), a.begin() + 3)));  // not even the whole header
  feed(acl(0x41, BLE_ACL_FIRST_FLUSHABLE, Bytes(b.begin(), b.begin() + 5)));
  feed(acl(0x40, BLE_ACL_CONTINUING, Bytes(a.begin() + 3, a.begin() + 7)));
  feed(acl(0x41, BLE_ACL_CONTINUING, Bytes(b.begin() + 5, b.end())));
  feed(acl(0x40, BLE_ACL_CONTINUING, Bytes(a.begin() + 7, a.end())));
  // A first non-flushable fragment also starts a frame. With a zero-length payload it is complete
  // and delivered at once.
  feed(acl(0x40, BLE_ACL_FIRST_NON_FLUSHABLE, l2cap(BLE_L2CAP_CID_LE_SIGNALING, {})));
  const std::vector<Frame> want = {
      {0x41, BLE_L2CAP_CID_SMP, {0x01, 0x03, 0x00}},
      {0x40, BLE_L2CAP_CID_ATT, {0x12, 0x09, 0x00, 'a', 'b', 'c', 'd', 'e'}},
      {0x40, BLE_L2CAP_CID_LE_SIGNALING, {}},
  };
  EXPECT_EQ(got_, want);
  EXPECT_EQ(r_.dropped(), 0u);
}

TEST_F(L2cap, DropsWhatBreaksTheRules) {
  const Bytes ok = l2cap(BLE_L2CAP_CID_ATT, {0x0A, 0x10, 0x00});
  struct Case {
    const char* name;
    std::vector<Bytes> packets;
  } cases[] = {
      {"continuation without start", {acl(0x40, BLE_ACL_CONTINUING, {1, 2, 3})}},
      {"new start over an incomplete frame", {acl(0x40, BLE_ACL_FIRST_FLUSHABLE, {10, 0, 4, 0, 1, 2})}},
      {"announced beyond the bound", {acl(0x40, BLE_ACL_FIRST_FLUSHABLE, {65, 0, 4, 0, 1}), acl(0x40, BLE_ACL_CONTINUING, Bytes(64, 0))}},
      {"longer than announced", {acl(0x40, BLE_ACL_FIRST_FLUSHABLE, {2, 0, 4, 0, 1, 2, 3})}},
      {"reserved boundary flag", {acl(0x40, 3, ok)}},
      {"length field disagrees", {Bytes{0x40, 0x20, 0x09, 0x00, 1, 2}}},
      {"shorter than an ACL header", {Bytes{0x40, 0x20}}},
  };
  // Cases worth tracing: a start announcing 10 bytes with 2 given is discarded when the next start
  // arrives; an announced 65 exceeds 64, so the 64-byte continuation has no start and is dropped
  // too; an ACL header saying 9 bytes with 2 present is refused.
  for (const Case& c : cases) {
    // `got_` is cleared per case while the reassembler's state carries over, so each case must
    // also leave handle 0x40 ready for a fresh start.
    got_.clear();
    for (const Bytes& p : c.packets) feed(p);
    // Whatever came before, a whole frame afterwards is delivered alone.
    feed(acl(0x40, BLE_ACL_FIRST_FLUSHABLE, ok));
    ASSERT_EQ(got_.size(), 1u) << c.name;
    EXPECT_EQ(got_[0], (Frame{0x40, BLE_L2CAP_CID_ATT, {0x0A, 0x10, 0x00}})) << c.name;
  }
  // Seven cases with at least one drop each.
  EXPECT_GE(r_.dropped(), 7u);
}

TEST_F(L2cap, ConnectionTableIsBounded) {
  // Each of these announces 8 bytes and gives 1, so both slots stay held by incomplete frames.
  feed(acl(0x40, BLE_ACL_FIRST_FLUSHABLE, {8, 0, 4, 0, 1}));
  feed(acl(0x41, BLE_ACL_FIRST_FLUSHABLE, {8, 0, 4, 0, 1}));
  feed(acl(0x42, BLE_ACL_FIRST_FLUSHABLE, l2cap(4, {7})));  // a third connection: no slot
  EXPECT_TRUE(got_.empty());
  // Freeing 0x41's slot lets 0x42's whole frame through.
  r_.drop_connection(0x41);
  feed(acl(0x42, BLE_ACL_FIRST_FLUSHABLE, l2cap(4, {7})));
  EXPECT_EQ(got_, (std::vector<Frame>{{0x42, 4, {7}}}));
  // Seven more bytes would have completed 0x41's 8-byte frame, but its slot was cleared, so this
  // is a continuation without a start.
  feed(acl(0x41, BLE_ACL_CONTINUING, Bytes(7, 0)));  // its frame was forgotten
  EXPECT_EQ(got_.size(), 1u);
}

TEST(L2capFragment, CutsToTheBufferSizeAndJoinsBack) {
  Bytes payload(60);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
  for (size_t acl_max : {1u, 5u, 27u, 64u, 251u}) {
    std::vector<Bytes> packets;
    ASSERT_EQ(ble_l2cap_fragment(0x40, BLE_L2CAP_CID_ATT, payload.data(), payload.size(), acl_max, &packets), 0);
    // The frame is the payload plus the 4-byte header, cut into acl_max pieces rounded up. At 27,
    // (60 + 4 + 26) / 27 = 3 packets of 27, 27 and 10 bytes. At 1 it is 64 packets; at 251, one.
    ASSERT_EQ(packets.size(), (payload.size() + 4 + acl_max - 1) / acl_max) << acl_max;
    std::vector<Frame> got;
    // A single slot and a bound of 517 are enough, since one 60-byte frame is rebuilt.
    ble_l2cap_reassembler_t r([&](uint16_t h, uint16_t cid, const uint8_t* p, size_t n) { got.push_back({h, cid, Bytes(p, p + n)}); }, 1,
                              517);
    for (size_t i = 0; i < packets.size(); ++i) {
      const Bytes& p = packets[i];
      ASSERT_EQ(p[0], BLE_H4_ACL);
      // p[2] is the high byte of the handle/flags field, so shifting right by 4 leaves the
      // boundary flag. The broadcast bits above it must be zero for the comparison to hold.
      EXPECT_EQ(p[2] >> 4, i == 0 ? BLE_ACL_FIRST_NON_FLUSHABLE : BLE_ACL_CONTINUING) << acl_max;
      // Five bytes are the type byte and the 4-byte ACL header; the rest must fit in acl_max.
      EXPECT_LE(p.size() - 5, acl_max);
      r.feed_acl(p.data() + 1, p.size() - 1);
    }
    EXPECT_EQ(got, (std::vector<Frame>{{0x40, BLE_L2CAP_CID_ATT, payload}})) << acl_max;
  }
  std::vector<Bytes> packets;
  // A zero buffer size and a handle above the 12-bit range are both refused with -2.
  EXPECT_EQ(ble_l2cap_fragment(0x40, 4, payload.data(), payload.size(), 0, &packets), -2);
  EXPECT_EQ(ble_l2cap_fragment(0xF000, 4, payload.data(), payload.size(), 27, &packets), -2);
}

}  // namespace
