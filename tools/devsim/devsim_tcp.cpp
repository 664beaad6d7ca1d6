// devsim TCP role: a sub-device that keeps a TCP link to the host's port
// 1813. It sends each envelope followed by "\n"; the host frames what it
// receives by JSON object and ends each of its own packets with "\n", so the
// receive side reads lines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "devsim.h"
#include "runtime/kivo_fd.h"

namespace {

// Received data with no newline is discarded once it exceeds 64 KiB, rather than buffered further.
constexpr size_t kMaxLine = 64 * 1024;

// One TCP link per role. start connects and launches the receive thread. send is called from the
// script thread and from that thread (heartbeats and auto-answers), and send_mu_ serializes them.
class tcp_role_t : public devsim_role_t {
 public:
  using devsim_role_t::devsim_role_t;
  // Joins the receive thread before the members it uses are destroyed.
  ~tcp_role_t() override { stop(); }

  bool start(std::string* err) override {
    kivo_fd_t fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    if (!fd.valid()) {
      *err = std::string("tcp socket: ") + std::strerror(errno);
      return false;
    }
    // TCP_NODELAY sends each small envelope at once instead of holding it to merge with later
    // writes.
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Binds only when a local address or port is given; otherwise the kernel chooses both at
    // connect time.
    if (!cfg_.bind_ip.empty() || cfg_.port > 0) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_port = htons(static_cast<uint16_t>(cfg_.port > 0 ? cfg_.port : 0));
      if (!cfg_.bind_ip.empty() && inet_pton(AF_INET, cfg_.bind_ip.c_str(), &local.sin_addr) != 1) {
        *err = "bad bind address " + cfg_.bind_ip;
        return false;
      }
      setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      if (bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        *err = "bind " + cfg_.bind_ip + ": " + std::strerror(errno);
        return false;
      }
    }
    sockaddr_in host{};
    host.sin_family = AF_INET;
    host.sin_port = htons(static_cast<uint16_t>(cfg_.host_port));
    if (inet_pton(AF_INET, cfg_.host.c_str(), &host.sin_addr) != 1) {
      *err = "bad host address " + cfg_.host + " (an IPv4 address is needed)";
      return false;
    }
    peer_ = cfg_.host + ":" + std::to_string(cfg_.host_port);
    // connect blocks until the host accepts or refuses. fd_ and the receive thread are set only
    // after it succeeds.
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&host), sizeof host) != 0) {
      *err = "connect " + peer_ + ": " + std::strerror(errno);
      return false;
    }
    devsim_print("[" + cfg_.name + "] tcp connected to " + peer_);
    fd_ = std::move(fd);
    thread_ = std::thread([this] { receive_loop(); });
    return true;
  }

  bool send(const std::string& inner, int i, std::string* err) override {
    devsim_seal_t opt;
    opt.i = i;
    opt.cid = cfg_.mac;
    opt.tcid = cfg_.tcid;
    // msgId starts at 1 for each role and increases with every sealed packet, heartbeats and
    // answers included.
    opt.msg_id = ++msg_id_;
    std::string wire;
    if (!devsim_seal(inner, opt, cfg_.key, cfg_.default_key, &wire, err)) return false;
    // The newline ends the packet for the host, one envelope per line.
    wire += "\n";
    // The lock covers the log line and the whole write, so two senders never interleave bytes or
    // log out of order.
    std::lock_guard<std::mutex> lock(send_mu_);
    if (closed_.load()) {
      *err = "the host closed the connection";
      return false;
    }
    devsim_print("[" + cfg_.name + "] -> " + peer_ + " " +
                 (i == kDevsimPlain ? std::string("plain") : "i=" + std::to_string(i)) + " " + inner);
    size_t done = 0;
    while (done < wire.size()) {
      // Loops because send may accept only part of the buffer. MSG_NOSIGNAL makes a dropped link
      // return an error instead of raising SIGPIPE.
      ssize_t n = ::send(fd_.get(), wire.data() + done, wire.size() - done, MSG_NOSIGNAL);
      if (n <= 0) {
        *err = "send to " + peer_ + ": " + std::strerror(errno);
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // The receive loop sees the flag within one 200 ms poll. A second call finds the thread not
  // joinable and returns.
  void stop() override {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void receive_loop() {
    std::string pending;
    char buf[4096];
    // An hb_seconds of 0 disables heartbeats. Otherwise the first one goes one period after start,
    // and next_hb advances by whole periods so the cadence does not drift.
    auto next_hb = std::chrono::steady_clock::now() + std::chrono::seconds(cfg_.hb_seconds);
    while (!stopping_.load() && !g_devsim_stop.load()) {
      if (cfg_.hb_seconds > 0 && std::chrono::steady_clock::now() >= next_hb) {
        next_hb += std::chrono::seconds(cfg_.hb_seconds);
        send_logged(R"({"t":"hb","cid":")" + cfg_.mac + R"("})", 1);
      }
      pollfd p{fd_.get(), POLLIN, 0};
      // poll wakes at least every 200 ms so the stop flags and the heartbeat time are checked even
      // without traffic.
      if (poll(&p, 1, 200) <= 0) continue;
      ssize_t n = recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) {
        // Once this is set, every later send fails at once.
        closed_ = true;
        devsim_print("[" + cfg_.name + "] the host closed the connection");
        return;
      }
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      // Each complete line is handled with any trailing CR removed; empty lines are skipped.
      // Auto-answers are sent from this thread through send_logged.
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        devsim_lan_received(cfg_, inbox_, peer_, line,
                            [this](const std::string& inner, int i) { send_logged(inner, i); });
      }
      if (pending.size() > kMaxLine) {
        devsim_print("[" + cfg_.name + "] dropped " + std::to_string(pending.size()) + " bytes without a line end");
        pending.clear();
      }
    }
  }

  // Used where no caller receives the error, so failures are only printed.
  void send_logged(const std::string& inner, int i) {
    std::string err;
    if (!send(inner, i, &err)) devsim_print("[" + cfg_.name + "] send failed: " + err);
  }

  kivo_fd_t fd_;
  std::string peer_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  // Written by the receive thread and read by send under send_mu_.
  std::atomic<bool> closed_{false};
  std::atomic<long long> msg_id_{0};
  std::mutex send_mu_;
};

}  // namespace

std::unique_ptr<devsim_role_t> devsim_tcp_role(const devsim_role_cfg_t& cfg, devsim_inbox_t* inbox) {
  return std::make_unique<tcp_role_t>(cfg, inbox);
}
