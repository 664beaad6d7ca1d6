// Our radio payload parser library: the encoding described in dnableparser.h.
// Built as its own library so that the board's library can take its place.
#include "platform/dnableparser/dnableparser.h"

#include <atomic>
#include <cstring>
#include <initializer_list>

namespace {

std::atomic<uint8_t> g_key_tag{0};

// Collects a payload and refuses to grow past the caller's capacity.
class writer_t {
 public:
  // A null buffer or a non-positive capacity gives capacity 0, so nothing is stored and done()
  // reports -1.
  writer_t(uint8_t* out, int cap) : out_(out), cap_(out != nullptr && cap > 0 ? cap : 0) {}
  // Counts every byte, even past the capacity, but stores only those that fit, so done() can tell
  // an overflow from a fit. Only the low 8 bits of v are kept.
  void u8(uint32_t v) {
    if (n_ < cap_) out_[n_] = static_cast<uint8_t>(v);
    ++n_;
  }
  // High byte first: 0x1234 is written as 0x12 then 0x34, and u32 applies the same order to its
  // two halves.
  void u16(uint32_t v) {
    u8(v >> 8);
    u8(v);
  }
  void u32(uint32_t v) {
    u16(v >> 16);
    u16(v);
  }
  // A null source still counts n bytes and writes zeros in their place.
  void bytes(const uint8_t* p, int n) {
    for (int i = 0; i < n; ++i) u8(p != nullptr ? p[i] : 0);
  }
  // Returns the count when every byte fit, else -1. With cap 10, writing 11 bytes leaves n_ at 11
  // and returns -1, while the 10 bytes already stored stay in out.
  int done() const { return n_ <= cap_ && n_ > 0 ? n_ : -1; }

 private:
  uint8_t* out_;
  int cap_;
  int n_ = 0;
};

// Every payload starts with the opcode and the current key tag, so the returned writer already
// holds 2 bytes.
writer_t start(uint8_t* out, int out_len, dnable_op_t op) {
  writer_t w(out, out_len);
  w.u8(op);
  w.u8(g_key_tag.load());
  return w;
}

// The three panel opcodes share this builder and differ only in byte 0. Each payload is 10 bytes:
// the 2-byte header, 4 scene bytes, 2 address bytes, the key and the long flag.
int panel(dnable_op_t op, uint32_t scene, uint16_t addr, uint8_t key, uint8_t* out, int out_len, int is_long) {
  writer_t w = start(out, out_len, op);
  w.u32(scene);
  w.u16(addr);
  w.u8(key);
  w.u8(is_long ? 1 : 0);
  return w.done();
}

}  // namespace

extern "C" {

int fastcon_variable_init(const uint8_t* key, int flag) {
  (void)flag;
  if (key == nullptr) return -1;
  // The tag is the sum of key[0..3] kept modulo 256, e.g. 0x80+0x80+0x01+0x02 gives 0x03. key must
  // point to at least 4 readable bytes.
  g_key_tag.store(static_cast<uint8_t>(key[0] + key[1] + key[2] + key[3]));
  return 0;
}

int fastcon_device_control(uint16_t addr, const uint8_t* cmd, uint8_t len, uint8_t* out, int out_len, int is_long) {
  // The length is 6 + len: a 3-byte command gives 9 bytes, and with a 50-byte buffer any len above
  // 44 returns -1.
  writer_t w = start(out, out_len, DNABLE_OP_DEVICE_CONTROL);
  w.u16(addr);
  w.u8(is_long ? 1 : 0);
  w.u8(len);
  w.bytes(cmd, len);
  return w.done();
}

int fastcon_device_backlight_control_v2(uint16_t addr, uint8_t brightness, uint8_t* out, int out_len) {
  writer_t w = start(out, out_len, DNABLE_OP_BACKLIGHT);
  w.u16(addr);
  w.u8(brightness);
  return w.done();
}

int fastcon_group_control(uint8_t room, uint16_t group, const uint8_t* cmd, uint8_t len, uint8_t* out, int out_len,
                          int flag) {
  (void)flag;
  writer_t w = start(out, out_len, DNABLE_OP_GROUP_CONTROL);
  w.u8(room);
  w.u16(group);
  w.u8(len);
  w.bytes(cmd, len);
  return w.done();
}

int fastcon_device_color_mode(uint16_t addr, uint8_t speed, const uint8_t* status, uint8_t count, uint8_t* out,
                              int out_len) {
  writer_t w = start(out, out_len, DNABLE_OP_COLOR_MODE);
  w.u16(addr);
  w.u8(speed);
  w.u8(count);
  w.bytes(status, count);
  return w.done();
}

int fastcon_device_modify_roomId(uint16_t addr, uint8_t room, uint8_t* out, int out_len) {
  writer_t w = start(out, out_len, DNABLE_OP_MODIFY_ROOM);
  w.u16(addr);
  w.u8(room);
  return w.done();
}

int fastcon_query_all_device_status_v2(const uint16_t* addrs, int n, int query, uint8_t* out, int out_len) {
  // n must fit the one-byte count field. The length is 4 + 2n, e.g. n = 3 gives 10 bytes, so a
  // 50-byte buffer holds at most 23 addresses.
  if (addrs == nullptr || n < 1 || n > 255) return -1;
  writer_t w = start(out, out_len, DNABLE_OP_QUERY_STATUS);
  w.u8(static_cast<uint32_t>(query));
  w.u8(static_cast<uint32_t>(n));
  for (int i = 0; i < n; ++i) w.u16(addrs[i]);
  return w.done();
}

int fastcon_scene_bind_device(uint32_t scene, uint16_t addr, const uint8_t* action, uint8_t len, uint8_t* out,
                              int out_len, int is_long) {
  // The fixed part is 10 bytes, so a 50-byte buffer leaves room for at most 40 action bytes.
  writer_t w = start(out, out_len, DNABLE_OP_SCENE_BIND_DEVICE);
  w.u32(scene);
  w.u16(addr);
  w.u8(is_long ? 1 : 0);
  w.u8(len);
  w.bytes(action, len);
  return w.done();
}

int fastcon_scene_remove_device(uint32_t scene, uint16_t addr, uint8_t* out, int out_len, int is_long) {
  writer_t w = start(out, out_len, DNABLE_OP_SCENE_REMOVE_DEVICE);
  w.u32(scene);
  w.u16(addr);
  w.u8(is_long ? 1 : 0);
  return w.done();
}

int fastcon_scene_bind_panel(uint32_t scene, uint16_t addr, uint8_t key, uint8_t* out, int out_len, int is_long) {
  return panel(DNABLE_OP_SCENE_BIND_PANEL, scene, addr, key, out, out_len, is_long);
}

int fastcon_scene_bind_super_panel(uint32_t scene, uint16_t addr, uint8_t key, uint8_t* out, int out_len,
                                   int is_long) {
  return panel(DNABLE_OP_SCENE_BIND_SUPER_PANEL, scene, addr, key, out, out_len, is_long);
}

int fastcon_scene_unbind_panel(uint32_t scene, uint16_t addr, uint8_t key, uint8_t* out, int out_len, int is_long) {
  return panel(DNABLE_OP_SCENE_UNBIND_PANEL, scene, addr, key, out, out_len, is_long);
}

int fastcon_scene_control(uint32_t scene, uint8_t* out, int out_len, int flag) {
  (void)flag;
  // The payload is always 6 bytes: the header and the scene.
  writer_t w = start(out, out_len, DNABLE_OP_SCENE_CONTROL);
  w.u32(scene);
  return w.done();
}

}  // extern "C"
