// State shared by the socket reader (which owns the sockets) and the writer.
//
// The descriptors change only under kivo_socket_fd_lock(); every receive and
// send on them happens under the same lock after checking that the descriptor
// is still the one in force, so a restart never lets a number that was closed
// and reused by another open be read from or written to.
#pragma once

#include <atomic>
#include <mutex>

std::mutex& kivo_socket_fd_lock();
extern std::atomic<int> s_udp_sockfd;       // UDP receive socket (port 5000)
extern std::atomic<int> s_udp_send_sockfd;  // UDP send socket (port 5001)
extern std::atomic<int> s_tcp_sockfd;       // optional TCP stream, -1 when none

// Sends `size` bytes and then a single "\n" on the TCP stream when `fd` is the
// stream's descriptor. Bytes of the last send, -1 on failure, -3 when `fd` is
// not the stream.
int kivo_socket_stream_send_line(int fd, const char* data, size_t size);
