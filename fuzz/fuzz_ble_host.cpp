// Fuzz target: the controller's byte stream into the host's own run loop
// (controller bring-up, events, flow control, the LE link, L2CAP and the
// ATT server behind it). A canned controller answers the bring-up (27-byte
// LE buffers, two of them) and reports a connection on handle 0x0040; then
// the input is the stream, fed in reads whose sizes its first byte sets.
// Everything the host writes must be one whole command or ACL packet within
// the controller's buffer size.
#include <cstdlib>
#include <vector>

#include "ble/ble_h4.h"
#include "ble/ble_host.h"
#include "fuzz_env.h"

namespace {

void event(std::vector<uint8_t>* s, uint8_t code, std::vector<uint8_t> params) {
  s->insert(s->end(), {BLE_H4_EVENT, code, static_cast<uint8_t>(params.size())});
  s->insert(s->end(), params.begin(), params.end());
}

void complete(std::vector<uint8_t>* s, uint16_t op, std::vector<uint8_t> ret) {
  std::vector<uint8_t> p = {1, static_cast<uint8_t>(op & 0xFF), static_cast<uint8_t>(op >> 8)};
  p.insert(p.end(), ret.begin(), ret.end());
  event(s, 0x0E, p);
}

std::vector<uint8_t> canned() {
  std::vector<uint8_t> s;
  complete(&s, 0x0C03, {0});
  complete(&s, 0x0C01, {0});
  complete(&s, 0x2001, {0});
  complete(&s, 0x1009, {0, 1, 2, 3, 4, 5, 6});
  complete(&s, 0x1001, {0, 9, 0, 0, 9, 0xF1, 0x05, 0, 0});
  complete(&s, 0x0C14, {0, 'k', 'v', 0});
  event(&s, 0x0F, {0x01, 1, 0x09, 0xFC});  // vendor command unknown
  complete(&s, 0x2002, {0, 27, 0, 2});
  event(&s, 0x3E, {0x01, 0x00, 0x40, 0x00, 0x01, 0x00, 1, 2, 3, 4, 5, 6, 0x18, 0, 0, 0, 0xF4, 0x01, 0x00});
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kivo_fuzz_env_init();
  if (size < 1 || size > 1 << 14) return 0;
  std::vector<uint8_t> stream = canned();
  stream.insert(stream.end(), data + 1, data + size);
  ble_host_callbacks_t cb;
  cb.read = [](uint16_t, std::vector<uint8_t>* v) { v->assign(40, 'h'); };
  cb.write = [](uint16_t, const uint8_t*, size_t len) -> uint8_t { return len > 300 ? 0x0D : 0; };
  ble_host_replay_for_test(cb, stream.data(), stream.size(), 1 + data[0] % 64, [](const uint8_t* p, size_t n) {
    if (n < 4) std::abort();
    if (p[0] == BLE_H4_COMMAND) {
      if (n != 4u + p[3]) std::abort();
    } else if (p[0] == BLE_H4_ACL) {
      const size_t len = static_cast<size_t>(p[3] | (p[4] << 8));
      if (n < 5 || n != 5 + len || len > 27 || len == 0) std::abort();
    } else {
      std::abort();
    }
  });
  return 0;
}
