// Diagnostics recorded when a queue receive fails (used by kivo_queue.cpp).
//
// A failed receive appends the date and a process listing to the top log, the
// date and the queue listing to the ipcs log, "Error type: %s , code:%d" to
// the error log, and saves the process statistics. Each cause (error number)
// is recorded at most once a minute of clock time so a receiver that keeps
// failing cannot fill the data directory; the warning lines are logged every
// time. A blocking receiver then pauses 1 s of clock time before retrying.
#pragma once

// Logs and records the failure of a receive on queue `id` with error `err`;
// pauses 1 s when `blocking` (woken early by kivo_queue_diag_interrupt).
void kivo_queue_recv_failed(int id, int err, bool blocking);
// Ends every pause in progress (a queue was removed).
void kivo_queue_diag_interrupt();
// Forgets when each cause was last recorded (test support).
void kivo_queue_diag_reset();
