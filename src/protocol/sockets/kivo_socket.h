// The host's own IP endpoints for device traffic and the writer of every reply.
//
// The host listens for JSON packets on UDP port 5000 and sends from UDP port
// 5001 (to peers' port 5001, or broadcast). An optional TCP stream to a
// configured server carries one packet per line. One reader thread
// ("socket_handle_task") turns every datagram or line into a request of the
// pipeline and pauses 50 ms after each, so at most 20 a second reach the
// pipeline. A packet that is over the size limit or not one complete JSON
// object is dropped at once, without the pause. The writer sends a finished
// reply by the socket record's type: UDP, broadcast, a sub-device's TCP link,
// the cloud MQTT connection, the local event bus or BLE.
//
// The module also provides the socket helpers used by the sub-device TCP
// server and others.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "model/registry/kivo_devtypes.h"
#include "protocol/pipeline/kivo_request.h"

// ---- fixed endpoints ---------------------------------------------------------

constexpr unsigned short KIVO_SOCKET_UDP_RECV_PORT = 5000;  // listen; answers to the mini app
constexpr unsigned short KIVO_SOCKET_UDP_SEND_PORT = 5001;  // send; peers listen on it too
constexpr const char* KIVO_SOCKET_BROADCAST_ADDR = "255.255.255.255";
constexpr int KIVO_SOCKET_INVALID_FD = -1;
// Size of the stream line buffer and of the reader's request buffer.
constexpr size_t KIVO_SOCKET_TCP_BUF_SIZE = 1024;
constexpr size_t KIVO_SOCKET_RECV_BUF_SIZE = 5120;
// Pause of the reader after each packet handed to the pipeline: at most 20
// packets a second.
constexpr int64_t KIVO_SOCKET_READER_PACE_MS = 50;

// ---- sockets and the reader --------------------------------------------------

// (Re)opens the sockets: closes what is open, binds the UDP receive socket
// (port 5000) and the UDP send socket (port 5001); with a host and a port
// also connects the TCP stream. 0, or -1 when a socket could not be made.
int socket_connect_start(const char* tcp_host, unsigned short tcp_port);
// Closes the UDP receive socket and the TCP stream (the send socket stays). 0.
// Number of packets the reader thread dropped since start: over the size
// limit, or not one complete JSON object.
uint64_t kivo_socket_junk_dropped();
int socket_connect_stop();
// Starts the reader thread "socket_handle_task". 0 or the thread error.
int kivo_socket_handle();
// Waits for and reads one packet into `request` (data buffer of request->size
// bytes, at least 2; sockinfo set). A stream line is delivered whole; without
// a complete line the packet is empty (size 0). The text is always
// terminated and at most KIVO_SOCKET_TEXT_MAX bytes long.
// 0, -1 on a failed wait or receive, -2 for invalid arguments.
int socket_connect_read(request_type_t* request);
// Sends `size` bytes of `data` over the path that `sock->type` names (TCP,
// UDP, broadcast, MQTT on sock->topic, bus, BLE); `mac` names the device the
// reply is for (may be null). 0, or -1 when nothing was sent.
int socket_connect_write(char* data, size_t size, dev_socket_t* sock, char* mac);

// ---- helpers -------------------------------------------------------------------

// Datagram socket with address reuse and broadcast permission bound to `port`
// on all interfaces. Descriptor or -1.
int kivo_socket_udp_server_create(unsigned short port);
// Listening stream socket with address reuse bound to `port`. Descriptor or -1.
int kivo_socket_tcp_server_create(unsigned short port, unsigned short backlog);
// Resolves `host` (10 attempts, 500 ms apart) and connects. Descriptor, -1, or
// -2 for a null host.
int kivo_socket_tcp_client_create(const char* host, unsigned short port);
// Resolves `name` into the dotted address text `ip` (at least 16 bytes). 0 or -1.
int kivo_get_host_by_name(const char* name, char* ip, size_t ip_size);
// Enables keep-alive with idle time, probe interval (s) and probe count.
// 0, -1 when an option fails, -2 for fd -1.
int kivo_socket_keepalive(int sockfd, int keep_idle, int keep_interval, int keep_count);
// -1 for fd -1; otherwise closes: 0 or -1.
int kivo_socket_close(int sockfd);
// Sends `len` bytes; never raises SIGPIPE. Bytes sent, -1, or -2 for a null buffer.
int kivo_socket_send(int sockfd, const char* buf, size_t len);
// Sends all `len` bytes, waiting for room at most `timeout_ms` in total.
// `len`, or -1 (error, closed peer or timeout).
int kivo_socket_send_all(int sockfd, const char* buf, size_t len, int timeout_ms);
// 1 when a wait reported the socket readable but the read gave 0 or less.
int kivo_tcp_socket_isclosed(int sel_ret, int recv_ret);

// ---- reply-path rules (pure) ----------------------------------------------------

// MQTT replies are retained when their topic contains "connect": 1 or 0.
int kivo_socket_mqtt_retain(const char* topic);
// The destination of a UDP-family reply: the record's own address and port
// for the mini app (`minipro`), the record's address at the peer port for
// other UDP replies, the broadcast address at the peer port for BROADCAST and
// MULTICAST. 0, or -1 for other types.
int kivo_socket_udp_destination(connect_type_t type, const sockaddr_in& record_addr, bool minipro,
                                sockaddr_in* dest);

// ---- hand-over to the pipeline ------------------------------------------------------

// Every socket producer (reader thread, sub-device TCP server) hands its
// requests through here: kivo_request_queue_send unless a test sink is set.
int kivo_socket_request_enqueue(request_type_t* request);
using kivo_socket_request_sink_t = std::function<int(request_type_t*)>;
// Test support: captures requests instead of queueing them (empty restores).
void kivo_socket_request_sink_set_for_test(kivo_socket_request_sink_t sink);

// ---- test support -------------------------------------------------------------------

// Endpoints in force. Port 0 lets the system choose (read it back with
// kivo_socket_udp_recv_port / kivo_socket_udp_send_port).
struct kivo_socket_endpoints_t {
  unsigned short udp_recv_port = KIVO_SOCKET_UDP_RECV_PORT;
  unsigned short udp_send_port = KIVO_SOCKET_UDP_SEND_PORT;
  unsigned short peer_port = KIVO_SOCKET_UDP_SEND_PORT;  // where non-mini-app UDP replies go
  const char* broadcast_addr = KIVO_SOCKET_BROADCAST_ADDR;
  const char* bind_addr = nullptr;  // null: all interfaces
};
kivo_socket_endpoints_t kivo_socket_endpoints();
// Replaces the endpoints (tests: loopback and free ports). Takes effect at
// the next socket_connect_start / server creation. The texts must outlive use.
void kivo_socket_ports_set_for_test(const kivo_socket_endpoints_t& endpoints);
// Restores the fixed endpoints.
void kivo_socket_ports_reset_for_test();
// Local port a descriptor is bound to (0 when none).
unsigned short kivo_socket_local_port(int fd);
unsigned short kivo_socket_udp_recv_port();
unsigned short kivo_socket_udp_send_port();
// Stops the reader thread started by kivo_socket_handle and waits for it.
void kivo_socket_handle_stop_for_test();
