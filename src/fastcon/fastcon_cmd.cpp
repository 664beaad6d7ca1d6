// Fastcon command builders and the table of scene ids the host broadcast. See
// fastcon_cmd.h.
#include "fastcon/fastcon_cmd.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "fastcon/fastcon_queue.h"
#include "fastcon/fastcon_service.h"
#include "fastcon/link/fastcon_debug.h"
#include "model/identity/kivo_info.h"
#include "platform/dnableparser/dnableparser.h"
#include "runtime/kivo_secret_log.h"

namespace {

// Payload capacity as an int. It is the out_len handed to every library builder and the upper
// bound that take_len accepts.
constexpr int kCap = static_cast<int>(FASTCON_ATDATA_LEN);
// Group argument of the whole-network group_control call in at_fastcon_all_ctrl_msg_add_queue.
constexpr uint16_t kGroupAll = 0xA82A;
// Query code passed to query_status by the single-address status query.
constexpr int kQueryAll = 79;
// Pause after a single status query before the next poll (3 s).
constexpr uint16_t kSingleQueryWait = 30;

// Addresses above 255 take the library's long form, so 255 gives 0 and 256 gives 1. The result is
// passed as the is_long argument.
int is_long(uint16_t addr) { return addr > 255 ? 1 : 0; }

const fastcon_parser_t kLinked = {
    fastcon_variable_init,         fastcon_device_control,       fastcon_device_backlight_control_v2,
    fastcon_group_control,         fastcon_device_color_mode,    fastcon_device_modify_roomId,
    fastcon_query_all_device_status_v2, fastcon_scene_bind_device, fastcon_scene_remove_device,
    fastcon_scene_bind_panel,      fastcon_scene_bind_super_panel, fastcon_scene_unbind_panel,
    fastcon_scene_control,
};
// Atomic because builders run on several threads while a test may swap the table. Each builder
// calls lib() once, so a single command never mixes two tables.
std::atomic<const fastcon_parser_t*> g_parser{&kLinked};
const fastcon_parser_t& lib() { return *g_parser.load(); }

// Takes the library's result as the payload length when it fits the payload.
bool take_len(fastcon_msg_t& m, int r, const char* op) {
  // A zero or negative result means the builder failed. A result above kCap would claim more bytes
  // than the buffer it was given. Both cases drop the command. For example, r = 12 sets atlen to
  // 12.
  if (r <= 0 || r > kCap) {
    FASTCON_LOG(FA_DBG_ERROR, "[%s]payload builder returned %d, command dropped\n\r", op, r);
    return false;
  }
  m.atlen = static_cast<uint8_t>(r);
  return true;
}

// Appends the hand-laid bytes after whatever length fastcon_msg_make set. The lists passed here
// are at most 9 bytes long.
fastcon_msg_t fixed(const char* atcmd, uint8_t repeat, uint16_t addr, std::initializer_list<uint8_t> bytes) {
  fastcon_msg_t m = fastcon_msg_make(atcmd, repeat);
  m.addr = addr;
  for (uint8_t b : bytes) m.atdata[m.atlen++] = b;
  return m;
}

// Colour gradients (bit 0 blue, 1 red, 2 green, 3 warm, 4 cold, 7 mode).
struct colour_list_t {
  // Count of used entries in b, from 2 to 5 in the tables below.
  uint8_t n;
  uint8_t b[5];
};
// Indexed by colour - 1 in colour_mode, so colours 1..16 select a row.
constexpr colour_list_t kColours[16] = {
    {2, {0x82, 0x02}},             {2, {0x84, 0x04}},             {2, {0x81, 0x01}},
    {3, {0x82, 0x84, 0x81}},       {3, {0x86, 0x85, 0x83}},       {2, {0x86, 0x06}},
    {2, {0x85, 0x05}},             {2, {0x83, 0x03}},             {4, {0x82, 0x86, 0x84, 0x85}},
    {4, {0x81, 0x83, 0x82, 0x87}}, {5, {0x82, 0x86, 0x84, 0x85, 0x81}}, {3, {0x87, 0x82, 0x87}},
    {3, {0x87, 0x84, 0x87}},       {3, {0x87, 0x81, 0x87}},       {2, {0x87, 0x07}},
    {5, {0x81, 0x85, 0x84, 0x86, 0x82}},
};
// Indexed the same way, so colours 1..8 select a row.
constexpr colour_list_t kTemps[8] = {
    {2, {0x88, 0x08}}, {2, {0x90, 0x10}}, {2, {0x98, 0x18}}, {3, {0x88, 0x98, 0x90}},
    {3, {0x90, 0x98, 0x88}}, {2, {0x88, 0x90}}, {2, {0x90, 0x88}}, {3, {0x88, 0x90, 0x88}},
};

// Looks up the 1-based colour. An out-of-range colour (0, negative or above size) sends an empty
// list with count 0 instead of failing. For example, colour 4 of kColours sends 3 entries. One
// copy always goes on the scene ring.
int colour_mode(const colour_list_t* table, int size, uint16_t addr, int colour, uint8_t speed, const char* op) {
  fastcon_msg_t m = fastcon_msg_make(AT_IHG, 1);
  m.addr = addr;
  const colour_list_t empty{0, {}};
  const colour_list_t& e = colour >= 1 && colour <= size ? table[colour - 1] : empty;
  if (!take_len(m, lib().color_mode(addr, speed, e.b, e.n, m.atdata, kCap), op)) return -1;
  return fastcon_queue_add(FA_RING_SCENE, m, 1, op);
}

using panel_fn_t = int (*fastcon_parser_t::*)(uint32_t, uint16_t, uint8_t, uint8_t*, int, int);

// Shared by every panel bind, unbind and reset builder. fn picks the table member, repeat is the
// message's send count and copies is how many times it is added to ring. bind is stored in
// scene_bind, and reqId is copied, truncated to the field.
int panel_cmd(panel_fn_t fn, fastcon_ring_id_t ring, uint8_t repeat, int copies, uint32_t scene, uint8_t key,
              uint16_t addr, const char* reqId, int bind, const char* op) {
  fastcon_msg_t m = fastcon_msg_make(AT_IHG, repeat);
  m.addr = addr;
  if (reqId != nullptr) snprintf(m.scene_reqId, sizeof m.scene_reqId, "%s", reqId);
  m.scene_bind = static_cast<uint8_t>(bind);
  // (lib().*fn) reads the function pointer from whichever table is current at this call.
  if (!take_len(m, (lib().*fn)(scene, addr, key, m.atdata, kCap, is_long(addr)), op)) return -1;
  return fastcon_queue_add(ring, m, copies, op);
}

// Stores one device's scene action. The first send uses the scene ring, 3 sends and a reqId; the
// retry uses the retry ring, 1 send and no reqId.
int scene_store(fastcon_ring_id_t ring, uint8_t repeat, uint32_t scene, uint16_t addr, const uint8_t* data,
                uint8_t len, const char* reqId, const char* op) {
  fastcon_msg_t m = fastcon_msg_make(AT_IHG, repeat);
  m.addr = addr;
  if (reqId != nullptr) snprintf(m.scene_reqId, sizeof m.scene_reqId, "%s", reqId);
  if (!take_len(m, lib().scene_bind_device(scene, addr, data, len, m.atdata, kCap, is_long(addr)), op)) return -1;
  return fastcon_queue_add(ring, m, 1, op);
}

// Removes a device from a scene with one copy and one send. The caller's ring separates first
// attempts from retries.
int scene_remove(fastcon_ring_id_t ring, uint32_t scene, uint16_t addr, const char* op) {
  fastcon_msg_t m = fastcon_msg_make(AT_IHG, 1);
  m.addr = addr;
  if (!take_len(m, lib().scene_remove_device(scene, addr, m.atdata, kCap, is_long(addr)), op)) return -1;
  return fastcon_queue_add(ring, m, 1, op);
}

// Guards g_sent, which the builders, the ticker and the readers reach from different threads.
std::mutex g_sent_lock;
struct check_scene_t {
  uint32_t sceneid;
  int time;
};
// Fixed table of 1024 slots. A slot whose sceneid is 0 counts as free, so scene id 0 is never
// reported as held. time counts the 100 ms ticks left.
check_scene_t g_sent[1024];

}  // namespace

const fastcon_parser_t& fastcon_parser_linked() { return kLinked; }

void fastcon_parser_set(const fastcon_parser_t* parser) { g_parser.store(parser != nullptr ? parser : &kLinked); }

void fastcon_parser_key_refresh() {
  // Only a masked form of the key reaches the log. The results of both calls below are discarded.
  const std::string gnet = product_get_Gnetkey();
  FASTCON_LOG(FA_DBG_LOG, "[FASTCON][fa_key]%s\n\r", kivo_mask_secret(gnet).c_str());
  uint8_t key[4];
  (void)fastcon_key_from_gnet(gnet, key);
  (void)lib().variable_init(key, 0);
}

// Device control is added twice to the general ring, with one send each.
int at_ctrl_msg_add_queue(uint16_t addr, const uint8_t* data, uint8_t len) {
  fastcon_msg_t m = fastcon_msg_make(AT_IHG, 1);
  m.addr = addr;
  if (!take_len(m, lib().device_control(addr, data, len, m.atdata, kCap, is_long(addr)), __func__)) return -1;
  return fastcon_queue_add(FA_RING_GENERAL, m, 2, __func__);
}

// Only the low byte of addr goes into the payload. A pow of 1 writes 0x0F; any other value writes
// 0x00.
int at_three_parties_switch_group_ctrl_msg_add_queue(uint16_t addr, int pow) {
  const uint8_t a = static_cast<uint8_t>(addr);
  return fastcon_queue_add(FA_RING_GENERAL, fixed(AT_CTRL, 1, addr, {0x04, 0x02, a, 0x0F, static_cast<uint8_t>(pow == 1 ? 0x0F : 0x00)}),
                           2, __func__);
}

// A flag of 1 writes 0xFF and anything else writes 0x00. percent goes into the payload unchanged.
int at_three_parties_curtain_group_ctrl_msg_add_queue(uint16_t addr, uint8_t percent, int flag) {
  const uint8_t a = static_cast<uint8_t>(addr);
  const uint8_t f = flag == 1 ? 0xFF : 0x00;
  return fastcon_queue_add(FA_RING_GENERAL,
                           fixed(AT_CTRL, 1, addr, {0x08, 0x02, a, 0x00, percent, 0x00, f, 0x00, 0x00}), 2, __func__);
}

int at_backlight_ctrl_msg_add_queue(uint16_t addr, uint8_t brightness) {
  fastcon_msg_t m = fastcon_msg_make(AT_IHG, 1);
  m.addr = addr;
  if (!take_len(m, lib().backlight(addr, brightness, m.atdata, kCap), __func__)) return -1;
  return fastcon_queue_add(FA_RING_GENERAL, m, 2, __func__);
}

// No device address is set; room and kGroupAll select the targets. One copy with 3 sends goes on
// the scene ring.
int at_fastcon_all_ctrl_msg_add_queue(uint8_t room, const uint8_t* data, uint8_t len) {
  fastcon_msg_t m = fastcon_msg_make(AT_IHG, 3);
  if (!take_len(m, lib().group_control(room, kGroupAll, data, len, m.atdata, kCap, 0), __func__)) return -1;
  return fastcon_queue_add(FA_RING_SCENE, m, 1, __func__);
}

// Queued twice on the retry ring, with the low byte of addr inside the payload.
int at_ctrl_reset_msg_add_queue(uint16_t addr) {
  return fastcon_queue_add(FA_RING_RETRY, fixed(AT_CTRL, 1, addr, {0x04, 0x02, static_cast<uint8_t>(addr), 0x90}), 2,
                           __func__);
}

int at_led_color_ctrl_msg_add_queue(uint16_t addr, int colour, uint8_t speed) {
  return colour_mode(kColours, 16, addr, colour, speed, __func__);
}

int at_led_temp_ctrl_msg_add_queue(uint16_t addr, int colour, uint8_t speed) {
  return colour_mode(kTemps, 8, addr, colour, speed, __func__);
}

// Carries key and room in the payload. One copy goes on the retry ring.
int at_roomset_msg_add_queue(uint8_t room, uint8_t key, uint16_t addr) {
  return fastcon_queue_add(FA_RING_RETRY,
                           fixed(AT_CTRL, 1, addr, {0x05, 0x02, static_cast<uint8_t>(addr), 0x80, key, room}), 1,
                           __func__);
}

int at_other_roomset_msg_add_queue(uint8_t room, uint16_t addr) {
  fastcon_msg_t m = fastcon_msg_make(AT_IHG, 1);
  m.addr = addr;
  if (!take_len(m, lib().modify_room(addr, room, m.atdata, kCap), __func__)) return -1;
  return fastcon_queue_add(FA_RING_RETRY, m, 1, __func__);
}

// Starts FT_QUERY_WAIT for 30 ticks even when queueing failed, then returns the queue result.
int at_bypass_msg_add_queue(uint16_t addr) {
  fastcon_msg_t m = fastcon_msg_make(AT_IHG, 1);
  m.addr = addr;
  if (!take_len(m, lib().query_status(&addr, 1, kQueryAll, m.atdata, kCap), __func__)) return -1;
  const int rc = fastcon_queue_add(FA_RING_GENERAL, m, 1, __func__);
  fastcon_timer_start(FT_QUERY_WAIT, kSingleQueryWait);
  return rc;
}

// Header bytes: atdata[2] holds a mask of min(n, 8) low bits and atdata[4] the lowest address's
// low byte. From atdata[5], bit k marks address lowest + k. For example, {10, 12, 19} sets bits 0,
// 2 and 9, giving atdata[5] = 0x05, atdata[6] = 0x02 and atlen 7.
int at_bypass_list_msg_add_queue(const uint16_t* list, int n) {
  if (list == nullptr || n <= 0) return -1;
  // A single address uses the single-address query and its fixed wait.
  if (n == 1) return at_bypass_msg_add_queue(list[0]);
  uint16_t lowest = list[0];
  for (int i = 1; i < n; ++i) lowest = list[i] < lowest ? list[i] : lowest;
  fastcon_msg_t m = fastcon_msg_make(AT_BYPASS, 1);
  // n = 3 gives 0x07; n of 8 or more gives 0xFF.
  const uint32_t mask = n >= 8 ? 0xFF : (1u << n) - 1;
  m.atdata[0] = 0x00;
  m.atdata[1] = 0x40;
  m.atdata[2] = static_cast<uint8_t>(mask);
  m.atdata[3] = 0x00;
  m.atdata[4] = static_cast<uint8_t>(lowest);
  int last = 0;
  for (int i = 0; i < n; ++i) {
    const int bit = list[i] - lowest;
    // The bitmap holds 45 bytes: an address further than 359 from the lowest
    // belongs to another batch.
    if (bit >= static_cast<int>(FASTCON_ATDATA_LEN - 5) * 8) {
      FASTCON_LOG(FA_DBG_ERROR, "[%s]address %d outside the batch window\n\r", __func__, list[i]);
      continue;
    }
    // Bits are OR-ed in, so two addresses that share a byte both stay set.
    m.atdata[5 + bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    last = bit / 8 > last ? bit / 8 : last;
  }
  // The length covers the five header bytes plus bitmap bytes 0..last.
  m.atlen = static_cast<uint8_t>(6 + last);
  const int rc = fastcon_queue_add(FA_RING_GENERAL, m, 1, __func__);
  // The wait grows with the mask. n = 3 gives 5 + 105 / 100 = 6 ticks; 8 or more addresses give 5
  // + 3825 / 100 = 43 ticks.
  fastcon_timer_start(FT_QUERY_WAIT, static_cast<uint16_t>(5 + (15 * mask) / 100));
  return rc;
}

int at_scene_msg_add_queue(uint32_t scene, uint16_t addr, const uint8_t* data, uint8_t len, const char* reqId) {
  return scene_store(FA_RING_SCENE, 3, scene, addr, data, len, reqId, __func__);
}

int at_retry_msg_add_queue(uint32_t scene, uint16_t addr, const uint8_t* data, uint8_t len) {
  return scene_store(FA_RING_RETRY, 1, scene, addr, data, len, nullptr, __func__);
}

int at_bigscene_msg_add_queue(uint32_t scene) {
  (void)scene;
  return fastcon_queue_add(FA_RING_RETRY, fixed(AT_IHG, 1, 0, {0xFF}), 1, __func__);
}

int at_scene_msg_delete_queue(uint32_t scene, uint16_t addr) { return scene_remove(FA_RING_SCENE, scene, addr, __func__); }

int at_retry_msg_delete_queue(uint32_t scene, uint16_t addr) { return scene_remove(FA_RING_RETRY, scene, addr, __func__); }

int at_scene_msg_bind_queue(uint32_t scene, uint8_t key, uint16_t addr, const char* reqId) {
  // Scene-to-panel bind: one copy with 3 sends on the bind ring, keeping reqId and scene_bind 1.
  return panel_cmd(&fastcon_parser_t::scene_bind_panel, FA_RING_SCENE_BIND, 3, 1, scene, key, addr, reqId, 1, __func__);
}

int at_blswitch_scene_msg_bind_queue(uint32_t scene, uint8_t key, uint16_t addr, const char* reqId) {
  return panel_cmd(&fastcon_parser_t::scene_bind_super_panel, FA_RING_SCENE_BIND, 3, 1, scene, key, addr, reqId, 1, __func__);
}

int at_scene_msg_unbind_queue(uint32_t scene, uint8_t key, uint16_t addr, const char* reqId) {
  return panel_cmd(&fastcon_parser_t::scene_unbind_panel, FA_RING_SCENE_BIND, 3, 1, scene, key, addr, reqId, 0, __func__);
}

// Reset variants reuse the panel bind payload with no reqId and scene_bind 0, added twice with one
// send each.
int at_cube_reset_msg_queue(uint32_t scene, uint8_t key, uint16_t addr) {
  return panel_cmd(&fastcon_parser_t::scene_bind_panel, FA_RING_GENERAL, 1, 2, scene, key, addr, nullptr, 0, __func__);
}

int at_scene_switch_reset_msg_queue(uint32_t scene, uint8_t key, uint16_t addr) {
  return panel_cmd(&fastcon_parser_t::scene_bind_panel, FA_RING_RETRY, 1, 2, scene, key, addr, nullptr, 0, __func__);
}

int at_device_msg_bind_queue(uint8_t key, uint16_t addr, uint16_t devaddr, uint8_t kind) {
  // Packs kind into the high nibble and key into the low nibble, so kind 2 and key 3 give 0x23.
  // Only devaddr's low byte travels, in the scene argument.
  const uint8_t k = static_cast<uint8_t>(((kind & 0x0F) << 4) | (key & 0x0F));
  return panel_cmd(&fastcon_parser_t::scene_bind_panel, FA_RING_GENERAL, 1, 1, static_cast<uint8_t>(devaddr), k, addr, nullptr,
                   1, __func__);
}

int at_device_msg_unbind_queue(uint8_t key, uint16_t addr, uint16_t devaddr, uint8_t kind) {
  const uint8_t k = static_cast<uint8_t>(((kind & 0x0F) << 4) | (key & 0x0F));
  return panel_cmd(&fastcon_parser_t::scene_unbind_panel, FA_RING_GENERAL, 1, 1, static_cast<uint8_t>(devaddr), k, addr, nullptr,
                   0, __func__);
}

int at_scene_ctrl_msg_add_queue(uint32_t scene) {
  fastcon_msg_t m = fastcon_msg_make(AT_IHG, 1);
  if (!take_len(m, lib().scene_control(scene, m.atdata, kCap, 0), __func__)) return -1;
  // Recorded before queueing, and kept even if queueing then fails, so the host's own broadcast is
  // recognised when it comes back.
  fastcon_sent_scene_add(scene);
  return fastcon_queue_add(FA_RING_GENERAL, m, 3, __func__);
}

// Sends the low 24 bits of n, most significant byte first, so 0x012345 gives 01 23 45.
int at_scene_test_ctrl_msg_add_queue(uint32_t n) {
  return fastcon_queue_add(FA_RING_GENERAL,
                           fixed(AT_CTRL, 1, 0,
                                 {0x04, 0x0B, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                                  static_cast<uint8_t>(n)}),
                           1, __func__);
}

// ---- sent scene ids ----

void fastcon_sent_scene_add(uint32_t scene) {
  // Takes the first slot that is free or already holds this id and restarts its 10-tick life. If
  // every slot holds another id, nothing is recorded.
  std::lock_guard<std::mutex> g(g_sent_lock);
  for (check_scene_t& s : g_sent) {
    if (s.sceneid == 0 || s.sceneid == scene) {
      s.sceneid = scene;
      s.time = 10;
      break;
    }
  }
  fastcon_time_wake();  // the entry ages in 100 ms ticks
}

bool fastcon_sent_scene_has(uint32_t scene) {
  std::lock_guard<std::mutex> g(g_sent_lock);
  // The sceneid != 0 test keeps a free slot from matching a query for id 0.
  for (const check_scene_t& s : g_sent)
    if (s.sceneid != 0 && s.sceneid == scene) return true;
  return false;
}

bool fastcon_sent_scene_any() {
  std::lock_guard<std::mutex> g(g_sent_lock);
  for (const check_scene_t& s : g_sent)
    if (s.sceneid != 0) return true;
  return false;
}

void fastcon_sent_scene_tick() {
  std::lock_guard<std::mutex> g(g_sent_lock);
  for (check_scene_t& s : g_sent) {
    if (s.sceneid == 0) continue;
    // An entry added now lives 10 ticks. time runs 10, 9, ..., 0, and the tenth call zeroes the
    // slot, which frees it.
    if (--s.time <= 0) s = check_scene_t{};
  }
}

void fastcon_sent_scene_clear() {
  std::lock_guard<std::mutex> g(g_sent_lock);
  // Zeroing every slot frees them all at once, whatever ticks they had left.
  for (check_scene_t& s : g_sent) s = check_scene_t{};
}
