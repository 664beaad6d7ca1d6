// The event-loop callback of the daemon: numbered internal events
// (runtime/kivo_events.h) handled one at a time on the event-loop thread
// through one table of {event, context kind, handler}. The handlers only
// enqueue requests or publish.
#pragma once

#include "runtime/kivo_events.h"

int kivo_event_loop_cb(kivo_event_loop_t event, void* ctx);

// Test support: the syncDone burst counter and the CAN/485 sync flags.
int kivo_event_syncDone_repeat();
bool kivo_event_can_sync_flag();
bool kivo_event_485_sync_flag();
void kivo_event_cb_reset_for_test();
