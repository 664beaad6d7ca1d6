// The AT link's byte level: the nine outgoing frame layouts, the splitter over
// whole, split, merged, short, long and garbled input, and the port set-up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fastcon/link/fastcon_frame.h"
#include "fastcon/link/fastcon_uart.h"

namespace {

// Builds a byte string from ints. Each value is truncated to a char, and unlike a string literal,
// 0x00 bytes are kept.
std::string S(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

TEST(FastconFrame, NineOutgoingLayouts) {
  const uint8_t key[4] = {0x0a, 0x0b, 0x0c, 0x0d};
  fastcon_msg_t data{};
  data.atlen = 3;
  data.atdata[0] = 0x11;
  data.atdata[1] = 0x22;
  data.atdata[2] = 0x33;
  struct row_t {
    const char* atcmd;
    std::string want;
  };
  // Expected frames: AT+SETINFO gets 0x06, the four key bytes, then 01 00. The blank-ended
  // "AT+MONITOR " gets "3". AT+IHG gets its length byte (3) before the payload. AT+PAIRSAVE and
  // AT+PAIRSTOP carry nothing after the command.
  const row_t rows[] = {
      {"AT+TYPE", "AT+TYPE" + S({0x2F, 0xAD, 0x2F, 0xAD})},
      {"AT+SETINFO", "AT+SETINFO" + S({0x06, 0x0a, 0x0b, 0x0c, 0x0d, 0x01, 0x00})},
      {"AT+PAIRSTART", "AT+PAIRSTART" + S({0x20, 0x37})},
      {"AT+PAIRSAVE", "AT+PAIRSAVE"},
      {"AT+PAIRSTOP", "AT+PAIRSTOP"},
      {"AT+CTRL", "AT+CTRL" + S({0x11, 0x22, 0x33})},
      {"AT+MONITOR ", "AT+MONITOR 3"},
      {"AT+BYPASS", "AT+BYPASS" + S({0x11, 0x22, 0x33})},
      {"AT+IHG", "AT+IHG" + S({0x03, 0x11, 0x22, 0x33})},
  };
  for (const row_t& r : rows) {
    // Each row starts from a fresh copy of the three-byte payload, so rows cannot affect one
    // another.
    fastcon_msg_t m = data;
    snprintf(m.atcmd, sizeof m.atcmd, "%s", r.atcmd);
    uint8_t out[FASTCON_TX_FRAME_MAX];
    const int n = at_frame_build(m, key, out);
    ASSERT_GT(n, 0) << r.atcmd;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n)), r.want) << r.atcmd;
  }
  fastcon_msg_t bad = data;
  snprintf(bad.atcmd, sizeof bad.atcmd, "AT+MONITOR");  // without the blank: no such row
  uint8_t out[FASTCON_TX_FRAME_MAX];
  EXPECT_EQ(at_frame_build(bad, key, out), -1);
  bad = data;
  snprintf(bad.atcmd, sizeof bad.atcmd, "AT+IHG");
  // For AT+IHG, a 51-byte payload is refused with -1.
  bad.atlen = 51;
  EXPECT_EQ(at_frame_build(bad, key, out), -1);
}

TEST(FastconFrame, GnetKeyToNetworkKey) {
  uint8_t k[4];
  // The first eight characters are read as hex without regard to case, giving "A1b2C3d4" -> a1 b2
  // c3 d4. Anything after them is ignored, and a key shorter than eight characters returns -1.
  ASSERT_EQ(fastcon_key_from_gnet("A1b2C3d4rest", k), 0);
  EXPECT_EQ(S({k[0], k[1], k[2], k[3]}), S({0xa1, 0xb2, 0xc3, 0xd4}));
  EXPECT_EQ(fastcon_key_from_gnet("a1b2", k), -1);
}

// Feeds reads, then flushes (the line went quiet); returns the frames seen.
std::vector<std::string> split(const std::vector<std::string>& reads, bool flush = true) {
  std::vector<std::string> frames;
  fastcon_splitter_t sp([&](const uint8_t* f, uint16_t n) { frames.emplace_back(reinterpret_cast<const char*>(f), n); });
  for (const std::string& r : reads) sp.feed(reinterpret_cast<const uint8_t*>(r.data()), r.size());
  // Without flush, the last frame stays inside the splitter, because only a following "AT+" closes
  // it.
  if (flush) sp.flush();
  return frames;
}

TEST(FastconFrame, SplitterTable) {
  // Frame length: 8 bytes of "AT+MDATA" plus 22 bytes of 0x01 gives 30.
  const std::string mdata = "AT+MDATA" + std::string(22, '\x01');  // 30 bytes
  const std::string big(120, 'x');
  struct row_t {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> want;
  };
  // Bytes before the first "AT+" are dropped, while bytes between frames stay at the end of the
  // earlier frame ("AT+ACKSET\x13\x37"). A trailing "A" or "AT" is held until the next read. A
  // 100-byte frame is kept, but a 128-byte one is dropped.
  const row_t rows[] = {
      {"whole", {"AT+ACKTYPE"}, {"AT+ACKTYPE"}},
      {"two in one read", {"AT+ACKTYPE" + mdata}, {"AT+ACKTYPE", mdata}},
      {"long status behind another frame is kept", {"AT+ACKMON" + mdata}, {"AT+ACKMON", mdata}},
      {"split inside the keyword", {"AT+ACK", "STOP\x01"}, {"AT+ACKSTOP\x01"}},
      {"split inside AT+", {"AT+ACKMONA", "T+ACKBYP"}, {"AT+ACKMON", "AT+ACKBYP"}},
      {"split before AT", {"xxA", "T+ACKSET"}, {"AT+ACKSET"}},
      {"garbage before and between", {"\x5a\x5a\x5a" "AT+ACKSET", "\x13\x37" "AT+ACKMON"},
       {"AT+ACKSET\x13\x37", "AT+ACKMON"}},
      {"garbage only", {"zzzzzzzzzz", "qqqq"}, {}},
      {"over-long frame dropped, next kept", {"AT+MDATA" + big, "AT+ACKSET"}, {"AT+ACKSET"}},
      {"over-long tail dropped at flush", {"AT+ACKSET" "AT+MDATA" + big}, {"AT+ACKSET"}},
      {"frame of exactly 100 bytes", {"AT+" + std::string(97, 'q')}, {"AT+" + std::string(97, 'q')}},
  };
  for (const row_t& r : rows) EXPECT_EQ(split(r.reads), r.want) << r.name;
}

TEST(FastconFrame, LastFrameWaitsForMoreBytesOrQuiet) {
  std::vector<std::string> frames;
  fastcon_splitter_t sp([&](const uint8_t* f, uint16_t n) { frames.emplace_back(reinterpret_cast<const char*>(f), n); });
  const std::string a = "AT+ACKTYPEAT+MDA";
  // "AT+ACKTYPE" is emitted once "AT+" follows it. The partial "AT+MDA" waits, and pending()
  // reports it.
  sp.feed(reinterpret_cast<const uint8_t*>(a.data()), a.size());
  EXPECT_EQ(frames, std::vector<std::string>{"AT+ACKTYPE"});
  EXPECT_TRUE(sp.pending());
  const std::string b = "TA12345678";
  sp.feed(reinterpret_cast<const uint8_t*>(b.data()), b.size());
  sp.flush();
  EXPECT_EQ(frames, (std::vector<std::string>{"AT+ACKTYPE", "AT+MDATA12345678"}));
  EXPECT_FALSE(sp.pending());
}

TEST(FastconFrame, NoisyStreamStaysBounded) {
  size_t frames = 0;
  fastcon_splitter_t sp([&](const uint8_t*, uint16_t) { ++frames; });
  std::string noise(1024, 'A');  // "A" after "A": never "AT+"
  // Two thousand reads of 1024 'A' bytes never form "AT+", so no frame appears.
  for (int i = 0; i < 2000; ++i) sp.feed(reinterpret_cast<const uint8_t*>(noise.data()), noise.size());
  // The splitter has held one trailing 'A'.
  const std::string ok = "T+ACKSET";  // completes a trailing "A"
  sp.feed(reinterpret_cast<const uint8_t*>(ok.data()), ok.size());
  sp.flush();
  EXPECT_EQ(frames, 1u);
  // The bound allows at most one held byte per 1024-byte read, so at least 1023 bytes of each read
  // must be dropped.
  EXPECT_GE(sp.dropped_bytes(), 2000u * 1023u);
}

TEST(FastconUart, OpensAPtyAndRefusesUnknownSpeeds) {
  // A pseudo-terminal stands in for the serial port; its slave side is opened through uart_open.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slave = ptsname(master);
  const int fd = uart_open(slave.c_str(), 38400, 8, 1, 'N');
  ASSERT_GT(fd, 0);
  // uart_speed_set returns -1 for 115200 and 0 for 9600.
  EXPECT_EQ(uart_speed_set(fd, 115200), -1);
  EXPECT_EQ(uart_speed_set(fd, 9600), 0);
  // Refused are 9 data bits, 3 stop bits and parity 'x'. Accepted are 7 data bits, 2 stop bits and
  // parity 'e'.
  EXPECT_EQ(uart_parity_set(fd, 9, 1, 'N'), -1);
  EXPECT_EQ(uart_parity_set(fd, 8, 3, 'N'), -1);
  EXPECT_EQ(uart_parity_set(fd, 8, 1, 'x'), -1);
  EXPECT_EQ(uart_parity_set(fd, 7, 2, 'e'), 0);
  // Raw: bytes pass unchanged, carriage returns and 0xFF included.
  ASSERT_EQ(uart_parity_set(fd, 8, 1, 'N'), 0);
  const std::string raw = "AT+CTRL\r\n\xff\x03";
  ASSERT_EQ(write(master, raw.data(), raw.size()), static_cast<ssize_t>(raw.size()));
  char buf[64];
  ssize_t got = 0;
  // The loop polls up to 200 times with 1 ms sleeps until every written byte has arrived.
  for (int i = 0; i < 200 && got < static_cast<ssize_t>(raw.size()); ++i) {
    const ssize_t n = read(fd, buf + got, sizeof buf - static_cast<size_t>(got));
    if (n > 0) got += n;
    else usleep(1000);
  }
  EXPECT_EQ(std::string(buf, static_cast<size_t>(got)), raw);
  close(fd);
  close(master);
  // When the device path cannot be opened, uart_open returns -1.
  EXPECT_EQ(uart_open("/nonexistent/tty", 38400, 8, 1, 'N'), -1);
}

}  // namespace
