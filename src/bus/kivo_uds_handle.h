// Bus event handlers used by the event loop: status and online checks after
// linking, and the pairing time-out.
#pragma once

// Starts the status check of `type` devices after `ms`. 0 or -1.
int sub_dev_status_sync_delay(unsigned int ms, int type);
// Timer-driven checks posted back through the event loop (ctx: the stored type).
int sub_dev_status_sync_again(void* ctx);
int sub_dev_online_sync_again(void* ctx);
// Ends a pairing that timed out.
int matching_timeout_handler();
