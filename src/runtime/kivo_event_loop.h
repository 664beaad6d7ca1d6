// The event loop: numbered internal events handed to one thread.
//
// Producers post (event number, context pointer) pairs on the event queue
// (key path kivo_path(KIVO_PATH_QUEUE_KEY), project id 11). The thread
// "kivo_event_loop_task" takes them strictly in posting order, one at a time,
// and passes each to the single callback installed by kivo_event_loop_init();
// after each event it pauses 50 ms of clock time, so at most about 20 events
// a second are handled. With nothing queued it waits for the next post.
//
// Ownership: the context pointer travels with the event; the callback owns
// whatever it points to (unless the poster documents otherwise). The callback
// runs on the event-loop thread.
//
// One delayed event may be pending at a time: kivo_event_loop_delay_send()
// arms the one-shot timer "event_loop_delay" and a second delayed post before
// it fired fails.
#pragma once

#include <cstdint>

// Event numbers (4097-4124 are defined by the request pipeline).
typedef int32_t kivo_event_loop_t;

// Handler of every event; a non-zero result is logged as a failed event.
typedef int (*kivo_event_loop_cb_t)(kivo_event_loop_t event, void* ctx);

// What travels in the first 16 bytes of a queue message.
struct kivo_event_loop_data_t {
  kivo_event_loop_t event;
  void* ctx;
};

// Pause after each event.
constexpr int64_t KIVO_EVENT_LOOP_PACE_MS = 50;

// Creates the event queue, installs `cb` and starts the loop thread.
// 0; -2 for a null cb; -1 when already initialised or the queue or thread
// cannot be made.
int kivo_event_loop_init(kivo_event_loop_cb_t cb);
// Posts without waiting. 0, or -1 (not initialised, queue full).
int kivo_event_loop_send(kivo_event_loop_t event, void* ctx);
// Posts after `delay_ms` milliseconds (0: at once; under 100 ms other than 0
// is refused like any timer period under one tick). 0 or -1.
int kivo_event_loop_delay_send(kivo_event_loop_t event, void* ctx, unsigned int delay_ms);

// Test support: stops the loop thread (after the event in hand), hands every
// event still queued and the pending delayed one to the callback at once (so
// the contexts they carry are released; posts made meanwhile fail) and
// removes the event queue, so kivo_event_loop_init may be called again.
void kivo_event_loop_shutdown();
