// The sub-device TCP server on port 1813.
//
// Wired and Wi-Fi sub-devices keep a TCP connection to the host. Every
// accepted connection becomes a link with its own reassembly buffer. One
// receive thread waits on all links at once (poll), extracts complete JSON
// objects from each link's byte stream and hands each to the request pipeline
// as a TCP request carrying the link's descriptor and peer address. Replies
// come back through kivo_subdev_tcp_link_send, which writes only to a link
// that is still open and still has the peer the reply is meant for.
//
// Connections are taken as they come, so a burst of them does not hold a
// device back. At most KIVO_SUBDEV_TCP_MAX_LINKS links are kept, at most
// KIVO_SUBDEV_TCP_MAX_LINKS_PER_PEER from one peer address, and a link that
// has sent no complete JSON object for KIVO_SUBDEV_TCP_IDLE_MS is closed (a
// device's heartbeats keep it), so one LAN peer cannot take the table;
// connections beyond a cap are closed at once with a warning. When a link
// closes, every registry entry that holds its descriptor is cleared (-1)
// before the descriptor is closed.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "model/registry/kivo_devtypes.h"

constexpr unsigned short KIVO_SUBDEV_TCP_PORT = 1813;
constexpr unsigned short KIVO_SUBDEV_TCP_BACKLOG = 20;
constexpr size_t KIVO_SUBDEV_TCP_BUF_SIZE = 5120;   // reassembly buffer, terminator included
constexpr size_t KIVO_SUBDEV_TCP_READ_SIZE = 1024;  // one read per link per round
constexpr int KIVO_SUBDEV_TCP_MAX_LINKS = 256;
constexpr int KIVO_SUBDEV_TCP_MAX_LINKS_PER_PEER = 16;   // links from one peer address
constexpr int64_t KIVO_SUBDEV_TCP_IDLE_MS = 120000;      // without a complete object, then closed
constexpr int KIVO_SUBDEV_TCP_CREATE_RETRIES = 60;         // then the host reboots
constexpr int KIVO_SUBDEV_TCP_WAIT_MS = 5000;

// One accepted connection.
struct subdev_tcp_link {
  int fd = -1;
  sockaddr_in ip_addr{};                        // peer address and port at accept time
  char data_buffer[KIVO_SUBDEV_TCP_BUF_SIZE]{};  // zero-terminated reassembly text
  int recv_dlen = 0;
  kivo_subdev_list_t* subdev_ptr = nullptr;  // device association; not used by these flows
  // Clock time (kivo_clock_mono_ms) of the link's last complete object, or
  // of its accept; written and read by the receive thread only.
  int64_t last_object_ms = 0;
  // Set (under the list's lock) when a reply could not be written whole: the
  // peer stopped reading and the link was shut down.
  bool stalled = false;
};

// The links. Every access takes `lock`. Links are created by the server
// thread and deleted only by the receive thread, so the receive thread may use
// a link it found without holding the lock.
struct subdev_tcp_link_list_t {
  int list_size = 0;
  int max_fd = -1;  // highest link descriptor, -1 when empty
  std::mutex lock;
  std::vector<std::unique_ptr<subdev_tcp_link>> links;
};

// The one list, created by kivo_subdev_tcp_server_init and never freed.
extern std::atomic<subdev_tcp_link_list_t*> subdev_tcp_link_list;

// Creates the list and starts "kivo_subdev_tcp_server_thread" and, when that
// succeeded, "kivo_subdev_tcp_recv_thread". Returns the thread-creation result.
int kivo_subdev_tcp_server_init();

// ---- the list ------------------------------------------------------------------

int kivo_subdev_tcp_link_list_init(subdev_tcp_link_list_t* list);
// A zeroed link with `fd` and the peer address; null for bad arguments.
std::unique_ptr<subdev_tcp_link> kivo_subdev_tcp_link_create(subdev_tcp_link_list_t* list, int fd,
                                                             const sockaddr_in* ip_addr);
// Appends the link (the list takes it). -1 when the arguments are bad, the
// list already holds KIVO_SUBDEV_TCP_MAX_LINKS links, or
// KIVO_SUBDEV_TCP_MAX_LINKS_PER_PEER of them come from the link's peer
// address; the link is then freed (its descriptor stays the caller's).
int kivo_subdev_tcp_link_insert(subdev_tcp_link_list_t* list, std::unique_ptr<subdev_tcp_link> link);
// Removes the link of `fd`, clears `fd` from every registry entry, closes it
// and frees the link. 0 or -1.
int kivo_subdev_tcp_link_delete(subdev_tcp_link_list_t* list, int fd);
// Recomputes max_fd; returns it.
int kivo_subdev_tcp_link_maxfd_update(subdev_tcp_link_list_t* list);
// Descriptors of all links, taken under the lock.
std::vector<int> kivo_subdev_tcp_fd_snapshot(subdev_tcp_link_list_t* list);
// Number of links.
int kivo_subdev_tcp_link_count(subdev_tcp_link_list_t* list);
// Closes and deletes every link that has sent no complete object for
// KIVO_SUBDEV_TCP_IDLE_MS up to `now_ms`. Called by the receive thread only.
// Returns the clock time of the next expiry (INT64_MAX with no link).
int64_t kivo_subdev_tcp_expire_idle(subdev_tcp_link_list_t* list, int64_t now_ms);

// Sends `size` bytes then a single "\n" on the link of `fd`, holding the list
// lock so the link cannot close meanwhile. When `peer` is given and holds an
// address, the link must have been accepted from that address and port.
// A reply that cannot be written whole within 200 ms shuts the link down (its
// peer stopped reading). Bytes sent (line end included), -1 on failure, -3
// when no such link is open.
int kivo_subdev_tcp_link_send(int fd, const sockaddr_in* peer, const char* data, size_t size);

// ---- reassembly ---------------------------------------------------------------

// One pipeline request (TCP, the link's fd and peer) with `dlen` bytes. 0 or -1.
int kivo_subdev_tcp_data_enqueue(subdev_tcp_link* link, const char* data, int dlen);
// Appends `dlen` bytes to the link's buffer and hands on every complete JSON
// object. 0 when at least one object was taken, -1 otherwise.
int kivo_subdev_tcp_data_buffer_handle(subdev_tcp_link* link, const char* data, int dlen);

// ---- test support -------------------------------------------------------------

// Port (0: any free port) for the next init.
void kivo_subdev_tcp_config_for_test(unsigned short port);
// Port the listening socket is bound to; 0 while there is none.
unsigned short kivo_subdev_tcp_server_port();
// Stops both threads, waits for them and deletes every link (closing them).
void kivo_subdev_tcp_server_stop_for_test();
