// H4 framing: a stream of packets read back whole however the UART cuts it
// (split at every byte, all in one read), noise before and between packets
// skipped, and lengths beyond the bound refused without losing the packets
// that follow; the command and ACL builders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ble/ble_h4.h"

namespace {

using Bytes = std::vector<uint8_t>;
struct Packet {
  uint8_t type;
  Bytes body;
  bool operator==(const Packet&) const = default;
};

std::vector<Packet> parse(const Bytes& stream, const std::vector<size_t>& cuts, uint64_t* dropped = nullptr) {
  std::vector<Packet> out;
  ble_h4_parser_t p([&](uint8_t type, const uint8_t* b, size_t n) { out.push_back({type, Bytes(b, b + n)}); });
  size_t at = 0;
  for (size_t cut : cuts) {
    p.feed(stream.data() + at, cut - at);
    at = cut;
  }
  p.feed(stream.data() + at, stream.size() - at);
  if (dropped) *dropped = p.dropped();
  return out;
}

Bytes concat(const std::vector<Bytes>& parts) {
  Bytes s;
  for (const Bytes& b : parts) s.insert(s.end(), b.begin(), b.end());
  return s;
}

// Command Complete of HCI_Reset, an ACL packet carrying an ATT request, and
// an event with no parameters.
const Bytes k_event = {0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
const Bytes k_acl = {0x02, 0x40, 0x20, 0x07, 0x00, 0x03, 0x00, 0x04, 0x00, 0x02, 0x17, 0x00};
const Bytes k_empty_event = {0x04, 0x3E, 0x00};

const std::vector<Packet> k_expected = {
    {0x04, Bytes(k_event.begin() + 1, k_event.end())},
    {0x02, Bytes(k_acl.begin() + 1, k_acl.end())},
    {0x04, Bytes(k_empty_event.begin() + 1, k_empty_event.end())},
};

TEST(BleH4, SplitAtEveryByteAndMerged) {
  const Bytes stream = concat({k_event, k_acl, k_empty_event});
  EXPECT_EQ(parse(stream, {}), k_expected) << "all in one read";
  for (size_t cut = 1; cut < stream.size(); ++cut) EXPECT_EQ(parse(stream, {cut}), k_expected) << "split at " << cut;
  std::vector<size_t> every;
  for (size_t i = 1; i < stream.size(); ++i) every.push_back(i);
  uint64_t dropped = 1;
  EXPECT_EQ(parse(stream, every, &dropped), k_expected) << "one byte per read";
  EXPECT_EQ(dropped, 0u);
}

TEST(BleH4, NoiseAndBadLengthsAreSkipped) {
  // An ACL header announcing 0x0800 bytes (beyond the bound), an ACL handle
  // beyond 0x0EFF, an event with code 0, a stray command packet type and
  // plain noise: each costs bytes, never the packets around it.
  struct Case {
    const char* name;
    Bytes noise;
  } cases[] = {
      {"garbage", {0xFF, 0x00, 0x13, 0x37}},
      {"oversized acl", {0x02, 0x40, 0x00, 0x00, 0x08}},
      {"bad handle", {0x02, 0xFF, 0x0F, 0x01, 0x00}},
      {"event code 0", {0x04, 0x00}},
      {"command type", {0x01, 0x03}},
  };
  for (const Case& c : cases) {
    const Bytes stream = concat({c.noise, k_event, c.noise, k_acl, k_empty_event});
    for (size_t cut = 0; cut < stream.size(); ++cut) {
      uint64_t dropped = 0;
      EXPECT_EQ(parse(stream, {cut}, &dropped), k_expected) << c.name << " split at " << cut;
      EXPECT_GE(dropped, c.noise.size()) << c.name;
    }
  }
}

TEST(BleH4, LargestAclPacketAndNoiseLongerThanTheBuffer) {
  Bytes big = {0x02, 0x01, 0x00, 0x00, 0x04};  // handle 1, 1024 bytes
  for (int i = 0; i < 1024; ++i) big.push_back(static_cast<uint8_t>(i));
  const Bytes noise(5000, 0x55);
  const Bytes stream = concat({noise, big, k_event});
  const std::vector<Packet> got = parse(stream, {4000, 5003});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body, Bytes(big.begin() + 1, big.end()));
  EXPECT_EQ(got[1], k_expected[0]);
}

TEST(BleH4, Builders) {
  Bytes out;
  const uint8_t enable[] = {0x01};
  ASSERT_EQ(ble_h4_command(0x200A, enable, 1, &out), 0);
  EXPECT_EQ(out, (Bytes{0x01, 0x0A, 0x20, 0x01, 0x01}));
  ASSERT_EQ(ble_h4_command(0x0C03, nullptr, 0, &out), 0);
  EXPECT_EQ(out, (Bytes{0x01, 0x03, 0x0C, 0x00}));
  const Bytes params(256, 0);
  EXPECT_EQ(ble_h4_command(0x2008, params.data(), params.size(), &out), -2);

  const uint8_t data[] = {0xAA, 0xBB};
  ASSERT_EQ(ble_h4_acl(0x0040, 1, data, 2, &out), 0);
  EXPECT_EQ(out, (Bytes{0x02, 0x40, 0x10, 0x02, 0x00, 0xAA, 0xBB}));
  EXPECT_EQ(ble_h4_acl(0x0F00, 0, data, 2, &out), -2);
  EXPECT_EQ(ble_h4_acl(0x0040, 4, data, 2, &out), -2);
  const Bytes too_long(BLE_H4_ACL_DATA_MAX + 1, 0);
  EXPECT_EQ(ble_h4_acl(0x0040, 0, too_long.data(), too_long.size(), &out), -2);
}

}  // namespace
