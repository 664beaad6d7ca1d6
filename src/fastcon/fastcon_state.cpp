// Shared fastcon flags and MACs. See fastcon_state.h.
#include "fastcon/fastcon_state.h"

// One shared instance for every caller, built on first call; C++ makes that first construction
// thread-safe, and it lives until the program exits.
fastcon_state_t& fastcon_state() {
  static fastcon_state_t s;
  return s;
}

std::string fastcon_state_t::fa_mac() const {
  std::lock_guard<std::mutex> g(lock_);
  return fa_mac_;
}

void fastcon_state_t::set_fa_mac(const std::string& mac) {
  std::lock_guard<std::mutex> g(lock_);
  fa_mac_ = mac;
}

std::string fastcon_state_t::host_mac() const {
  std::lock_guard<std::mutex> g(lock_);
  return host_mac_;
}

std::string fastcon_state_t::home_mac() const {
  std::lock_guard<std::mutex> g(lock_);
  return home_mac_;
}

// Both MACs change under one hold of lock_. Each getter takes the lock on its own, so a host_mac()
// then home_mac() pair can still straddle a set_macs call.
void fastcon_state_t::set_macs(const std::string& host, const std::string& home) {
  std::lock_guard<std::mutex> g(lock_);
  host_mac_ = host;
  home_mac_ = home;
}
