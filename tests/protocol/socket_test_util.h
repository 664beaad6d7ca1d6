// Helpers of the socket and sub-device TCP server tests: a capture of the
// requests the producers hand to the pipeline, and loopback sockets.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/sockets/kivo_socket.h"
#include "runtime/kivo_fd.h"
#include "support/test_env.h"

// Requests captured instead of queued (installed for the fixture's lifetime).
class RequestCapture {
 public:
  struct Item {
    std::string data;
    uint32_t size = 0;
    data_type_t data_type = DATA_TYPE_ONLY_SEND;
    dev_socket_t sock{};
    request_ctx_kind_t ctx_kind = REQUEST_CTX_NONE;
  };
  RequestCapture() {
    kivo_socket_request_sink_set_for_test([this](request_type_t* r) {
      Item it;
      it.data.assign(r->data, r->size);
      it.size = r->size;
      it.data_type = r->data_type;
      if (r->sockinfo) it.sock = *r->sockinfo;
      it.ctx_kind = r->ctx_kind;
      std::lock_guard<std::mutex> g(lock_);
      if (refuse_) return -1;
      items_.push_back(it);
      return 0;
    });
  }
  ~RequestCapture() { kivo_socket_request_sink_set_for_test(nullptr); }
  size_t count() const {
    std::lock_guard<std::mutex> g(lock_);
    return items_.size();
  }
  std::vector<Item> items() const {
    std::lock_guard<std::mutex> g(lock_);
    return items_;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& i : items()) out.push_back(i.data);
    return out;
  }
  void refuse(bool on) {
    std::lock_guard<std::mutex> g(lock_);
    refuse_ = on;
  }

 private:
  mutable std::mutex lock_;
  std::vector<Item> items_;
  bool refuse_ = false;
};

inline sockaddr_in loopback(unsigned short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A UDP socket bound to 127.0.0.1 on a free port.
inline kivo_fd_t udp_on_loopback(unsigned short* port) {
  kivo_fd_t fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(0);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return kivo_fd_t();
  *port = kivo_socket_local_port(fd.get());
  return fd;
}

// A listening TCP socket on 127.0.0.1 on a free port.
inline kivo_fd_t tcp_listener_on_loopback(unsigned short* port) {
  kivo_fd_t fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(0);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd.get(), 64) != 0) return kivo_fd_t();
  *port = kivo_socket_local_port(fd.get());
  return fd;
}

// A TCP connection to 127.0.0.1:port from the loopback address `from_ip`
// (127.x.y.z), so a test can stand for several LAN peers.
inline kivo_fd_t tcp_connect_from(const char* from_ip, unsigned short port) {
  kivo_fd_t fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in src{};
  src.sin_family = AF_INET;
  if (inet_pton(AF_INET, from_ip, &src.sin_addr) != 1 ||
      bind(fd.get(), reinterpret_cast<sockaddr*>(&src), sizeof src) != 0)
    return kivo_fd_t();
  sockaddr_in a = loopback(port);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return kivo_fd_t();
  return fd;
}

inline kivo_fd_t tcp_connect_loopback(unsigned short port) {
  kivo_fd_t fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(port);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return kivo_fd_t();
  return fd;
}

// Reads whatever arrives on `fd` until `want` bytes are in or `ms` pass.
inline std::string read_for(int fd, size_t want, int ms = 3000, sockaddr_in* from = nullptr) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (out.size() < want) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[8192];
    socklen_t len = sizeof(sockaddr_in);
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(from), from ? &len : nullptr);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// True when the peer of `fd` has closed (read gives 0 or an error) within `ms`.
inline bool peer_closed(int fd, int ms = 3000) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return false;
  char b;
  return recv(fd, &b, 1, MSG_DONTWAIT) <= 0;
}

// Number of captured log lines containing `needle`.
inline int count_lines_containing(const std::string& needle) {
  int n = 0;
  for (const auto& l : test_log().lines())
    if (l.find(needle) != std::string::npos) ++n;
  return n;
}
