// faultproxy: a TCP relay on 127.0.0.1 in front of a local server that
// injects transfer faults into what the server sends back: a connection cut
// after a number of bytes, a stall (the rest trickles at a few bytes per
// second, or not at all), or a hold that the caller lifts. It relays bytes as
// they are (TLS included), so the client still talks to the real server.
//
// The core is a library so the unit tests run it in-process; main.cpp is the
// command-line front for the box tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>

struct faultproxy_rules_t {
  // Cut a connection once this many bytes came back from the server (0: never).
  int64_t cut_after = 0;
  // How many connections are cut; the later ones pass whole (-1: all).
  int cut_times = 0;
  // Once this many bytes came back on a connection (-1: never)...
  int64_t stall_after = -1;
  // ...the rest goes at most this many bytes per second (0: nothing more).
  int64_t stall_rate = 0;
  // How many connections stall; the later ones pass whole (-1: all).
  int stall_times = -1;
};

class FaultProxy {
 public:
  FaultProxy(int upstream_port, const faultproxy_rules_t& rules);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  // Listens on 127.0.0.1:`port` (0: a free port). False when it cannot.
  bool start(int port = 0);
  // Closes the listener and every relayed connection, and waits for them.
  void stop();
  int port() const { return port_; }

  // New rules for connections accepted from now on.
  void set_rules(const faultproxy_rules_t& rules);
  // While held, nothing more goes back to any client.
  void hold(bool on) { held_.store(on); }

  int connections() const { return connections_.load(); }
  int cuts() const { return cuts_.load(); }
  // Connections that have relayed something back and now wait on a hold or
  // a stall.
  int waiting() const { return waiting_.load(); }

 private:
  void accept_loop();
  void relay(int client, faultproxy_rules_t rules);

  int upstream_port_;
  int port_ = 0;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::mutex lock_;
  faultproxy_rules_t rules_;
  int cuts_left_ = 0;
  int stalls_left_ = -1;
  std::list<std::thread> threads_;
  std::thread acceptor_;
  std::atomic<bool> held_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> cuts_{0};
  std::atomic<int> waiting_{0};
};
