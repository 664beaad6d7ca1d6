// The parts of `devsim fleet` (devsim_fleet.cpp: the UDP devices and the
// mini app; devsim_fleet_board.cpp: the board's bus and radio devices).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devsim.h"

// "p50 X p99 Y" of times in milliseconds.
std::string devsim_fleet_pcts(std::vector<double> ms);

// MAC of radio device k of the fleet: the radio simulator's MAC of its
// address (fastcon_addr + k).
std::string devsim_fleet_fastcon_mac(const devsim_fleet_cfg_t& cfg, int k);

// The board's side of a mixed home, over one connection to the local bus:
//  - CAN devices: the web front end announces each ("devInfoHttp", as the
//    user's registration does), the CAN service reports them on-line
//    ("/online") and each reports its status ("/jsonStatus", sealed with its
//    own key); a device counts once the host asks the CAN service about it
//    ("can/check" naming it);
//  - radio devices: each joins at a press of the pairing key ("/key"
//    "matching"), counted once the host publishes the pairing's success
//    ("/fastcon/pair"); the radio simulator holds them (waiting to be paired
//    at the addresses from fastcon_addr on) and reports their status, which
//    the host relays on the bus ("/jsonStatus/<home>/<MAC>", counted).
class devsim_fleet_board_t {
 public:
  explicit devsim_fleet_board_t(const devsim_fleet_cfg_t& cfg);
  ~devsim_fleet_board_t();
  devsim_fleet_board_t(const devsim_fleet_board_t&) = delete;
  devsim_fleet_board_t& operator=(const devsim_fleet_board_t&) = delete;

  bool start(std::string* err);
  // Announces the CAN devices and waits for the host's checks; prints the
  // figures. The number checked.
  int announce_bus();
  // Presses the pairing key until every radio device paired (or presses
  // stay unanswered); prints the figures. The number paired.
  int pair_fastcon();
  // A status report of CAN device k.
  void report(int k);
  long long reports() const { return reports_.load(); }
  // Takes what the host published since the last call.
  void drain() { collect(0); }
  // Prints how many radio devices' statuses the host relayed. The number of
  // devices with at least one.
  int print_relayed();

 private:
  struct bus_device_t {
    std::string mac, key;
  };
  bool send(const std::string& topic, const std::string& cid, const std::string& key, const std::string& inner,
            int i);
  // Takes what arrived within `ms`, noting the checks of CAN devices and
  // the pairing successes.
  void collect(int ms);

  devsim_fleet_cfg_t cfg_;
  devsim_inbox_t inbox_;
  std::unique_ptr<devsim_role_t> bus_;
  std::vector<bus_device_t> bus_devices_;
  std::map<std::string, size_t> bus_index_;
  std::vector<std::chrono::steady_clock::time_point> announced_;
  std::vector<bool> checked_;
  int checked_count_ = 0;
  std::vector<double> check_ms_;
  std::vector<std::chrono::steady_clock::time_point> pair_successes_;
  std::map<std::string, size_t> fastcon_index_;
  std::vector<long long> relayed_;  // statuses of each radio device relayed by the host
  std::atomic<long long> reports_{0};
};
