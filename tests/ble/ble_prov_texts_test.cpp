// The provisioning service's texts: the phone's writes through assembly and
// sorting into requests (arrival order, chunk sets, the bounds) and the
// replies cut for notification.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ble/ble_prov_texts.h"
#include "runtime/kivo_raii.h"
#include "support/test_env.h"

namespace {

// Builds one chunk write as the phone sends it: the total count `pins`, this piece's 1-based
// `pin`, the set's `tag` and the piece under "CP". The piece goes in as given, so any quotes in it
// must already be escaped. For example, chunk(3, 2, "ab12cd", p2) gives
// {"t":"CP","pins":3,"pin":2,"tag":"ab12cd","CP":"\"pIn\":1,\"pack\":"}.
std::string chunk(int pins, int pin, const char* tag, const std::string& piece) {
  return "{\"t\":\"CP\",\"pins\":" + std::to_string(pins) + ",\"pin\":" + std::to_string(pin) + ",\"tag\":\"" + tag +
         "\",\"CP\":\"" + piece + "\"}";
}

// Two whole envelopes that differ in `i` and `pack`, so the order in which they come out can be
// told apart.
const std::string k_env1 = "{\"t\":\"pack\",\"i\":1,\"pIn\":1,\"pack\":\"QUJDREVG\"}";
const std::string k_env2 = "{\"t\":\"pack\",\"i\":0,\"pIn\":1,\"pack\":\"R0hJSktM\"}";

// Each case feeds its writes in turn to a fresh receiver and expects exactly `requests`, no more
// and no fewer.
struct RxCase {
  const char* name;
  std::vector<std::string> writes;
  std::vector<std::string> requests;  // in order
  const char* logged;                 // a line the case must log, or null
};

TEST(BleReceive, WritesBecomeRequestsInArrivalOrder) {
  // Cutting k_env1 at byte 40 leaves the first write without its closing brace, so only the second
  // write can complete it.
  const std::string j1 = k_env1.substr(0, 40), j2 = k_env1.substr(40);
  // The envelope k_env1 cut into three chunk pieces (its quotes escaped).
  const std::string p1 = "{\\\"t\\\":\\\"pack\\\",\\\"i\\\":1,", p2 = "\\\"pIn\\\":1,\\\"pack\\\":",
                    p3 = "\\\"QUJDREVG\\\"}";
  // The 9-byte prefix plus BLE_RX_ASSEMBLY_MAX filler bytes makes the unclosed text longer than
  // the bound, whatever the bound is.
  const std::string big = "{\"pack\":\"" + std::string(BLE_RX_ASSEMBLY_MAX, 'x');
  // In the two-tag case only one k_env1 is expected, so the stray "aaaaaa" pin 2 must not complete
  // any set, and neither may the first bbbbbb pins 1 and 2. Only the final full series of three
  // joins.
  const RxCase cases[] = {
      {"no leading brace", {"abc"}, {}, "first byte isn't {"},
      {"a JSON split over two writes", {j1, j2}, {k_env1}, "data is incomplete,"},
      {"two writes, taken oldest first", {k_env1, k_env2}, {k_env1, k_env2}, nullptr},
      {"chunks joined by pin, any order", {chunk(3, 2, "ab12cd", p2), chunk(3, 3, "ab12cd", p3), chunk(3, 1, "ab12cd", p1)},
       {k_env1}, "receive initial"},
      {"a second tag discards the first set",
       {chunk(2, 1, "aaaaaa", p1), chunk(3, 1, "bbbbbb", p1), chunk(3, 2, "bbbbbb", p2), chunk(2, 2, "aaaaaa", p2),
        chunk(3, 1, "bbbbbb", p1), chunk(3, 2, "bbbbbb", p2), chunk(3, 3, "bbbbbb", p3)},
       {k_env1}, nullptr},
      {"an unfinished text gives way to a whole one", {"{\"t\":\"pack\",\"i\":1,", k_env2}, {k_env2}, "dropped for a new one"},
      {"neither envelope nor chunk", {"{\"t\":\"hello\"}"}, {}, "neither a request nor a chunk"},
      {"text no write can mend, then a good one", {"{abc}", k_env2}, {k_env2}, "j_data invalid!"},
      {"past the bound, then a good one", {big.substr(0, 3000), big.substr(3000), k_env2}, {k_env2}, "discarded"},
      {"joined pieces without an object", {chunk(2, 1, "cccccc", "abc"), chunk(2, 2, "cccccc", "def")}, {}, "no JSON package"},
  };
  // The log is cleared and a new receiver is made for each case, so log matches and leftover bytes
  // belong to that case alone.
  for (const RxCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_log().clear();
    ble_rx_t rx;
    std::vector<std::string> got;
    // feed appends every request it completes to `got`; one write may add none, one or several.
    for (const std::string& w : c.writes) rx.feed(reinterpret_cast<const uint8_t*>(w.data()), w.size(), &got);
    EXPECT_EQ(got, c.requests);
    if (c.logged) {
      EXPECT_TRUE(test_log().contains(c.logged)) << test_log().text();
    }
  }
}

TEST(BleReceive, PartialTextWaitsForTheNextWrite) {
  ble_rx_t rx;
  std::vector<std::string> got;
  const std::string part = k_env1.substr(0, 10);
  rx.feed(reinterpret_cast<const uint8_t*>(part.data()), part.size(), &got);
  EXPECT_TRUE(got.empty());
  // pending() counts the buffered bytes; all 10 bytes of the unfinished prefix are kept.
  EXPECT_EQ(rx.pending(), part.size());
}

// rc -1 goes with texts 0: the reply is refused and nothing is produced.
struct SendCase {
  const char* name;
  size_t len;
  bool quotes;  // JSON-like text whose quotes print escaped inside a piece
  int mtu;      // usable payload
  int rc;
  size_t texts;  // 1: whole; more: chunks
};

TEST(BleSend, RepliesAreSentWholeOrChunked) {
  const SendCase cases[] = {
      {"short, fits", 100, true, 100, 0, 1},
      {"130 bytes at usable MTU 100: three chunks", 130, false, 100, 0, 3},
      {"escaped quotes: pieces cut shorter to fit", 150, true, 100, 0, 4},
      {"short but over the usable payload: chunked", 100, false, 80, 0, 4},
      {"short, payload too small to chunk: whole (the stack refuses it)", 100, true, 20, 0, 1},
      {"long, payload too small to chunk", 130, false, 50, -1, 0},
      {"longer than the service sends", 20481, false, 244, -1, 0},
  };
  for (const SendCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The quotes cases start from an envelope header and pad with letters A..Z chosen by position.
    // Replacing the last two bytes with "} then closes the pack string and the object, so the text
    // is valid JSON of exactly `len` bytes.
    std::string text = c.quotes ? "{\"t\":\"pack\",\"i\":1,\"pIn\":1,\"uid\":0,\"pack\":\"" : "";
    while (text.size() < c.len) text += static_cast<char>('A' + text.size() % 26);
    if (c.quotes) text.replace(text.size() - 2, 2, "\"}");
    std::vector<std::string> out;
    // The 20481-byte case is refused while shorter ones pass, so a text must not exceed 20480
    // bytes.
    EXPECT_EQ(ble_send_prepare(text.data(), text.size(), c.mtu, 120, 20480, &out), c.rc);
    // ASSERT ends the case here, so out[0] below is never read from an empty vector.
    ASSERT_EQ(out.size(), c.texts);
    if (c.texts == 1) {
      EXPECT_EQ(out[0], text);
    }
    if (c.texts < 2) continue;
    // The app joins them by pin: every chunk names the count and its pin,
    // the pieces are at most 50 characters, and they join back to the text.
    ble_cp_assembler_t app;
    std::string joined;
    // Pins are 1-based (i + 1). Going backwards feeds pin 1 last, so every earlier add returns
    // BLE_CP_STORED and only the final one returns BLE_CP_JOINED.
    for (size_t i = out.size(); i-- > 0;) {  // taken last first: order is the app's business
      EXPECT_LE(out[i].size(), static_cast<size_t>(c.mtu));
      kivo_cjson_ptr j(cJSON_Parse(out[i].c_str()));
      ASSERT_TRUE(j);
      EXPECT_EQ(cJSON_GetObjectItem(j.get(), "pins")->valueint, static_cast<int>(c.texts));
      EXPECT_EQ(cJSON_GetObjectItem(j.get(), "pin")->valueint, static_cast<int>(i + 1));
      EXPECT_EQ(std::string(cJSON_GetObjectItem(j.get(), "tag")->valuestring).size(), 6u);
      EXPECT_EQ(app.add(j.get(), &joined), i == 0 ? BLE_CP_JOINED : BLE_CP_STORED);
    }
    // The joined text must equal the original, so any escaping added to the pieces is undone on
    // joining.
    EXPECT_EQ(joined, text);
  }
}

}  // namespace
