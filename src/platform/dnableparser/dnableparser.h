// The radio payload parser library of the fastcon network: it builds the
// payloads of device, group and scene commands for the radio module.
//
// The board ships its own, closed, library; the build links it when the CMake
// option KIVO_FASTCON_PARSER_LIB names it, and our own implementation
// (dnableparser.cpp) otherwise. The host relies only on this interface: every
// builder writes at most `out_len` (50) bytes into `out` and returns their
// count (-1 when it cannot), and fastcon_variable_init() makes later payloads
// valid for the given 4-byte network key. `is_long` is 1 for device addresses
// above 255.
//
// Our encoding (decoded by the radio module simulator), all numbers big-endian:
//
//   byte 0  opcode (below)           byte 1  key tag: the sum of the 4 key bytes
//   then, per opcode:
//   0x01 device control      addr(2) long(1) n(1) cmd(n)
//   0x02 backlight           addr(2) brightness(1)
//   0x03 group control       room(1) group(2) n(1) cmd(n)
//   0x04 colour mode         addr(2) speed(1) n(1) status(n)
//   0x05 room change         addr(2) room(1)
//   0x06 status query        query(1) n(1) addr(2) x n
//   0x07 scene store         scene(4) addr(2) long(1) n(1) action(n)
//   0x08 scene removal       scene(4) addr(2) long(1)
//   0x09 panel key bind      scene(4) addr(2) key(1) long(1)
//   0x0A large panel bind    scene(4) addr(2) key(1) long(1)
//   0x0B panel key unbind    scene(4) addr(2) key(1) long(1)
//   0x0C scene run           scene(4)
#pragma once

#include <cstdint>

enum dnable_op_t : uint8_t {
  DNABLE_OP_DEVICE_CONTROL = 0x01,
  DNABLE_OP_BACKLIGHT = 0x02,
  DNABLE_OP_GROUP_CONTROL = 0x03,
  DNABLE_OP_COLOR_MODE = 0x04,
  DNABLE_OP_MODIFY_ROOM = 0x05,
  DNABLE_OP_QUERY_STATUS = 0x06,
  DNABLE_OP_SCENE_BIND_DEVICE = 0x07,
  DNABLE_OP_SCENE_REMOVE_DEVICE = 0x08,
  DNABLE_OP_SCENE_BIND_PANEL = 0x09,
  DNABLE_OP_SCENE_BIND_SUPER_PANEL = 0x0A,
  DNABLE_OP_SCENE_UNBIND_PANEL = 0x0B,
  DNABLE_OP_SCENE_CONTROL = 0x0C,
};

extern "C" {
int fastcon_variable_init(const uint8_t* key, int flag);
int fastcon_device_control(uint16_t addr, const uint8_t* cmd, uint8_t len, uint8_t* out, int out_len, int is_long);
int fastcon_device_backlight_control_v2(uint16_t addr, uint8_t brightness, uint8_t* out, int out_len);
int fastcon_group_control(uint8_t room, uint16_t group, const uint8_t* cmd, uint8_t len, uint8_t* out, int out_len,
                          int flag);
int fastcon_device_color_mode(uint16_t addr, uint8_t speed, const uint8_t* status, uint8_t count, uint8_t* out,
                              int out_len);
int fastcon_device_modify_roomId(uint16_t addr, uint8_t room, uint8_t* out, int out_len);
int fastcon_query_all_device_status_v2(const uint16_t* addrs, int n, int query, uint8_t* out, int out_len);
int fastcon_scene_bind_device(uint32_t scene, uint16_t addr, const uint8_t* action, uint8_t len, uint8_t* out,
                              int out_len, int is_long);
int fastcon_scene_remove_device(uint32_t scene, uint16_t addr, uint8_t* out, int out_len, int is_long);
int fastcon_scene_bind_panel(uint32_t scene, uint16_t addr, uint8_t key, uint8_t* out, int out_len, int is_long);
int fastcon_scene_bind_super_panel(uint32_t scene, uint16_t addr, uint8_t key, uint8_t* out, int out_len,
                                   int is_long);
int fastcon_scene_unbind_panel(uint32_t scene, uint16_t addr, uint8_t key, uint8_t* out, int out_len, int is_long);
int fastcon_scene_control(uint32_t scene, uint8_t* out, int out_len, int flag);
}
