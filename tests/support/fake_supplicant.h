// A command runner for tests that plays the board's Wi-Fi and network tools:
// the WPA supplicant (pidof, start, kill) with its command-line client on
// wlan0, the reachability probe (ping through the shell), the DHCP client,
// killall, and wlan0's address (192.168.50.7 once associated). It records
// every command and keeps the supplicant's run-time network list, so a test
// drives the Wi-Fi manager and the network monitor through connected,
// disconnected and unreachable states.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/kivo_shell.h"

class FakeSupplicant final : public kivo_command_runner_t {
 public:
  struct Network {
    std::map<std::string, std::string> fields;  // set_network NAME -> value (words joined by one blank)
    bool enabled = false;
  };

  kivo_cmd_result_t run_shell(const std::string& command, int timeout_ms) override;
  kivo_cmd_result_t run_argv(const std::vector<std::string>& argv, int timeout_ms) override;

  // Scripted behaviour.
  void set_running(bool running);        // a supplicant process exists (a new process id)
  void set_start_fails(bool fails);      // "wpa_supplicant ... -B" exits 1 and starts nothing
  void set_start_ms(int ms);             // "wpa_supplicant ... -B" takes this long (real time) to return
  void set_kill_ignored(bool ignored);   // "kill PID" leaves the supplicant running
  void set_link(const std::string& wpa_state);  // state reported while a network is enabled
  void set_internet(bool reachable);     // what the probes find once the link is COMPLETED
  void set_status_answer(const std::string& text);  // a fixed "status" answer ("" = played)
  void fail_wpa_cli(const std::string& command);    // that client command answers "FAIL"
  void set_scan_results(const std::string& text);   // the "scan_results" answer

  // What happened.
  std::vector<std::string> commands() const;  // argv joined by single blanks, or the shell text
  std::vector<std::vector<std::string>> wpa_cli_calls() const;  // the client's arguments after "-i wlan0"
  std::map<int, Network> networks() const;
  bool running() const;
  int count(const std::string& prefix) const;  // recorded commands starting with `prefix`
  void clear_commands();

 private:
  kivo_cmd_result_t wpa_cli(const std::vector<std::string>& args);
  std::string status_text() const;

  mutable std::mutex lock_;
  std::vector<std::string> commands_;
  std::vector<std::vector<std::string>> wpa_calls_;
  std::map<int, Network> networks_;
  int next_id_ = 0;
  int pid_ = 0;  // 0: not running
  int last_pid_ = 4000;
  bool start_fails_ = false;
  int start_ms_ = 0;
  bool kill_ignored_ = false;
  bool internet_ = true;
  std::string link_ = "COMPLETED";
  std::string status_answer_;
  std::vector<std::string> failing_;
  std::string scan_results_ =
      "bssid / frequency / signal level / flags / ssid\n"
      "02:00:00:00:01:00\t2412\t-45\t[WPA2-PSK-CCMP][ESS]\tHomeNet\n";
};
