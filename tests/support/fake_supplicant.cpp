// The board's Wi-Fi and network tools played for tests. See fake_supplicant.h.
#include "support/fake_supplicant.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

// Joins words from index `from` onward with one blank. A `from` past the end gives "".
std::string join(const std::vector<std::string>& words, size_t from = 0) {
  std::string line;
  for (size_t i = from; i < words.size(); ++i) line += (i > from ? " " : "") + words[i];
  return line;
}

kivo_cmd_result_t answer(int status, const std::string& output) {
  kivo_cmd_result_t r;
  r.status = status;
  r.output = output;
  return r;
}

// Only all-digit text parses; "", "-1" or "all" give -1. Network ids start at 0, so -1 never names
// a network.
int parse_id(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoi(text);
}

}  // namespace

kivo_cmd_result_t FakeSupplicant::run_shell(const std::string& command, int) {
  std::lock_guard<std::mutex> g(lock_);
  // Every shell command is recorded first. Only the two prefixes below get scripted text, and
  // everything else answers status 0 with no output.
  commands_.push_back(command);
  // "ping -w 3 TARGET| grep 'loss' | awk '{print $7}'": the loss figure.
  if (command.rfind("ping ", 0) == 0) return answer(0, internet_ ? "0%\n" : "100%\n");
  // The address read from "ifconfig wlan0 | grep 'inet addr' | ...": one once associated.
  if (command.rfind("ifconfig wlan0 | grep 'inet addr'", 0) == 0)
    return answer(0, pid_ && link_ == "COMPLETED" ? "192.168.50.7\n" : "");
  return answer(0, "");
}

kivo_cmd_result_t FakeSupplicant::run_argv(const std::vector<std::string>& argv, int) {
  std::unique_lock<std::mutex> g(lock_);
  // The command is recorded before anything else, even an empty argv, which is recorded as "".
  commands_.push_back(join(argv));
  if (!argv.empty() && argv[0] == "wpa_supplicant" && start_ms_ > 0) {
    // A slow start: the command itself takes its time; other commands go on.
    const int ms = start_ms_;
    // The lock is dropped during the sleep so setters and other threads' commands go on. The state
    // checks below run after relocking, so a set_running during the sleep makes this start answer
    // 255.
    g.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    g.lock();
  }
  if (argv.empty()) return answer(-1, "");
  const std::string& name = argv[0];
  if (name == "pidof") return pid_ ? answer(0, std::to_string(pid_) + "\n") : answer(1, "");
  if (name == "wpa_supplicant") {
    // A start is refused with 255 when it is scripted to fail or a process already exists. A
    // successful start gets a new id and an empty network list numbered from 0, as
    // set_running(true) does.
    if (start_fails_ || pid_) return answer(255, "");
    pid_ = ++last_pid_;
    networks_.clear();
    next_id_ = 0;
    return answer(0, "");
  }
  if (name == "kill") {
    // Only the exact current process id is killed. With kill_ignored the answer is still 0 but the
    // supplicant stays.
    if (argv.size() < 2 || !pid_ || argv[1] != std::to_string(pid_)) return answer(1, "");
    if (!kill_ignored_) pid_ = 0;
    return answer(0, "");
  }
  // Only client calls on "-i wlan0" are played; any other form falls through to status 0.
  if (name == "wpa_cli" && argv.size() >= 4 && argv[1] == "-i" && argv[2] == "wlan0")
    return wpa_cli(std::vector<std::string>(argv.begin() + 3, argv.end()));
  return answer(0, "");
}

kivo_cmd_result_t FakeSupplicant::wpa_cli(const std::vector<std::string>& args) {
  wpa_calls_.push_back(args);
  // Without a supplicant every client call fails with 255. args has at least one word, since
  // run_argv passes four or more.
  if (!pid_) return answer(255, "Failed to connect to non-global ctrl_ifname: wlan0  error: No such file or directory\n");
  const std::string& cmd = args[0];
  // A scripted failure answers before any state changes, so a failing add_network adds nothing.
  if (std::find(failing_.begin(), failing_.end(), cmd) != failing_.end()) return answer(0, "FAIL\n");
  const int id = args.size() >= 2 ? parse_id(args[1]) : -1;
  const bool known = networks_.count(id) != 0;
  if (cmd == "add_network") {
    // Ids only grow; a removed id is not reused until the supplicant starts again.
    networks_[next_id_] = Network{};
    return answer(0, std::to_string(next_id_++) + "\n");
  }
  if (cmd == "set_network") {
    if (!known || args.size() < 4) return answer(0, "FAIL\n");
    // The value is every word from the fourth on, so {"set_network","0","psk","a","b"} stores "a
    // b" under "psk".
    networks_[id].fields[args[2]] = join(args, 3);
    return answer(0, "OK\n");
  }
  if (cmd == "enable_network" || cmd == "remove_network") {
    if (!known) return answer(0, "FAIL\n");
    if (cmd == "enable_network") networks_[id].enabled = true;
    else networks_.erase(id);
    return answer(0, "OK\n");
  }
  if (cmd == "status") return answer(0, status_answer_.empty() ? status_text() : status_answer_);
  if (cmd == "scan_results") return answer(0, scan_results_);
  return answer(0, "OK\n");
}

// Reports the lowest-numbered enabled network. Only a COMPLETED link adds the bssid and id lines.
// With no enabled network the answer is INACTIVE, whatever the link state.
std::string FakeSupplicant::status_text() const {
  for (const auto& [id, net] : networks_) {
    if (!net.enabled) continue;
    std::string text;
    if (link_ == "COMPLETED") {
      text += "bssid=02:00:00:00:01:00\nfreq=2412\n";
      text += "id=" + std::to_string(id) + "\nmode=station\nkey_mgmt=WPA2-PSK\n";
    }
    return text + "wpa_state=" + link_ + "\naddress=02:00:00:00:00:02\n";
  }
  return "wpa_state=INACTIVE\naddress=02:00:00:00:00:02\n";
}

void FakeSupplicant::set_running(bool running) {
  std::lock_guard<std::mutex> g(lock_);
  // Stopping keeps the network list; starting gives a new id and clears it.
  pid_ = running ? ++last_pid_ : 0;
  if (running) {
    networks_.clear();
    next_id_ = 0;
  }
}

void FakeSupplicant::set_start_fails(bool fails) {
  std::lock_guard<std::mutex> g(lock_);
  start_fails_ = fails;
}

void FakeSupplicant::set_start_ms(int ms) {
  std::lock_guard<std::mutex> g(lock_);
  start_ms_ = ms;
}

void FakeSupplicant::set_kill_ignored(bool ignored) {
  std::lock_guard<std::mutex> g(lock_);
  kill_ignored_ = ignored;
}

void FakeSupplicant::set_link(const std::string& wpa_state) {
  std::lock_guard<std::mutex> g(lock_);
  link_ = wpa_state;
}

void FakeSupplicant::set_internet(bool reachable) {
  std::lock_guard<std::mutex> g(lock_);
  internet_ = reachable;
}

void FakeSupplicant::set_status_answer(const std::string& text) {
  std::lock_guard<std::mutex> g(lock_);
  status_answer_ = text;
}

void FakeSupplicant::fail_wpa_cli(const std::string& command) {
  std::lock_guard<std::mutex> g(lock_);
  failing_.push_back(command);
}

void FakeSupplicant::set_scan_results(const std::string& text) {
  std::lock_guard<std::mutex> g(lock_);
  scan_results_ = text;
}

std::vector<std::string> FakeSupplicant::commands() const {
  std::lock_guard<std::mutex> g(lock_);
  return commands_;
}

std::vector<std::vector<std::string>> FakeSupplicant::wpa_cli_calls() const {
  std::lock_guard<std::mutex> g(lock_);
  return wpa_calls_;
}

std::map<int, FakeSupplicant::Network> FakeSupplicant::networks() const {
  std::lock_guard<std::mutex> g(lock_);
  return networks_;
}

bool FakeSupplicant::running() const {
  std::lock_guard<std::mutex> g(lock_);
  return pid_ != 0;
}

int FakeSupplicant::count(const std::string& prefix) const {
  std::lock_guard<std::mutex> g(lock_);
  return static_cast<int>(std::count_if(commands_.begin(), commands_.end(),
                                        [&prefix](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
}

// The scripted behaviour and the network list survive; only the records go.
void FakeSupplicant::clear_commands() {
  std::lock_guard<std::mutex> g(lock_);
  commands_.clear();
  wpa_calls_.clear();
}
