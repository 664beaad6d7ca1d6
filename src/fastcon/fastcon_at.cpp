// AT send and receive operations and the reader thread. See fastcon_at.h.
#include "fastcon/fastcon_at.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "fastcon/fastcon_cmd.h"
#include "fastcon/fastcon_db.h"
#include "fastcon/fastcon_models.h"
#include "fastcon/fastcon_poll.h"
#include "fastcon/fastcon_publish.h"
#include "fastcon/fastcon_queue.h"
#include "fastcon/fastcon_state.h"
#include "fastcon/link/fastcon_debug.h"
#include "model/identity/kivo_info.h"
#include "mqtt/local_mqtt_event.h"
#include "platform/kivo_paths.h"
#include "runtime/kivo_secret_log.h"
#include "runtime/kivo_stats.h"

namespace {

// Holds the serial descriptor given to fastcon_uart_fd_set; it stays -1 until one is set.
std::atomic<int> g_uart_fd{-1};
// Counts every call of fastcon_recv_data, matched or not; the sent counter counts only frames
// written whole.
std::atomic<uint64_t> g_recv_frames{0};
std::atomic<uint64_t> g_sent_frames{0};

// ---- send ----

void log_write_error(const char* atcmd) {
  // Maps an AT command key to the operation name in the write-error log; a key not listed here
  // logs nothing.
  static const struct {
    const char* key;
    const char* op;
  } kOps[] = {{AT_TYPE, "at_type_msg_send"},       {AT_SETINFO, "at_setinfo_msg_send"},
              {AT_PAIRSTART, "at_pairstart_msg_send"}, {AT_PAIRSAVE, "at_pairsave_msg_send"},
              {AT_PAIRSTOP, "at_pairstop_msg_send"},   {AT_CTRL, "at_ctrl_msg_send"},
              {AT_MONITOR, "at_monitor_msg_send"},     {AT_BYPASS, "at_bypass_msg_send"},
              {AT_IHG, "at_ihg_msg_send"}};
  for (const auto& o : kOps)
    if (strcmp(o.key, atcmd) == 0) FASTCON_LOG(FA_DBG_ERROR, "[%s]write data error\n\r", o.op);
}

// ---- receive ----

const char* db_path() { return kivo_path(KIVO_PATH_FASTCON_DB); }

// Handles a status from an address missing from the main table: it acts only when the delete table
// holds that address, and then resets the device by the kind its model names. Cube: 3 queued
// resets. Scene switch: 6 (two per pass). Other: 5 control resets.
void stray_device(int addr) {
  std::vector<host_delete_info_t> del;
  if (fastcon_delete_sql_table_select(kivo_path(KIVO_PATH_FASTCON_DELETE_DB), FA_DELETE_TABLE, "DELETEADDR", addr,
                                      &del) <= 0)
    return;
  // Nothing is sent while a new device is being added.
  if (fastcon_state().sapp_new_device_add.load() != 0) return;
  const uint16_t a = static_cast<uint16_t>(addr);
  const fastcon_reset_t reset = fastcon_model(del[0].mid).reset;
  if (reset == FA_RESET_CUBE) {
    FASTCON_LOG(FA_DBG_LOG, "[FASTCON]device is unknown cube equipment\n\r");
    for (int i = 0; i < 3; ++i) (void)at_cube_reset_msg_queue(12345, 15, a);
  } else if (reset == FA_RESET_SCENE_SWITCH) {
    FASTCON_LOG(FA_DBG_LOG, "[FASTCON]device is unknown scene switch equipment\n\r");
    for (int i = 0; i < 3; ++i) {
      (void)at_scene_switch_reset_msg_queue(12345, 15, a);
      (void)at_scene_switch_reset_msg_queue(12345, 15, a);
    }
  } else {
    FASTCON_LOG(FA_DBG_LOG, "[FASTCON]device is unknown equipment\n\r");
    for (int i = 0; i < 5; ++i) (void)at_ctrl_reset_msg_add_queue(a);
  }
}

// A scene reply from `addr`: ends the matching head of the scene-bind ring,
// else of the scene ring, and publishes its result.
void scene_reply(const host_fastcon_devcie_info_t& rec, int addr) {
  // The scene-bind ring is tried before the scene ring; the first matching head is ended and
  // published, and the search stops.
  for (fastcon_ring_id_t ring : {FA_RING_SCENE_BIND, FA_RING_SCENE}) {
    fastcon_msg_t m{};
    bool matched = false;
    fastcon_ring(ring).with_head([&](fastcon_msg_t& head) {
      // Only a head for this address that has not been answered yet matches. Setting
      // scene_set_flag makes later replies to the same head skip it, and zeroing repeat_times
      // stops its repeats.
      if (head.addr != addr || head.scene_set_flag != 0) return;  // answered once only
      head.repeat_times = 0;
      head.scene_set_flag = 1;
      m = head;
      matched = true;
    });
    if (!matched) continue;
    if (fastcon_model_has(rec.mid, FA_MODEL_BIND_REPLY)) {
      if (m.scene_bind == 1) fastcon_scene_bind_status_event_send(rec, m.scene_reqId, 200);
      else fastcon_scene_unbind_status_event_send(rec, m.scene_reqId, 200);
    } else {
      fastcon_scene_set_status_event_send(rec, m.scene_reqId, 200);
    }
    fastcon_queue_notify();
    return;
  }
}

// Writes to the database only when the record was offline, then raises device_online_change for
// fastcon_online_change_check_send.
void mark_online(const host_fastcon_devcie_info_t& rec) {
  if (rec.online != 0) return;
  (void)fastcon_db_set_online(rec.addr, 1);
  fastcon_state().device_online_change.store(1);
}

void at_mdata_msg_recv(const uint8_t* f, uint16_t len) {
  // Frames outside 16..39 bytes are dropped before any byte past f[15] is read.
  if (len < 16 || len > 39) {
    FASTCON_LOG(FA_DBG_ERROR, "[%s]status frame of %d bytes ignored\n\r", __func__, len);
    return;
  }
  // With f[9] 0xC1 the address gains 256: for example, f[13] 5 gives 261. Such addresses use a
  // fixed status length of 17 and are never treated as stray.
  const bool high = f[9] == 0xC1;
  const int addr = f[13] + (high ? 256 : 0);
  std::vector<host_fastcon_devcie_info_t> recs;
  if (fastcon_info_sql_table_select(db_path(), FA_TABLE, "ADDR", addr, &recs) <= 0) {
    if (!high) stray_device(addr);
    return;
  }
  host_fastcon_devcie_info_t& rec = recs[0];
  const int norm = high ? 17 : fastcon_model(rec.mid).status_len;
  // A status is published only when the frame holds every byte its model copies.
  const bool full = norm > 0 && len >= 15 + (norm - 10);
  // The status is rebuilt as "AT+MDATA", then the address cast to one byte (261 keeps only its low
  // byte, 5), a zero, then the copied bytes.
  uint8_t frame[32] = {'A', 'T', '+', 'M', 'D', 'A', 'T', 'A'};
  frame[8] = static_cast<uint8_t>(addr);
  frame[9] = 0;
  if (full) memcpy(frame + 10, f + 15, static_cast<size_t>(norm - 10));
  else if (norm > 0) FASTCON_LOG(FA_DBG_ERROR, "[%s]status frame of %d bytes too short for model %s\n\r", __func__, len, rec.mid);
  // Stays -1 for a 16-byte frame, which has no f[16].
  const int b16 = len > 16 ? f[16] : -1;
  if (high) {
    if (full) (void)fastcon_host_status_event_send(rec, frame, norm, 0);
  } else {
    const bool cube = fastcon_model_has(rec.mid, FA_MODEL_CUBE);
    // For a motion sensor, byte 16 set to 0 stores ROWID 30 and set to 1 stores -1; other values
    // leave the row alone.
    if (fastcon_model_has(rec.mid, FA_MODEL_MOTION_SENSOR) && (b16 == 0 || b16 == 1)) {
      rec.rowid = b16 == 0 ? 30 : -1;
      (void)fastcon_info_sql_table_update(db_path(), FA_TABLE, addr, "ROWID", rec.rowid);
    }
    const uint8_t type = f[15];
    // Low nibble 3 from a cube gives a bind status 300 with an empty request id. Low nibble 2, or
    // 0x30 with byte 16 at 0x22, answers a pending scene. Otherwise a full frame is published,
    // except for a cube whose status length is 15 or less.
    if ((type & 0x0F) == 3 && cube) {
      fastcon_scene_bind_status_event_send(rec, "", 300);
    } else if ((type & 0x0F) == 2 || (type == 0x30 && b16 == 0x22)) {
      scene_reply(rec, addr);
    } else if (full && !(cube && norm <= 15)) {
      (void)fastcon_host_status_event_send(rec, frame, norm, 0);
    } else {
      return;  // nothing usable in the frame: the device is not counted as answering
    }
  }
  mark_online(rec);
  fastcon_poll_answered(static_cast<uint16_t>(addr));
  fastcon_online_change_check_send();
}

// Publishes {"t":"on"} or {"t":"off"} to both the CAN and the 485 factory topics.
void factory_onoff(const char* t) {
  const std::string body = std::string("{\"t\":\"") + t + "\"}";
  for (const char* topic : {"Factory/cmd/can", "Factory/cmd/485"})
    (void)mqtt_event_publish(topic, body.c_str(), body.size(), 0);
}

// Builds the scene id big-endian from f[9..11]: bytes 00 09 01 give 0x000901.
void at_scene_msg_recv(const uint8_t* f, uint16_t len) {
  if (len < 12) return;
  const uint8_t kind = f[8];
  const uint32_t id = (static_cast<uint32_t>(f[9]) << 16) | (static_cast<uint32_t>(f[10]) << 8) | f[11];
  // Kind 2 with ids 0x000901 and 0x000902 is dropped before any hook runs.
  if (kind == 2 && f[9] == 0 && f[10] == 9 && (f[11] == 1 || f[11] == 2)) return;
  const fastcon_hooks_t hooks = fastcon_hooks();
  if (kind == 2) {
    if (hooks.default_scene) hooks.default_scene(id);
    // The linkpad2 id is stored, the timer started and the id sent only when the id changes, so a
    // repeated scene is not resent.
    if (static_cast<int>(id) != fastcon_state().scene_linkpad2_status.load()) {
      fastcon_state().scene_linkpad2_status.store(static_cast<int>(id));
      fastcon_timer_start(FT_SCENE_STATUS_FLAG, 1);
      fastcon_linkpad2_sceneid_send(id);
    }
  }
  // When f[10] is not 1: ids this host sent itself are ignored. A kind-2 id with f[10] 0 and f[11]
  // at most 13 becomes the default scene id; any other kind-2 id goes to the linkpad.
  if (f[10] != 1) {
    if (fastcon_sent_scene_has(id)) return;
    if (kind == 2 && f[10] == 0 && f[11] <= 13) fastcon_state().default_scene_id.store(id);
    else if (kind == 2) fastcon_linkpad_sceneid_send(id);
    return;
  }
  if (kind != 2) return;
  // Factory scenes: 1 and 2 queue a test control and call the hook with that number. 3 and 4 call
  // the hook with 1 or 2 and switch the field buses on or off.
  if (f[11] == 1 || f[11] == 2) {
    (void)at_scene_test_ctrl_msg_add_queue(f[11]);
    if (hooks.factory_scene) hooks.factory_scene(2, f[11]);
  } else if (f[11] == 3) {
    if (hooks.factory_scene) hooks.factory_scene(2, 1);
    factory_onoff("on");
  } else if (f[11] == 4) {
    if (hooks.factory_scene) hooks.factory_scene(2, 2);
    factory_onoff("off");
  }
}

// Formats f[10..15] as 12 lowercase hex digits. Each snprintf writes two digits plus a NUL, and
// the last NUL lands at mac[12].
void at_rspc_recv(const uint8_t* f, uint16_t len) {
  if (len < 16) {
    FASTCON_LOG(FA_DBG_ERROR, "[%s]module MAC frame of %d bytes ignored\n\r", __func__, len);
    return;
  }
  char mac[13];
  for (int i = 0; i < 6; ++i) snprintf(mac + 2 * i, 3, "%02x", f[10 + i]);
  fastcon_state().set_fa_mac(mac);
}

// Ends the AT_BYPASS head of the scene-bind, retry and general rings in that order, stopping at
// the first call that returns true.
void at_ackihg_msg_recv() {
  for (fastcon_ring_id_t ring : {FA_RING_SCENE_BIND, FA_RING_RETRY, FA_RING_GENERAL})
    if (fastcon_queue_end_head(ring, AT_BYPASS)) break;
}

// min_len below zero accepts any length; otherwise the length must fall within min_len..max_len or
// equal alt_len. For example, AT+PAIRSUCC accepts 11 or 19.
struct recv_row_t {
  const char* key;
  int min_len;  // -1: any length
  int max_len;
  int alt_len;  // a second accepted length, or 0
  void (*act)(const uint8_t* f, uint16_t len);
};

// Rows are searched in order; the first key found in the frame wins.
const recv_row_t kRecv[] = {
    {"AT+ACKTYPE", 10, 10, 0,
     [](const uint8_t*, uint16_t) {
       (void)fastcon_queue_ack(AT_TYPE);
       (void)at_monitor_msg_add_queue();
     }},
    {"AT+ACKSET", 9, 9, 0, [](const uint8_t*, uint16_t) { (void)fastcon_queue_ack(AT_SETINFO); }},
    {"AT+ACKSTART", 11, 11, 0, [](const uint8_t*, uint16_t) { (void)fastcon_queue_ack(AT_PAIRSTART); }},
    {"AT+PAIRSUCC", 11, 11, 19,
     [](const uint8_t*, uint16_t) {
       fastcon_pair_send(1);
       (void)at_pairsave_msg_add_queue();
     }},
    {"AT+ACKSAVE", 10, 10, 0,
     [](const uint8_t*, uint16_t) {
       (void)fastcon_queue_ack(AT_PAIRSAVE);
       (void)at_pairstop_msg_add_queue();
       (void)at_monitor_msg_add_queue();
     }},
    {"AT+ACKSTOP", 11, 11, 0, [](const uint8_t*, uint16_t) { (void)fastcon_queue_ack(AT_PAIRSTOP); }},
    {"AT+ACKCTRL", 10, 10, 0,
     [](const uint8_t*, uint16_t) { (void)fastcon_queue_end_head(FA_RING_GENERAL, AT_CTRL); }},
    {"AT+ACKMON", 9, 9, 0, [](const uint8_t*, uint16_t) { (void)fastcon_queue_ack(AT_MONITOR); }},
    {"AT+ACKBYP", 9, 9, 0, [](const uint8_t*, uint16_t) { (void)fastcon_queue_ack(AT_BYPASS); }},
    {"AT+ACKIHG", -1, 0, 0, [](const uint8_t*, uint16_t) { at_ackihg_msg_recv(); }},
    {"AT+MDATA", -1, 0, 0, at_mdata_msg_recv},
    {"AT+RSPC", -1, 0, 0, at_rspc_recv},
    {"AT+SCENE", 12, FASTCON_FRAME_MAX, 0, at_scene_msg_recv},
};

// Searches the whole raw frame, so a key can sit at any offset and bytes before it are allowed.
bool contains(const uint8_t* f, uint16_t len, const char* key) {
  const size_t k = strlen(key);
  return len >= k && memmem(f, len, key, k) != nullptr;
}

}  // namespace

int fastcon_uart_fd() { return g_uart_fd.load(); }
void fastcon_uart_fd_set(int fd) { g_uart_fd.store(fd); }

std::string fastcon_get_fastcon_mac() { return fastcon_state().fa_mac(); }

// Only AT_SETINFO derives the 4-byte key from the Gnet key; every other command is built with a
// zero key.
int fastcon_at_send(int fd, const fastcon_msg_t& m) {
  uint8_t key[4] = {0, 0, 0, 0};
  if (strcmp(m.atcmd, AT_SETINFO) == 0) {
    const std::string gnet = product_get_Gnetkey();
    FASTCON_LOG(FA_DBG_LOG, "[FASTCON][fa_key]%s\n\r", kivo_mask_secret(gnet).c_str());
    (void)fastcon_key_from_gnet(gnet, key);
  }
  uint8_t frame[FASTCON_TX_FRAME_MAX];
  const int n = at_frame_build(m, key, frame);
  if (n < 0) return -1;
  const bool keyed = strcmp(m.atcmd, AT_SETINFO) == 0;  // the frame carries the network key after its length byte
  // Passes the key's offset and length to the dump only for AT_SETINFO; other frames pass zeros.
  fastcon_hex_dump("[FASTCON]DATA:", frame, static_cast<size_t>(n), keyed ? strlen(AT_SETINFO) + 1 : 0, keyed ? 4 : 0);
  // A descriptor of 0 or below, or a short write, counts as failure: the error is logged and
  // nothing is counted as sent.
  if (fd <= 0 || write(fd, frame, static_cast<size_t>(n)) != n) {
    log_write_error(m.atcmd);
    return -1;
  }
  ++g_sent_frames;
  // A written AT_IHG whose first data byte is 0xFF sets scene_lock_three and announces it.
  if (strcmp(m.atcmd, AT_IHG) == 0 && m.atlen >= 1 && m.atdata[0] == 0xFF) {
    fastcon_state().scene_lock_three.store(1);
    fastcon_scene_lock3_send(1);
  }
  return 0;
}

uint64_t fastcon_recv_frames() { return g_recv_frames.load(); }
uint64_t fastcon_sent_frames() { return g_sent_frames.load(); }

// The first row whose key is in the frame decides. If the length check fails, the frame is dropped
// after the log, and later rows are not tried.
void fastcon_recv_data(const uint8_t* frame, uint16_t len) {
  struct count_t {
    ~count_t() { ++g_recv_frames; }  // counted once the frame has had its effect
  } counted;
  for (const recv_row_t& row : kRecv) {
    if (!contains(frame, len, row.key)) continue;
    FASTCON_LOG(FA_DBG_LOG, "[FASTCON][fastcon_recv_data]%s :\n\r", row.key);
    const bool ok = row.min_len < 0 || (len >= row.min_len && len <= row.max_len) ||
                    (row.alt_len != 0 && len == row.alt_len);
    if (ok) row.act(frame, len);
    return;
  }
  FASTCON_LOG(FA_DBG_LOG, "[FASTCON][fastcon_recv_data]other cmd:\n\r");
  fastcon_hex_dump("[FASTCON]data: ", frame, len);
}

// ---- reader thread ----

namespace {

// The lock serializes start and stop. g_stop_fd is the eventfd that wakes the reader to end, and
// it is -1 while no reader runs.
std::mutex g_reader_lock;
std::thread g_reader;
int g_stop_fd = -1;

// Waits for bytes; a frame still pending after the line has been quiet this
// long is complete. With nothing pending the wait has no bound: bytes or the
// stop wake it.
constexpr int kQuietMs = 30;
// poll's -1 means no time-out.
constexpr int kIdleMs = -1;

// Frames dropped as too long and bytes dropped as noise on the serial link
// since the start (health snapshot).
kivo_stat g_radio_frames_dropped("radio.frames_dropped");
kivo_stat g_radio_noise_bytes("radio.noise_bytes_dropped");

// Adds what the splitter dropped since `frames`/`bytes` to the counters.
void count_drops(const fastcon_splitter_t& s, size_t* frames, size_t* bytes) {
  // Adds only the growth since the last call, then records the splitter's totals for the next
  // delta.
  g_radio_frames_dropped.add(s.dropped_frames() - *frames);
  g_radio_noise_bytes.add(s.dropped_bytes() - *bytes);
  *frames = s.dropped_frames();
  *bytes = s.dropped_bytes();
}

// Polls the UART and the stop descriptor. While bytes are pending, 30 ms of silence ends the frame
// through flush; otherwise the wait has no bound.
void reader_loop(int fd, int stop_fd) noexcept {
  fastcon_splitter_t splitter(fastcon_recv_data);
  size_t frames_seen = 0, bytes_seen = 0;
  uint8_t buf[1024];
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int rc = poll(p, 2, splitter.pending() ? kQuietMs : kIdleMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      FASTCON_LOG(FA_DBG_ERROR, "[%s]select ttyO2 fd is error!\n\r", "fastcon_recv_cb");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // The stop is checked before any read, so a stop ends the loop even when bytes are waiting.
    if (p[1].revents != 0) return;
    if (rc == 0) {
      splitter.flush();
      count_drops(splitter, &frames_seen, &bytes_seen);
      continue;
    }
    // Wakes that report neither data, hang-up nor error return to the poll without reading.
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    // Let a burst of bytes arrive before reading it.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      splitter.feed(buf, static_cast<size_t>(n));
      count_drops(splitter, &frames_seen, &bytes_seen);
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      // The other end is gone (a closed pty): wait as the board does on a lost port.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

}  // namespace

// Fails when a reader already runs or fd is negative. The eventfd is made first, so a failed
// eventfd leaves no thread.
int fastcon_reader_start(int fd) {
  std::lock_guard<std::mutex> g(g_reader_lock);
  if (g_reader.joinable() || fd < 0) return -1;
  g_stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (g_stop_fd < 0) return -1;
  g_reader = std::thread(reader_loop, fd, g_stop_fd);
  pthread_setname_np(g_reader.native_handle(), "fastcon_recv_cb");
  return 0;
}

// Writes 1 to the eventfd to wake the reader's poll, joins it, then closes the eventfd, so start
// can be called again afterwards.
void fastcon_reader_stop() {
  std::lock_guard<std::mutex> g(g_reader_lock);
  if (!g_reader.joinable()) return;
  const uint64_t one = 1;
  (void)!write(g_stop_fd, &one, sizeof one);
  g_reader.join();
  close(g_stop_fd);
  g_stop_fd = -1;
}
