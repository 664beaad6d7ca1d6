// The fastcon command rings, their soft timers and the ring scheduler.
//
// Everything the host sends to the radio module passes through four fixed-size
// rings (general, scene, scene-bind, retry) that one thread, the handle thread,
// drains one frame at a time at a paced rate, sending each message as many
// times as its `repeat_times` says; an acknowledgement or a scene reply from
// the module sets that count to 0 so the message is dropped at the next pass.
//
// Locking: each ring has its own mutex, held only for an index update or a
// copy of one message, never while a frame is written. The soft timers are
// atomic 16-bit words; they are ticked by the 100 ms timer and cleared by the
// check and handle threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "fastcon/link/fastcon_frame.h"

inline constexpr uint16_t FASTCON_RING_SIZE = 1024;

enum fastcon_ring_id_t : int {
  FA_RING_GENERAL = 0,  // "fa_queue"
  FA_RING_SCENE,        // "fa_scene_queue"
  FA_RING_SCENE_BIND,   // "fa_scene_bind_queue"
  FA_RING_RETRY,        // "fa_retry_queue"
  FA_RING_COUNT
};

class fastcon_ring_t {
 public:
  explicit fastcon_ring_t(const char* name) : name_(name) {}
  // Appends a copy; false (logged "[%s]fa_queue is full") when 1024 are held.
  bool push(const fastcon_msg_t& m, const char* op);
  // A copy of the head; false when empty.
  bool head(fastcon_msg_t* out) const;
  // Runs `fn` on the head under the ring lock; false when empty.
  bool with_head(const std::function<void(fastcon_msg_t&)>& fn);
  // When the head has no sends left: removes it, copies it to `done` (when
  // given) and returns true.
  bool pop_if_done(fastcon_msg_t* done);
  // Takes one send from the head and copies it out; false when empty.
  bool take_send(fastcon_msg_t* out);
  uint16_t count() const;
  // The most messages held at once, and the messages refused as the ring was
  // full, since the start (health snapshot).
  uint16_t peak() const;
  uint64_t drops() const;
  uint16_t send_index() const;
  bool empty() const { return count() == 0; }
  void clear();
  const char* name() const { return name_; }

 private:
  const char* name_;
  mutable std::mutex lock_;
  uint16_t save_count_ = 0;
  uint16_t save_index_ = 0;
  uint16_t send_index_ = 0;
  uint16_t peak_ = 0;
  uint64_t drops_ = 0;
  // The 1024 slots (about 200 kB) are allocated at the first push and
  // released by clear(): a board whose radio is idle or absent holds none.
  std::unique_ptr<fastcon_msg_t[]> msg_;
};

fastcon_ring_t& fastcon_ring(fastcon_ring_id_t id);

// ---- soft timers ----------------------------------------------------------
//
// A timer word: bits 0-14 the running count (bit 14 set while it runs), bit 15
// expired. Started by writing 0x4000 + n ticks; each tick of a running timer
// subtracts 1, and reaching exactly 0x4000 turns it into 0x8000 (expired). A
// consumer that sees the expired bit handles it and writes 0 (or restarts it).
enum fastcon_timer_id_t : int {
  // 100 ms timers
  FT_MSG_SEND = 0,
  FT_QUERY_WAIT,
  FT_SCENE_SEND,
  FT_SCENE_BIND_SEND,
  FT_RETRY_SEND,
  FT_100MS_COUNT,
  // 1 s timers
  FT_CYCLE_QUERY = FT_100MS_COUNT,
  FT_SUBLIST_REFRESH,
  FT_SUBLIST_SINGLE_REFRESH,
  FT_SAPP_NEW_DEVICE,
  FT_SCENE_QUERY,
  FT_OFFLINE_QUERY,
  FT_TIMING_QUERY,
  FT_CTRL_QUERY,
  FT_SCENE_STATUS_FLAG,
  FT_LONGTIME_SEND,
  FT_COUNT
};

inline constexpr uint16_t FT_RUN = 0x4000;
inline constexpr uint16_t FT_FOV = 0x8000;

void fastcon_timer_start(fastcon_timer_id_t id, uint16_t ticks);
void fastcon_timer_clear(fastcon_timer_id_t id);
// Forces the expired state (the pending-status step runs at once).
void fastcon_timer_expire(fastcon_timer_id_t id);
uint16_t fastcon_timer_word(fastcon_timer_id_t id);
bool fastcon_timer_expired(fastcon_timer_id_t id);
// One tick of the 100 ms timers, or of the 1 s timers. Returns true when a
// timer expired on this tick.
bool fastcon_timers_tick_100ms();
bool fastcon_timers_tick_1s();
// Whether a 100 ms timer is running (not yet expired).
bool fastcon_timers_100ms_running();
// Puts every timer in its start state: the two list refreshes at 5 s, the
// offline probe at 60 s, everything else stopped.
void fastcon_timers_reset();

// ---- builders without payload (general ring, one send each) ----------------
int at_type_msg_add_queue();
int at_setinfo_msg_add_queue();
int at_pairstart_msg_add_queue();
int at_pairsave_msg_add_queue();
int at_pairstop_msg_add_queue();
int at_monitor_msg_add_queue();

// Adds `copies` copies of `m` to ring `id`; 0, or -1 when the ring was full.
int fastcon_queue_add(fastcon_ring_id_t id, const fastcon_msg_t& m, int copies, const char* op);
// A zeroed message with its keyword and send count.
fastcon_msg_t fastcon_msg_make(const char* atcmd, uint8_t repeat);

// ---- acknowledgements (reader thread) --------------------------------------
// When the general ring's head has keyword `atcmd`: its sends end and the
// general pacing timer is cleared, so the next message goes at the next pass.
// True when it matched.
bool fastcon_queue_ack(const char* atcmd);
// When ring `id`'s head has `atcmd`: its sends end; timers untouched.
bool fastcon_queue_end_head(fastcon_ring_id_t id, const char* atcmd);

// ---- scheduler (handle thread) ----------------------------------------------
// Sends one frame: the writer of the AT link. Returns 0 or -1.
using fastcon_send_fn_t = std::function<int(const fastcon_msg_t&)>;
// One step of the ring scheduler: drops a used-up head (publishing the result
// of an unconfirmed scene message), then sends the next frame of the first
// ring that may send, as the pacing timers allow. Returns true when a frame
// was sent.
bool fastcon_msg_queue_check(const fastcon_send_fn_t& send);
// Called when a ring gets work or a timer expires: wakes the handle thread.
void fastcon_queue_notify();
// The count of notifications so far. The handle thread reads it before a pass
// and then waits until it changes or `ms` of clock time passed, so a
// notification during the pass is never lost.
uint64_t fastcon_queue_generation();
void fastcon_queue_wait(uint64_t seen, int64_t ms);
// Empties every ring (tests and the service stop).
void fastcon_queues_clear();
