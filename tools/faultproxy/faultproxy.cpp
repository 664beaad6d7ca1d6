// The fault-injecting relay. See faultproxy.h.
#include "faultproxy.h"
#include "loopback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace {

constexpr int kTickMs = 50;
constexpr size_t kChunk = 16 * 1024;

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int connect_local(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

FaultProxy::FaultProxy(int upstream_port, const faultproxy_rules_t& rules)
    : upstream_port_(upstream_port), rules_(rules), cuts_left_(rules.cut_times), stalls_left_(rules.stall_times) {}

FaultProxy::~FaultProxy() { stop(); }

void FaultProxy::set_rules(const faultproxy_rules_t& rules) {
  std::lock_guard<std::mutex> g(lock_);
  rules_ = rules;
  cuts_left_ = rules.cut_times;
  stalls_left_ = rules.stall_times;
}

bool FaultProxy::start(int port) {
  if (listen_fd_ >= 0) return true;
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) return false;
  int bound = 0;
  listen_fd_ = loopback_listen(port, &bound);
  if (listen_fd_ < 0) return false;
  port_ = bound;
  acceptor_ = std::thread([this] { accept_loop(); });
  return true;
}

void FaultProxy::stop() {
  if (listen_fd_ < 0) return;
  stopping_.store(true);
  const char b = 0;
  (void)!write(stop_pipe_[1], &b, 1);
  if (acceptor_.joinable()) acceptor_.join();
  // Relay threads are swapped out under lock_ and joined outside it, since each relay takes lock_
  // to claim a cut or a stall and would block while a join held the lock.
  std::list<std::thread> threads;
  {
    std::lock_guard<std::mutex> g(lock_);
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
  // The listener and pipe are closed only after every thread has joined, so no thread polls a
  // closed descriptor.
  close(listen_fd_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
  listen_fd_ = -1;
}

void FaultProxy::accept_loop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A stop byte wins over a waiting client; that client is never accepted.
    if (p[1].revents) return;
    const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // The connection is counted at accept, even if the upstream connect then fails.
    connections_.fetch_add(1);
    // rules_ is copied into the thread under lock_, so each connection keeps the rules in force at
    // its accept, even if set_rules runs later.
    std::lock_guard<std::mutex> g(lock_);
    // A cut is used up only by a connection that reaches the mark, so short
    // answers (header requests) pass without using one; see relay().
    threads_.emplace_back([this, client, rules = rules_] { relay(client, rules); });
  }
}

void FaultProxy::relay(int client, faultproxy_rules_t rules) {
  // Each client gets its own upstream connection; if that connect fails, the client is simply
  // closed.
  const int server = connect_local(upstream_port_);
  if (server < 0) {
    close(client);
    return;
  }
  const int one = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char buf[kChunk];
  int64_t down = 0;       // bytes sent back to the client
  std::string pending;    // bytes from the server not yet sent back
  bool server_open = true;
  bool counted_wait = false;
  int64_t next_slot = 0;  // stall pacing: when the next bytes may go
  bool cut = false;
  bool stall_claimed = false;
  for (;;) {
    if (stopping_.load()) break;
    // A connection claims its stall once, the first time down reaches the mark. With stalls_left_
    // at 0 its copy drops the stall; a negative count never runs out.
    if (rules.stall_after >= 0 && down >= rules.stall_after && !stall_claimed) {
      // This connection reached the stall mark: it stalls while stalls are left.
      std::lock_guard<std::mutex> g(lock_);
      if (stalls_left_ == 0) rules.stall_after = -1;
      else if (stalls_left_ > 0) --stalls_left_;
      stall_claimed = true;
    }
    const bool stalled = rules.stall_after >= 0 && down >= rules.stall_after;
    // Only a connection with unsent bytes counts as waiting, so an idle connection under a hold is
    // not counted.
    const bool waiting = !pending.empty() && (held_.load() || stalled);
    // waiting_ moves only when this connection's state changes, so it adds at most one to the
    // count.
    if (waiting != counted_wait) {
      waiting_.fetch_add(waiting ? 1 : -1);
      counted_wait = waiting;
    }
    // Send back what may go now.
    if (!pending.empty() && !held_.load()) {
      size_t allowed = pending.size();
      // Example: with stall_rate 10, up to 10 bytes go, then none until 1000 ms later. With
      // stall_rate 0, nothing more goes.
      if (stalled) {
        allowed = 0;
        if (rules.stall_rate > 0 && now_ms() >= next_slot) {
          allowed = std::min<size_t>(pending.size(), static_cast<size_t>(rules.stall_rate));
          next_slot = now_ms() + 1000;
        }
      } else if (rules.stall_after >= 0) {
        // The send stops exactly at the stall mark. Example: down 60, stall_after 100 and 80 bytes
        // pending give 40.
        allowed = std::min<size_t>(allowed, static_cast<size_t>(rules.stall_after - down));
      }
      bool cut_now = false;
      // Example: cut_after 100, down 60 and 80 bytes allowed. With a cut left, allowed becomes 40,
      // down reaches exactly 100 and the connection is cut. With no cut left, all 80 bytes pass.
      if (rules.cut_after > 0 && down + static_cast<int64_t>(allowed) >= rules.cut_after) {
        std::lock_guard<std::mutex> g(lock_);
        if (cuts_left_ != 0) {
          if (cuts_left_ > 0) --cuts_left_;
          allowed = static_cast<size_t>(rules.cut_after - down);
          cut_now = true;
        }
      }
      if (allowed > 0) {
        if (!send_all(client, pending.data(), allowed)) break;
        pending.erase(0, allowed);
        down += static_cast<int64_t>(allowed);
      }
      if (cut_now) {
        cuts_.fetch_add(1);
        cut = true;
        break;
      }
      // After a send, the loop re-checks the stall claim and may send again before it polls.
      if (allowed > 0) continue;
    }
    // A server end stops the relay only once every pending byte has gone back.
    if (pending.empty() && !server_open) break;
    // Read from the server only while nothing waits to go back, so a hold or
    // a stall holds the server back too.
    pollfd p[2] = {{client, POLLIN, 0}, {server, static_cast<short>(pending.empty() && server_open ? POLLIN : 0), 0}};
    const int n = poll(p, 2, kTickMs);
    if (n < 0 && errno != EINTR) break;
    // A timeout or EINTR returns to the top to recheck stop, hold and stall pacing.
    if (n <= 0) continue;
    // Client bytes go upstream unchanged and unpaced; faults only touch the server's direction.
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t r = recv(client, buf, sizeof buf, 0);
      if (r <= 0) break;
      if (!send_all(server, buf, static_cast<size_t>(r))) break;
    }
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      // A zero or failed read from the server stops further reads; pending bytes still drain to
      // the client.
      const ssize_t r = recv(server, buf, sizeof buf, 0);
      if (r <= 0)
        server_open = false;
      else
        pending.append(buf, static_cast<size_t>(r));
    }
  }
  // Removes this connection's share of waiting_.
  if (counted_wait) waiting_.fetch_sub(1);
  if (cut) {
    // A cut is abrupt: the client sees a reset, not a clean end.
    linger lg{1, 0};
    setsockopt(client, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  close(client);
  close(server);
}
