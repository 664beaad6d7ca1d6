// The host's client of the board's event broker, a separate process that
// listens on the Unix-domain stream socket "/data/hestora/select.sock".
//
//  - event_subscribe(): a long-lived subscriber loop on its own connection
//    (one per calling thread); each event object reaches the caller's
//    callback as text, also when one read brought several.
//  - event_publish(): queues a broker publish request; the sender thread
//    started by event_publish_service_start() writes the queue head first
//    over its own connection, reconnecting when a write fails.
//
// Every connection binds its own client path, the server path followed by
// "_" and the thread id, so the broker sees one named peer per thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <sys/types.h>

// Bytes of one read; messages up to this size are handed over as read.
inline constexpr int KIVO_UDS_READ_SIZE = 5120;
// Largest joined broker message; a longer one is dropped with a warning.
inline constexpr size_t KIVO_UDS_MESSAGE_MAX = 64 * 1024;
// Most publish requests waiting; a new one beyond it is refused.
inline constexpr size_t KIVO_UDS_PUBLISH_QUEUE_MAX = 1024;

// Receives one broker event (the whole received text, zero-terminated).
typedef void (*event_cb_t)(const char* text);

// Connects a stream socket to the broker at `path` (retrying socket, bind and
// connect a few times). The descriptor, or -1.
int uds_client_build(const char* path);
// One write / one read; the system call's result.
ssize_t uds_send(int fd, const void* data, size_t dlen);
ssize_t uds_read(int fd, void* dst, size_t dstsize);
// 1 when the wait said readable (sel_ret 1) and the read got 0 bytes.
int is_uds_closed(int sel_ret, ssize_t read_ret);

// Subscribes `topic` and runs for the life of the subscription. 0 when told
// to stop (`f_exit` set to 1 by its owner; null: never stops), -1 when the
// broker refuses the topic or the request cannot be built.
int event_subscribe(const char* type, const char* topic, event_cb_t cb, std::atomic<int>* f_exit);

// Queues a publish request (`dlen` bytes). Requests containing "/status" go
// to the tail; every other one (a command) goes ahead of the waiting status
// requests but behind the commands queued before it, so commands keep the
// order they came in ("on" then "off" ends off). 0 queued, -1 refused (no
// sender running, empty message, queue full).
int event_publish(const char* sendmessage, size_t dlen);
// Starts the sender thread "uds_publish" (once). 0, or -1.
int event_publish_service_start();
// Stops the sender and drops what is queued (tests).
void event_publish_service_stop();
// Requests waiting (tests and diagnostics).
size_t event_publish_pending();
// The broker path (the board path unless a test set another).
std::string kivo_uds_server_path();
void kivo_uds_set_server_path_for_test(const char* path);
