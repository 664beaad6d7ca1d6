// Builders of the fastcon device commands: each fills one message (keyword,
// send count, payload) and adds it to its ring as many times as the command
// needs. Payloads come from the radio payload parser library or are laid out
// here; a library result outside 1..50 drops the command with an error line.
//
// Builders run on the fastcon event thread, the reader thread and the handle
// thread. Each returns 0, or -1 when nothing (or not every copy) was queued.
#pragma once

#include <cstdint>

// The payload library's builders, called through this table so that a test
// can put a library of its own in their place.
struct fastcon_parser_t {
  int (*variable_init)(const uint8_t* key, int flag);
  int (*device_control)(uint16_t addr, const uint8_t* cmd, uint8_t len, uint8_t* out, int out_len, int is_long);
  int (*backlight)(uint16_t addr, uint8_t brightness, uint8_t* out, int out_len);
  int (*group_control)(uint8_t room, uint16_t group, const uint8_t* cmd, uint8_t len, uint8_t* out, int out_len,
                       int flag);
  int (*color_mode)(uint16_t addr, uint8_t speed, const uint8_t* status, uint8_t count, uint8_t* out, int out_len);
  int (*modify_room)(uint16_t addr, uint8_t room, uint8_t* out, int out_len);
  int (*query_status)(const uint16_t* addrs, int n, int query, uint8_t* out, int out_len);
  int (*scene_bind_device)(uint32_t scene, uint16_t addr, const uint8_t* action, uint8_t len, uint8_t* out,
                           int out_len, int is_long);
  int (*scene_remove_device)(uint32_t scene, uint16_t addr, uint8_t* out, int out_len, int is_long);
  int (*scene_bind_panel)(uint32_t scene, uint16_t addr, uint8_t key, uint8_t* out, int out_len, int is_long);
  int (*scene_bind_super_panel)(uint32_t scene, uint16_t addr, uint8_t key, uint8_t* out, int out_len, int is_long);
  int (*scene_unbind_panel)(uint32_t scene, uint16_t addr, uint8_t key, uint8_t* out, int out_len, int is_long);
  int (*scene_control)(uint32_t scene, uint8_t* out, int out_len, int flag);
};
// The linked library's table.
const fastcon_parser_t& fastcon_parser_linked();
// Replaces the table (null restores the linked library). Tests only.
void fastcon_parser_set(const fastcon_parser_t* parser);

// Binds the parser library to the network key (first 8 characters of the
// host's Gnet key read as 4 hex bytes); called by the device-table rebuild.
void fastcon_parser_key_refresh();

int at_ctrl_msg_add_queue(uint16_t addr, const uint8_t* data, uint8_t len);
int at_three_parties_switch_group_ctrl_msg_add_queue(uint16_t addr, int pow);
int at_three_parties_curtain_group_ctrl_msg_add_queue(uint16_t addr, uint8_t percent, int flag);
int at_backlight_ctrl_msg_add_queue(uint16_t addr, uint8_t brightness);
int at_fastcon_all_ctrl_msg_add_queue(uint8_t room, const uint8_t* data, uint8_t len);
int at_ctrl_reset_msg_add_queue(uint16_t addr);
int at_led_color_ctrl_msg_add_queue(uint16_t addr, int colour, uint8_t speed);
int at_led_temp_ctrl_msg_add_queue(uint16_t addr, int colour, uint8_t speed);
int at_roomset_msg_add_queue(uint8_t room, uint8_t key, uint16_t addr);
int at_other_roomset_msg_add_queue(uint8_t room, uint16_t addr);
int at_bypass_msg_add_queue(uint16_t addr);
// Batch status query of `n` addresses (see the polling plan).
int at_bypass_list_msg_add_queue(const uint16_t* list, int n);
int at_scene_msg_add_queue(uint32_t scene, uint16_t addr, const uint8_t* data, uint8_t len, const char* reqId);
int at_retry_msg_add_queue(uint32_t scene, uint16_t addr, const uint8_t* data, uint8_t len);
int at_bigscene_msg_add_queue(uint32_t scene);
int at_scene_msg_delete_queue(uint32_t scene, uint16_t addr);
int at_retry_msg_delete_queue(uint32_t scene, uint16_t addr);
int at_scene_msg_bind_queue(uint32_t scene, uint8_t key, uint16_t addr, const char* reqId);
int at_blswitch_scene_msg_bind_queue(uint32_t scene, uint8_t key, uint16_t addr, const char* reqId);
int at_scene_msg_unbind_queue(uint32_t scene, uint8_t key, uint16_t addr, const char* reqId);
int at_cube_reset_msg_queue(uint32_t scene, uint8_t key, uint16_t addr);
int at_scene_switch_reset_msg_queue(uint32_t scene, uint8_t key, uint16_t addr);
int at_device_msg_bind_queue(uint8_t key, uint16_t addr, uint16_t devaddr, uint8_t kind);
int at_device_msg_unbind_queue(uint8_t key, uint16_t addr, uint16_t devaddr, uint8_t kind);
int at_scene_ctrl_msg_add_queue(uint32_t scene);
int at_scene_test_ctrl_msg_add_queue(uint32_t n);

// ---- scene ids the host broadcast itself in the last second ----------------
// (A panel report of such an id is the host's own broadcast coming back.)
void fastcon_sent_scene_add(uint32_t scene);
bool fastcon_sent_scene_has(uint32_t scene);
// One 100 ms tick: every entry loses a tick and is freed after 10.
void fastcon_sent_scene_tick();
// Whether any sent scene id is still held.
bool fastcon_sent_scene_any();
void fastcon_sent_scene_clear();
