// Socket helpers shared by the UDP endpoints, the TCP stream and the
// sub-device TCP server, plus the endpoint settings tests replace to stay on
// loopback and free ports.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "protocol/sockets/kivo_socket.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_log.h"

namespace {

// Guards g_endpoints; readers take a whole copy under it, so a test replacing the endpoints never
// leaves a half-written set in view.
std::mutex g_endpoints_lock;
kivo_socket_endpoints_t g_endpoints;

// With 10 attempts 500 ms apart, an unresolvable host costs nine pauses, about 4.5 s plus the
// lookup times, before the client gives up.
constexpr int kDnsAttempts = 10;
constexpr int64_t kDnsRetryMs = 500;

// Address to bind servers to: the configured one, else all interfaces.
in_addr_t bind_address() {
  kivo_socket_endpoints_t ep = kivo_socket_endpoints();
  if (ep.bind_addr) {
    in_addr a{};
    // Text that does not parse as a dotted IPv4 address falls back to all interfaces, with no
    // warning.
    if (inet_pton(AF_INET, ep.bind_addr, &a) == 1) return a.s_addr;
  }
  return htonl(INADDR_ANY);
}

// The local address a server socket on `port` binds to.
sockaddr_in server_address(unsigned short port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = bind_address();
  return addr;
}

}  // namespace

// The copy lets callers read the fields without holding the lock, but the two text pointers are
// shared with the stored set and must stay valid.
kivo_socket_endpoints_t kivo_socket_endpoints() {
  std::lock_guard<std::mutex> g(g_endpoints_lock);
  return g_endpoints;
}

void kivo_socket_ports_set_for_test(const kivo_socket_endpoints_t& endpoints) {
  std::lock_guard<std::mutex> g(g_endpoints_lock);
  g_endpoints = endpoints;
}

// A default-constructed set holds the fixed ports 5000 and 5001, the broadcast address and no bind
// address.
void kivo_socket_ports_reset_for_test() { kivo_socket_ports_set_for_test(kivo_socket_endpoints_t{}); }

unsigned short kivo_socket_local_port(int fd) {
  if (fd < 0) return 0;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // A failed lookup and an unbound socket both give 0.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

int kivo_socket_udp_server_create(unsigned short port) {
  // SOCK_CLOEXEC keeps the descriptor from passing into programs started with exec.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    KIVO_LOGW("socket create:%d\n", fd);
    return -1;
  }
  int on = 1;
  // SO_REUSEADDR lets a restart bind the same port again at once, and SO_BROADCAST is what allows
  // sends to the broadcast address; without it the system refuses them.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    KIVO_LOGW("socket setsockopt: %d\n", fd);
    close(fd);
    return -1;
  }
  // Port 0 makes the system pick a free port, which kivo_socket_local_port reads back.
  sockaddr_in addr = server_address(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    KIVO_LOGW("socket bind:%d\n", fd);
    close(fd);
    return -1;
  }
  KIVO_LOGD("create udp server, port: %d, sockfd: %d\n\n", port, fd);
  return fd;
}

int kivo_socket_tcp_server_create(unsigned short port, unsigned short backlog) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    KIVO_LOGW("socket create\n");
    return -1;
  }
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    KIVO_LOGW("setsockopt SO_REUSEADDR, sockfd: %d\n", fd);
    close(fd);
    return -1;
  }
  sockaddr_in addr = server_address(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    KIVO_LOGW("socket bind, sockfd: %d,port :%x,error:%s\n", fd, addr.sin_port, strerror(errno));
    close(fd);
    return -1;
  }
  if (listen(fd, backlog) != 0) {
    KIVO_LOGW("socket listen, sockfd: %d\n", fd);
    close(fd);
    return -1;
  }
  KIVO_LOGD("create tcp server, port: %d, backlog: %d, sockfd: %d\n", port, backlog, fd);
  return fd;
}

int kivo_get_host_by_name(const char* name, char* ip, size_t ip_size) {
  // INET_ADDRSTRLEN is 16, room for the longest dotted text and its terminator.
  if (!name || !ip || ip_size < INET_ADDRSTRLEN) return -1;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(name, nullptr, &hints, &res);
  if (rc != 0 || !res) {
    KIVO_LOGW("<%d> gethostbyname\n", rc);
    return -1;
  }
  // Only the first result of the lookup is used; any further addresses are ignored.
  const auto* sa = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
  const char* ok = inet_ntop(AF_INET, &sa->sin_addr, ip, static_cast<socklen_t>(ip_size));
  freeaddrinfo(res);
  if (!ok) return -1;
  KIVO_LOGD("DNS lookup succeeded.name: %s, ip: %s\n", name, ip);
  return 0;
}

int kivo_socket_tcp_client_create(const char* host, unsigned short port) {
  if (!host) {
    KIVO_LOG_INVALID_ARG("host");
    return -2;
  }
  char ip[32] = {0};
  int attempt = 0;
  // The loop returns -1 on the tenth failure: attempt counts 1 to 10 and sleeps only after
  // failures 1 to 9.
  while (kivo_get_host_by_name(host, ip, sizeof ip) != 0) {
    if (++attempt >= kDnsAttempts) return -1;
    kivo_clock_sleep_ms(kDnsRetryMs);
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    KIVO_LOGW("socket create: sockfd: %d\n", fd);
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, ip, &addr.sin_addr);
  // A blocking connect, so the call can wait as long as the system's own connect timeout.
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc != 0) {
    KIVO_LOGW("socket connect, ret: %d, ip: %s, port: %d\n", rc, ip, port);
    close(fd);
    return -1;
  }
  KIVO_LOGD("connect tcp server ip: %s, port: %d, sockfd: %d\n", ip, port, fd);
  return fd;
}

int kivo_socket_keepalive(int sockfd, int keep_idle, int keep_interval, int keep_count) {
  if (sockfd == KIVO_SOCKET_INVALID_FD) {
    KIVO_LOG_INVALID_ARG("sockfd != KIVO_SOCKET_INVALID_FD");
    return -2;
  }
  // Every option is tried even after one fails, so -1 means at least one failed while the others
  // may be in force.
  int result = 0;
  int on = 1;
  int ret = setsockopt(sockfd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  if (ret != 0) {
    KIVO_LOGW("<%d> setsockopt SO_KEEPALIVE, ret: %d\n", sockfd, ret);
    result = -1;
  }
  ret = setsockopt(sockfd, IPPROTO_TCP, TCP_KEEPIDLE, &keep_idle, sizeof keep_idle);
  if (ret != 0) {
    KIVO_LOGW("<%d> setsockopt TCP_KEEPIDLE, ret: %d\n", sockfd, ret);
    result = -1;
  }
  ret = setsockopt(sockfd, IPPROTO_TCP, TCP_KEEPINTVL, &keep_interval, sizeof keep_interval);
  if (ret != 0) {
    KIVO_LOGW("<%d> setsockopt TCP_KEEPINTVL, ret: %d\n", sockfd, ret);
    result = -1;
  }
  ret = setsockopt(sockfd, IPPROTO_TCP, TCP_KEEPCNT, &keep_count, sizeof keep_count);
  if (ret != 0) {
    KIVO_LOGW("<%d> setsockopt TCP_KEEPCNT, ret: %d\n", sockfd, ret);
    result = -1;
  }
  return result;
}

int kivo_socket_close(int sockfd) {
  // Only -1 is refused here; any other descriptor goes to close, whose failure gives -1.
  if (sockfd == KIVO_SOCKET_INVALID_FD) return -1;
  int ret = close(sockfd);
  if (ret != 0) {
    KIVO_LOGE("close fail, ret: %d\n\n", ret);
    return -1;
  }
  return 0;
}

int kivo_socket_send(int sockfd, const char* buf, size_t len) {
  if (!buf) {
    KIVO_LOG_INVALID_ARG("buf");
    return -2;
  }
  // MSG_NOSIGNAL turns a write to a closed peer into -1 with EPIPE instead of a signal that would
  // end the process; a short count means only part was sent.
  return static_cast<int>(send(sockfd, buf, len, MSG_NOSIGNAL));
}

int kivo_socket_send_all(int sockfd, const char* buf, size_t len, int timeout_ms) {
  // A zero length skips the loop and returns 0.
  if (!buf || sockfd < 0) return -1;
  // A network deadline, not a sleep: measured on the system's steady clock so
  // a fake test clock cannot stall it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  size_t done = 0;
  while (done < len) {
    // MSG_DONTWAIT makes a full send buffer report EAGAIN instead of blocking past the deadline.
    ssize_t n = send(sockfd, buf + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return -1;
      pollfd p{sockfd, POLLOUT, 0};
      (void)poll(&p, 1, static_cast<int>(left > 1000 ? 1000 : left));
      continue;
    }
    // A send returning 0, or any other error such as EPIPE, ends the attempt.
    return -1;
  }
  return static_cast<int>(len);
}

// Example: a wait result of 1 with a read of 0 (orderly close) or -1 gives 1; a wait result of 0
// gives 0 whatever the read returned.
int kivo_tcp_socket_isclosed(int sel_ret, int recv_ret) { return (sel_ret > 0 && recv_ret <= 0) ? 1 : 0; }
