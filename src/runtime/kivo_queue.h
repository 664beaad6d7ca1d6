// In-process message queues with the System V message-queue interface.
//
// The daemon's threads hand work over through two queues: the request queue
// (key path kivo_path(KIVO_PATH_QUEUE_KEY), project id 10) and the event-loop
// queue (same path, project id 11). A queue is identified, as a kernel queue
// would be, by the key derived from its path and project id, so
// kivo_queue_create() gives the same id for the same (path, id) and different
// ids for the two project ids.
//
// Each queue holds at most KIVO_QUEUE_MAX_BYTES of message text (1280 messages
// of 128 bytes). A send with IPC_NOWAIT fails at once when the queue is full;
// without it the sender waits for room. A receive waits for a message unless
// IPC_NOWAIT is given (then an empty queue gives -1 with errno ENOMSG, which
// is not recorded as a failure).
//
// Ownership: messages are copied in and out by value. A message that carries
// a pointer (the request record, an event context) hands the pointed-to
// payload to whoever receives it; the receiver frees it. A queue whose
// messages own payloads names a release function: a message still waiting
// when the queue is deleted (or every queue reset) is handed to it, so what
// it owns is freed instead of lost.
//
// A failed receive records diagnostics (process and queue listings, the error
// log, process statistics), each cause at most once a minute, and a blocking
// receive pauses 1 s of clock time before returning so a retrying receiver
// cannot spin.
#pragma once

#include <sys/ipc.h>  // IPC_NOWAIT

#include <cstddef>

constexpr size_t KIVO_QUEUE_MSG_SIZE = 128;
constexpr size_t KIVO_QUEUE_MAX_BYTES = 163840;
constexpr size_t KIVO_QUEUE_MAX_MSG_BYTES = 8192;  // largest single message text
constexpr int KIVO_QUEUE_REQUEST_PROJ_ID = 10;
constexpr int KIVO_QUEUE_EVENT_PROJ_ID = 11;

// One queue message (do not include <sys/msg.h> beside this header: its
// msgbuf has a one-byte text).
struct msgbuf {
  long mtype;                       // always 1
  char mtext[KIVO_QUEUE_MSG_SIZE];
};

// Start-up: removes the key path so the queues are made afresh. 0 or -1.
int kivo_queue_init();
// Makes the key path (mode 0700) when missing and gets or creates the queue of
// (path, id). Returns the queue id or -1.
int kivo_queue_create(const char* path, int id);
// Sends the message `msg` (a msgbuf-like record: long mtype then `nbytes` of
// text). 0, or -1 with the "queue is full" warning.
int kivo_queue_send(int id, const void* msg, size_t nbytes, int flags);
// Receives the oldest message into `msg` (room for mtype plus `nbytes`).
// Returns the text size, or -1.
int kivo_queue_recv(int id, void* msg, size_t nbytes, int flags);
// Removes the queue; blocked receivers and senders fail with EIDRM. Messages
// still waiting go to the queue's release function, if it has one. 0 or -1.
int kivo_queue_delete(int id);
// What frees the payload of a message left in a queue that goes away: called
// with the message text (after mtype) and its size, outside the queue lock.
typedef void (*kivo_queue_release_t)(const char* text, size_t nbytes);
// Names the release function of queue `id` (null: none). 0, or -1 for an
// unknown id.
int kivo_queue_set_release(int id, kivo_queue_release_t release);
// Messages waiting in the queue, -1 for an unknown id.
int kivo_queue_count(int id);

// Test support: removes every queue and forgets every key, and resets the
// once-a-minute record of receive failures.
void kivo_queue_reset_all();
