// Binary command retry: commands to UDP (binary) devices, Wi-Fi devices and
// central controllers are queued per device and sent one at a time through
// the pipeline's "binCmd" builder, resent every 2 s until the device answers
// and given up after three sends.
//
// One handler thread ("bincmd_retry_handler") walks the queues and one 100 ms
// timer ("bincmd_retry_timer_reflesh") counts each queue's wait down. A
// command is sent at about 0, 2 and 4 s and reported timed out at about 6 s;
// an answer ("res", "statusCheckRes") ends it earlier. More than ten commands
// waiting for one device drop the one in hand without a report.
//
// Locking. One mutex guards every queue: inserting, marking, answering, the
// countdown and the walk. It is never held while the registry lock is taken
// or anything is sent: the walk copies out what it needs, releases it, looks
// the device up again under the registry lock and hands the send to the
// pipeline afterwards. Callers may hold the registry lock when they queue or
// answer (handlers do); the handler thread is the only one that deletes
// commands and queues.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "model/registry/kivo_devtypes.h"

// Answer state of one queued command.
enum bincmd_res_t : int32_t {
  FLAG_RES_IDLE = 0,     // not answered
  FLAG_RES_SUCCESS = 1,
  FLAG_RES_FAILURE = 2,
  FLAG_RES_TIMEOUT = 3,
  FLAG_RES_IGNORE = 4,   // dropped without sending
};

// Timings and limits.
inline constexpr int32_t BINCMD_RETRY_INTERVAL_MS = 2000;
inline constexpr int32_t BINCMD_COUNTDOWN_STEP_MS = 100;
inline constexpr int32_t BINCMD_RETRY_SENDS = 3;
inline constexpr int32_t BINCMD_QUEUE_LIMIT = 10;
inline constexpr int64_t BINCMD_WALK_PACE_MS = 10;

// The queues of every device (one process-wide instance).
struct kivo_bincmd_list_t;
kivo_bincmd_list_t* kivo_bincmd_retry_list();

// Start-up: empties the queues, creates the 100 ms countdown timer and starts
// the handler thread. 0, or -1 (timer or thread could not be made, or already
// running).
int bincmd_retry_thread();

// Queues `text` for `dev` ("subdev is null" / "bincmd is null": -1). 0 or -1.
int subdev_udp_bincmd_ctrl(const kivo_subdev_list_t* dev, const char* text);
// Marks every queued command of `dev` ignored ("subdev is null": -1). 0 or -1.
int subdev_udp_bincmd_clean(const kivo_subdev_list_t* dev);
// The device `mac` answered: its command in hand, when it has been sent and is
// still waiting, becomes FLAG_RES_SUCCESS (isSuccess non-zero) or
// FLAG_RES_FAILURE. An answer from a device without a queue or without a
// command in hand changes nothing. Always 0 (-2 for a null MAC).
int bincmd_res_handle(kivo_bincmd_list_t* list, const char* mac, int isSuccess);

// The fixed commands (queued with retries). 0 or -1.
// {"t":"reset","mac":…,"timestamp":<seconds>}: first drops what is waiting for
// the device, then queues the reset and announces it on "/binRequest/...".
int subdev_udp_reset_command_send(const kivo_subdev_list_t* dev);
// {"t":"scan","allRange":1}
int subdev_udp_scan_command_send(const kivo_subdev_list_t* dev);
// {"t":"statusCheck","timestamp":"<seconds>"}
int subdev_udp_statusCheck_send(const kivo_subdev_list_t* dev);

// What follows the answer or the time-out of a command. `dev` is the device
// (a copy is fine: it is only read, never kept), `text` the command last sent
// to it, `res` a bincmd_res_t. A scene command ("reqId") publishes its scene
// result; a reset answered with success removes the device from the registry
// and clears its retained device information (result 1); a status check that
// timed out queues a scan. 0 otherwise. Must be called without the registry
// lock held (it may remove the device).
int kivo_udp_respone_handle(const kivo_subdev_list_t* dev, const char* text, int res);

// Narrows a status pair to one channel of a multi-channel switch: the MAC's
// characters 13-14 name the channel ("00".."03" -> "Sw1".."Sw4"). `cols` and
// `dat` must be non-empty arrays of one size. On success *out_cols / *out_dat
// are new one-element arrays (owned by the caller) with that channel's name
// and its numeric value. 0 or -1.
int multi_switch_status_filter(const kivo_subdev_list_t* dev, const cJSON* cols, const cJSON* dat, cJSON** out_cols,
                               cJSON** out_dat);

// Copies `text` into the device's `binCmd` buffer: allocated at 4 x
// binParam_size bytes (1024 without raw status) when absent, replaced by one
// of length + 256 bytes when the text does not fit. The caller holds the
// registry lock and passes the registry's entry. 0, or -2 for null arguments.
int kivo_subdev_binCmd_store(kivo_subdev_list_t* dev, const char* text);

// ---- list primitives (the handler thread's steps; also used by tests) -------

// Empties the list (every queue and command).
void bincmd_retry_list_init(kivo_bincmd_list_t* list);
// Appends `text` to the queue of `mac`, creating the queue on first use. 0, -1
// for a MAC that does not fit, -2 for null arguments.
int bincmd_cmd_node_insert(kivo_bincmd_list_t* list, const char* mac, const char* text);
// Marks every command of the queue of `mac` FLAG_RES_IGNORE. 0, or -1 when
// the device has no queue.
int bincmd_cmd_node_clean_safe(kivo_bincmd_list_t* list, const char* mac);
// The 100 ms countdown: every queue waiting longer than 0 ms loses one step.
void bincmd_retry_countdown(kivo_bincmd_list_t* list);
// One walk of the handler thread over the queues that are due. Must be called
// without the registry lock held.
void bincmd_retry_walk(kivo_bincmd_list_t* list);

// ---- test support ------------------------------------------------------------

// What one device's queue holds.
struct kivo_bincmd_queue_info_t {
  bool exists = false;
  int count = 0;            // commands queued
  int32_t timer = 0;        // ms until the next send
  int32_t retry_count = 0;  // sends left for the command in hand
  std::string in_hand;      // text of the command in hand ("" when none)
  bincmd_res_t flag = FLAG_RES_IDLE;
};
kivo_bincmd_queue_info_t bincmd_retry_queue_info(const char* mac);
// Number of device queues.
int bincmd_retry_queue_count();
// Replaces the send of a due command (normally a "binCmd" request to the
// pipeline, over TCP or UDP by the device's socket). `sender` gets the MAC and
// returns 0 or -1; an empty function restores the default.
void bincmd_retry_set_sender_for_test(std::function<int(const std::string& mac)> sender);
// Waits (at most `timeout_ms` of real time) until the handler thread waits
// with nothing due. True when it does.
bool bincmd_retry_wait_idle_for_test(int timeout_ms);
// Whether the 100 ms countdown timer runs (it does only while a queue counts
// down its resend interval).
bool bincmd_retry_countdown_running();
// Stops the handler thread and deletes the timer; the queues are emptied.
void bincmd_retry_stop_for_test();
