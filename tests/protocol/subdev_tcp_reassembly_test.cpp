// Reassembly of JSON objects from a link's byte stream and the requests made
// from them.
#include <gtest/gtest.h>

#include <cstring>

#include "protocol/sockets/kivo_subdev_tcp.h"
#include "socket_test_util.h"
#include "support/test_env.h"

namespace {

// The link's fd 42 and port 40500 belong to no real socket. feed calls the buffer handler
// directly, and cap_ takes every request the handler enqueues.
class SubdevTcpReassemblyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    link_.fd = 42;
    link_.ip_addr = loopback(40500);
  }
  int feed(const std::string& seg) {
    return kivo_subdev_tcp_data_buffer_handle(&link_, seg.data(), static_cast<int>(seg.size()));
  }
  std::string buffered() const { return link_.data_buffer; }

  RequestCapture cap_;
  subdev_tcp_link link_;
};

// Text outside braces is dropped, and nested braces are counted. An object whose closing brace has
// not arrived stays in data_buffer.
TEST_F(SubdevTcpReassemblyTest, SegmentsToObjects) {
  struct Case {
    const char* name;
    std::vector<std::string> segments;
    std::vector<std::string> objects;
    std::string left;  // what stays buffered
  } cases[] = {
      {"two objects in one segment", {R"({"a":1}{"b":2})"}, {R"({"a":1})", R"({"b":2})"}, ""},
      {"one object over three segments", {R"({"t":)", R"("hb","x":)", "1}"}, {R"({"t":"hb","x":1})"}, ""},
      {"garbage without a brace", {"garbage", R"({"a":1})"}, {R"({"a":1})"}, ""},
      {"text before and between objects", {R"(xx{"a":1}junk{"b":2}tail)"}, {R"({"a":1})", R"({"b":2})"}, ""},
      {"nested object", {R"({"a":{"b":{}}})"}, {R"({"a":{"b":{}}})"}, ""},
      {"object then a started one", {R"({"a":1}{"b":)"}, {R"({"a":1})"}, R"({"b":)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Zeroing the buffer keeps one case's leftover, such as {"b":, out of the next case.
    std::memset(link_.data_buffer, 0, sizeof link_.data_buffer);
    size_t before = cap_.count();
    for (const auto& s : c.segments) feed(s);
    auto texts = cap_.texts();
    // Only the requests captured during this case are compared.
    std::vector<std::string> got(texts.begin() + static_cast<long>(before), texts.end());
    EXPECT_EQ(got, c.objects);
    EXPECT_EQ(buffered(), c.left);
  }
}

// feed gives -1 while no object is complete and 0 once one is delivered. The "\n" after the brace
// does not hold the object back.
TEST_F(SubdevTcpReassemblyTest, ObjectIsDeliveredOnlyWhenItsClosingBraceArrives) {
  EXPECT_EQ(feed(R"({"t":"status",)"), -1);
  EXPECT_EQ(feed(R"("p":[1,2])"), -1);
  EXPECT_EQ(cap_.count(), 0u);
  EXPECT_EQ(feed("}\n"), 0);
  ASSERT_EQ(cap_.count(), 1u);
  EXPECT_TRUE(test_log().contains("haven't json package"));
}

TEST_F(SubdevTcpReassemblyTest, RequestCarriesTheLinkAndTcpType) {
  ASSERT_EQ(feed(R"({"t":"hb"})"), 0);
  ASSERT_EQ(cap_.count(), 1u);
  auto it = cap_.items()[0];
  EXPECT_EQ(it.data_type, DATA_TYPE_NEED_PARSE);
  // 10 is the length of {"t":"hb"}.
  EXPECT_EQ(it.size, 10u);
  EXPECT_EQ(it.sock.type, SOCKET_CONNECT_TYPE_TCP);
  EXPECT_EQ(it.sock.fd, 42);
  EXPECT_EQ(ntohs(it.sock.ip_addr.sin_port), 40500);
  EXPECT_EQ(it.ctx_kind, REQUEST_CTX_NONE);
}

// Worked numbers: `{"d":"` is 6 characters, then 5119 - 8 = 5111 x's, then `"}` is 2, giving 5119
// in all. The part is 6 + 4090 = 4096 characters; adding 1024 makes 5120, one over the limit, so
// the buffer is emptied. Its last byte stays '\0'.
TEST_F(SubdevTcpReassemblyTest, TextLimitIs5119Characters) {
  // An object of exactly 5119 characters fits.
  std::string big = "{\"d\":\"" + std::string(KIVO_SOCKET_TEXT_MAX - 8, 'x') + "\"}";
  ASSERT_EQ(big.size(), KIVO_SOCKET_TEXT_MAX);
  EXPECT_EQ(feed(big), 0);
  ASSERT_EQ(cap_.count(), 1u);
  EXPECT_EQ(cap_.items()[0].data, big);

  // 5120 characters in total overflow: the buffer is cleared with the warning.
  std::string part = "{\"d\":\"" + std::string(4090, 'y');
  ASSERT_EQ(part.size(), 4096u);
  EXPECT_EQ(feed(part), -1);
  EXPECT_EQ(feed(std::string(1024, 'z')), -1);
  EXPECT_TRUE(test_log().contains(
      "buffer data length is 4096 ,input data is 1024,that sum is more than 5119,clear it."));
  EXPECT_EQ(buffered(), "");
  EXPECT_EQ(link_.data_buffer[KIVO_SUBDEV_TCP_BUF_SIZE - 1], '\0');

  // The link goes on with the next object.
  EXPECT_EQ(feed(R"({"ok":1})"), 0);
  EXPECT_EQ(cap_.items().back().data, R"({"ok":1})");
}

// When the enqueue is refused, the object stays in the buffer. The next segment delivers it first,
// then the new object, in that order.
TEST_F(SubdevTcpReassemblyTest, RefusedObjectStaysBufferedForTheNextSegment) {
  cap_.refuse(true);
  EXPECT_EQ(feed(R"({"a":1})"), -1);
  EXPECT_TRUE(test_log().contains("kivo_subdev_tcp_data_enqueue failed"));
  EXPECT_EQ(buffered(), R"({"a":1})");
  cap_.refuse(false);
  EXPECT_EQ(feed(R"({"b":2})"), 0);
  EXPECT_EQ(cap_.texts(), (std::vector<std::string>{R"({"a":1})", R"({"b":2})"}));
}

// A null link, null data and a zero length are refused with one message. 5120 bytes is over the
// 5119 limit. None of these reach the capture.
TEST_F(SubdevTcpReassemblyTest, EnqueueRefusesBadInput) {
  EXPECT_EQ(kivo_subdev_tcp_data_enqueue(nullptr, "{}", 2), -1);
  EXPECT_EQ(kivo_subdev_tcp_data_enqueue(&link_, nullptr, 2), -1);
  EXPECT_EQ(kivo_subdev_tcp_data_enqueue(&link_, "{}", 0), -1);
  EXPECT_TRUE(test_log().contains("link or data is NULL,or dlen <= 0"));
  std::string big(KIVO_SOCKET_TEXT_MAX + 1, 'x');
  EXPECT_EQ(kivo_subdev_tcp_data_enqueue(&link_, big.data(), static_cast<int>(big.size())), -1);
  EXPECT_TRUE(test_log().contains("input data is more than 5119 bytes"));
  EXPECT_EQ(cap_.count(), 0u);
  EXPECT_EQ(kivo_subdev_tcp_data_buffer_handle(&link_, nullptr, 3), -1);
}

}  // namespace
