// devsim UDP roles. A UDP device listens on port 5001 (the host sends to
// devices at ip:5001) and sends to the host's port 5000; the mini-app sends
// from a port of its own and the host answers to that port from port 5000;
// "listen" only prints what arrives on port 5001, such as the host's scan
// broadcast.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "devsim.h"
#include "runtime/kivo_fd.h"

namespace {

std::string addr_text(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// One UDP socket both receives and sends; udp, miniapp and listen differ only in their config
// (local port, auto-answer, and whether a host is set).
class udp_role_t : public devsim_role_t {
 public:
  using devsim_role_t::devsim_role_t;
  ~udp_role_t() override { stop(); }

  bool start(std::string* err) override {
    // The socket is bound before anything else, so a busy port fails start with the bind error.
    kivo_fd_t fd = devsim_udp_bind(cfg_.bind_ip, cfg_.port, err);
    if (!fd.valid()) return false;
    // A listen role has no host address, and host_ stays all zero.
    if (cfg_.kind != "listen") {
      host_.sin_family = AF_INET;
      host_.sin_port = htons(static_cast<uint16_t>(cfg_.host_port));
      if (inet_pton(AF_INET, cfg_.host.c_str(), &host_.sin_addr) != 1) {
        *err = "bad host address " + cfg_.host + " (an IPv4 address is needed)";
        return false;
      }
    }
    // getsockname reports the port actually bound, which the kernel chooses when port is 0, as it
    // is for the mini-app.
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len);
    devsim_print("[" + cfg_.name + "] " + cfg_.kind + " on " + addr_text(bound) +
                 (cfg_.kind == "listen" ? std::string() : ", host " + addr_text(host_)));
    fd_ = std::move(fd);
    thread_ = std::thread([this] { receive_loop(); });
    return true;
  }

  // Seals one packet and sends it as one datagram to host_. It is called from the script thread
  // and the receive thread, and send_mu_ serializes them.
  bool send(const std::string& inner, int i, std::string* err) override {
    if (cfg_.kind == "listen") {
      *err = "a listen role sends nothing";
      return false;
    }
    devsim_seal_t opt;
    opt.i = i;
    opt.cid = cfg_.mac;
    opt.tcid = cfg_.tcid;
    opt.msg_id = ++msg_id_;
    std::string wire;
    if (!devsim_seal(inner, opt, cfg_.key, cfg_.default_key, &wire, err)) return false;
    std::lock_guard<std::mutex> lock(send_mu_);
    // Printed first, so that the answer never shows before its question.
    devsim_print("[" + cfg_.name + "] -> " + addr_text(host_) + " " +
                 (i == kDevsimPlain ? std::string("plain") : "i=" + std::to_string(i)) + " " + inner);
    ssize_t n = sendto(fd_.get(), wire.data(), wire.size(), 0, reinterpret_cast<const sockaddr*>(&host_), sizeof host_);
    // A datagram goes whole or not at all, so any count other than the full size is a failure.
    if (n != static_cast<ssize_t>(wire.size())) {
      *err = "sendto " + addr_text(host_) + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }

  void stop() override {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void receive_loop() {
    // Each datagram is one packet; at most 65535 bytes of it are read.
    std::vector<char> buf(65536);
    auto next_hb = std::chrono::steady_clock::now() + std::chrono::seconds(cfg_.hb_seconds);
    while (!stopping_.load() && !g_devsim_stop.load()) {
      if (cfg_.hb_seconds > 0 && std::chrono::steady_clock::now() >= next_hb) {
        next_hb += std::chrono::seconds(cfg_.hb_seconds);
        send_logged(R"({"t":"hb","cid":")" + cfg_.mac + R"("})", 1);
      }
      pollfd p{fd_.get(), POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_.get(), buf.data(), buf.size() - 1, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      // The sender's address is used only for printing and filing; auto-answers still go to host_.
      devsim_lan_received(cfg_, inbox_, addr_text(from), std::string(buf.data(), static_cast<size_t>(n)),
                          [this](const std::string& inner, int i) { send_logged(inner, i); });
    }
  }

  void send_logged(const std::string& inner, int i) {
    std::string err;
    if (!send(inner, i, &err)) devsim_print("[" + cfg_.name + "] send failed: " + err);
  }

  kivo_fd_t fd_;
  sockaddr_in host_{};
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<long long> msg_id_{0};
  std::mutex send_mu_;
};

}  // namespace

// Opens a UDP socket with SO_REUSEADDR and SO_BROADCAST, then binds it. An empty bind_ip leaves
// the address zero, meaning any interface. On failure it returns an invalid fd and sets err.
kivo_fd_t devsim_udp_bind(const std::string& bind_ip, int port, std::string* err) {
  kivo_fd_t fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  int on = 1;
  if (!fd.valid() || setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    *err = std::string("udp socket: ") + std::strerror(errno);
    return kivo_fd_t();
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  if (!bind_ip.empty() && inet_pton(AF_INET, bind_ip.c_str(), &local.sin_addr) != 1) {
    *err = "bad bind address " + bind_ip;
    return kivo_fd_t();
  }
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    *err = "bind " + (bind_ip.empty() ? std::string("*") : bind_ip) + ":" + std::to_string(port) + ": " +
           std::strerror(errno);
    return kivo_fd_t();
  }
  return fd;
}

std::unique_ptr<devsim_role_t> devsim_udp_role(const devsim_role_cfg_t& cfg, devsim_inbox_t* inbox) {
  return std::make_unique<udp_role_t>(cfg, inbox);
}
