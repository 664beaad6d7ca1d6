// The Wi-Fi manager over the WPA supplicant. See kivo_wifi_manager.h.
#include "wifi/kivo_wifi_manager.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/kivo_paths.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_secret_log.h"
#include "runtime/kivo_shell.h"
#include "runtime/kivo_thread.h"
#include "wifi/kivo_wifi_internal.h"

namespace {

constexpr int kCheckTimeoutMs = 3000;
constexpr int kStartTimeoutMs = 10000;
constexpr int kStopPolls = 10;  // checks 100 ms apart for the killed supplicant to go
constexpr size_t kSsidMax = 32;

std::atomic<int> g_status{WIFI_DISABLE};

// What the last connect put into the running supplicant. A supplicant that
// restarted (another process id) no longer holds those networks.
struct Configured {
  std::string pid;
  std::vector<int> ids;
  std::string ssid;
  std::string password;
  bool complete = false;  // every command of the last connect succeeded
};

std::mutex g_lock;  // serialises on, off and connect
Configured g_conf;  // guarded by g_lock

// The process ids of running supplicants ("" when none).
std::string supplicant_pids() {
  std::string out;
  if (kivo_run_argv({"pidof", "wpa_supplicant"}, &out, kCheckTimeoutMs) != 0) return "";
  return wifi_trim(out);
}

std::string joined(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& a : argv) line += (line.empty() ? "" : " ") + a;
  return line;
}

int wifi_on_locked() {
  if (kivo_wifi_status_get() == WIFI_DISABLE) {
    if (wifi_init() == 0) {
      KIVO_LOGI("wifi on seccess!\n");
      kivo_wifi_status_set(WIFI_IDLE);
    } else {
      KIVO_LOGI("wifi on failed!\n");
    }
    return 0;
  }
  if (wifi_check() == 0) return 0;
  KIVO_LOGI("wifi restart!\n");
  kivo_wifi_status_set(WIFI_DISABLE);
  g_conf = Configured{};
  if (wifi_init() != 0 || wifi_check() != 0) {
    KIVO_LOGI("wifi on failed!\n");
    return -1;
  }
  kivo_wifi_status_set(WIFI_IDLE);
  return 0;
}

// One supplicant command of a connect: its answer logged (a passphrase
// masked), judged by the exit status and by a "FAIL" answer.
int connect_step(const std::vector<std::string>& args, std::string* answer) {
  std::string out;
  const int rc = execute_wpa_cli_command(args, &out);
  out = wifi_trim(out);
  std::vector<std::string> shown = args;
  if (shown.size() >= 4 && shown[0] == "set_network" && shown[2] == "psk") shown[3] = kivo_mask_secret(shown[3]);
  const std::string line = joined(shown);
  KIVO_LOGI("%s return:%s\n", line.c_str(), out.c_str());
  if (rc != 0 || out.compare(0, 4, "FAIL") == 0) {
    KIVO_LOGW("%s command  execution failed!\n", line.c_str());
    return -1;
  }
  if (answer) *answer = out;
  return 0;
}

// Removes the networks of the last connect from the supplicant `pid`.
void forget_networks(const std::string& pid) {
  if (g_conf.pid == pid) {
    for (int id : g_conf.ids) (void)connect_step({"remove_network", std::to_string(id)}, nullptr);
  }
  g_conf = Configured{};
  g_conf.pid = pid;
}

// Adds one network and configures it with `settings` (name, value... pairs,
// each a list of arguments after "set_network ID"), then enables it.
int add_network(const std::vector<std::vector<std::string>>& settings) {
  std::string answer;
  if (connect_step({"add_network"}, &answer) != 0) return -1;
  const int id = wifi_parse_id(answer);
  if (id < 0) {
    KIVO_LOGW("add_network answered '%s', not a network id\n", answer.c_str());
    return -1;
  }
  g_conf.ids.push_back(id);
  const std::string ids = std::to_string(id);
  for (const std::vector<std::string>& s : settings) {
    std::vector<std::string> args = {"set_network", ids};
    args.insert(args.end(), s.begin(), s.end());
    if (connect_step(args, nullptr) != 0) return -1;
  }
  return connect_step({"enable_network", ids}, nullptr);
}

int configure(const std::string& ssid, const std::string& password) {
  const std::string hex_ssid = wifi_hex(ssid);
  if (password.empty()) return add_network({{"ssid", hex_ssid}, {"key_mgmt", "NONE"}});
  // A 64-digit key is the raw PSK; SAE needs the passphrase itself.
  if (password.size() == 64) {
    return add_network({{"ssid", hex_ssid}, {"psk", password}, {"key_mgmt", "WPA-PSK"}, {"ieee80211w", "1"}});
  }
  return add_network(
      {{"ssid", hex_ssid}, {"psk", "\"" + password + "\""}, {"key_mgmt", "WPA-PSK", "SAE"}, {"ieee80211w", "1"}});
}

}  // namespace

wifi_status_t kivo_wifi_status_get() { return static_cast<wifi_status_t>(g_status.load()); }
void kivo_wifi_status_set(wifi_status_t status) { g_status.store(status); }

int execute_wpa_cli_command(const std::vector<std::string>& args, std::string* out) {
  std::vector<std::string> argv = {"wpa_cli", "-i", "wlan0"};
  argv.insert(argv.end(), args.begin(), args.end());
  return kivo_run_argv(argv, out, kWpaCliTimeoutMs);
}

int wifi_check() {
  const std::string pids = supplicant_pids();
  if (pids.empty()) return -1;
  KIVO_LOGI("wifi pid %s\n", pids.c_str());
  return 0;
}

int wifi_init() {
  if (wifi_check() == 0) return 0;
  const std::vector<std::string> argv = {"wpa_supplicant", "-i", "wlan0", "-c", kivo_path(KIVO_PATH_WPA_CONF),
                                         "-D", "nl80211", "-B"};
  if (kivo_run_argv(argv, nullptr, kStartTimeoutMs) != 0) {
    KIVO_LOGW("%s command execution failed!\n", joined(argv).c_str());
    return 1;
  }
  kivo_clock_sleep_ms(1000);
  return 0;
}

int kivo_wifi_on() {
  std::lock_guard<std::mutex> g(g_lock);
  return wifi_on_locked();
}

int kivo_wifi_off() {
  std::lock_guard<std::mutex> g(g_lock);
  std::string pids = supplicant_pids();
  for (const std::string& pid : wifi_split_words(pids)) {
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    KIVO_LOGI("executing command : kill %s\n", pid.c_str());
    (void)kivo_run_argv({"kill", pid}, nullptr, kCheckTimeoutMs);
  }
  // A killed supplicant takes a moment to leave its interface.
  for (int i = 0; !pids.empty() && i < kStopPolls; ++i) {
    pids = supplicant_pids();
    if (!pids.empty()) kivo_clock_sleep_ms(100);
  }
  if (!pids.empty()) {
    KIVO_LOGI("Failed to turn off the Wi-Fi.\n");
    return -1;
  }
  KIVO_LOGI("WiFi is turned off successfully\n");
  kivo_wifi_status_set(WIFI_DISABLE);
  g_conf = Configured{};
  return 0;
}

// An SSID of 1 to kSsidMax bytes and a passphrase the supplicant takes; a
// refused one is logged as an invalid argument.
static bool wifi_credentials_valid(const char* ssid, const char* password) {
  if (!ssid || ssid[0] == '\0' || strnlen(ssid, kSsidMax + 1) > kSsidMax) {
    KIVO_LOG_INVALID_ARG("ssid");
    return false;
  }
  if (!wifi_passphrase_valid(password ? password : "")) {
    KIVO_LOG_INVALID_ARG("password");
    return false;
  }
  return true;
}

int wifi_connect(const char* ssid, const char* password) {
  if (!wifi_credentials_valid(ssid, password)) return -2;
  const std::string psw = password ? password : "";
  std::lock_guard<std::mutex> g(g_lock);
  if (wifi_check() != 0) {
    KIVO_LOGW("wifi isn't running!\n");
    (void)wifi_on_locked();
    if (wifi_check() != 0) {
      KIVO_LOGW("wifi run failed , give up connect!\n");
      return -1;
    }
  }
  const std::string pid = supplicant_pids();
  int rc;
  if (g_conf.complete && g_conf.pid == pid && g_conf.ssid == ssid && g_conf.password == psw) {
    // Already configured: enabling again leaves an association in progress alone.
    rc = connect_step({"enable_network", std::to_string(g_conf.ids.back())}, nullptr);
  } else {
    forget_networks(pid);
    rc = configure(ssid, psw);
    if (rc == 0) {
      g_conf.ssid = ssid;
      g_conf.password = psw;
      g_conf.complete = true;
    }
  }
  if (rc != 0) return -1;
  kivo_wifi_status_set(WIFI_CONNECTTING);
  return 0;
}

int wifi_get_connection_state() {
  std::string out;
  if (execute_wpa_cli_command({"status"}, &out) != 0) {
    KIVO_LOGW("wifi status  execution failed!\n");
    return WIFI_STATE_UNKNOWN;
  }
  const std::string state = wifi_status_field(out, "wpa_state");
  if (state == "COMPLETED") {
    kivo_wifi_status_set(WIFI_SUCCESS);
    return WIFI_STATE_CONNECTED;
  }
  if (state == "DISCONNECTED") {
    kivo_wifi_status_set(WIFI_DISCONNET);
    return WIFI_STATE_DISCONNECTED;
  }
  if (state == "SCANNING" || state == "ASSOCIATING" || state == "4WAY_HANDSHAKE" || state == "AUTHENTICATING") {
    kivo_wifi_status_set(WIFI_CONNECTTING);
    return WIFI_STATE_CONNECTING;
  }
  return WIFI_STATE_UNKNOWN;
}

void kivo_wifi_reset_for_test() {
  std::lock_guard<std::mutex> g(g_lock);
  g_conf = Configured{};
  kivo_wifi_status_set(WIFI_DISABLE);
}

// ---- joins on the manager's own thread --------------------------------------

namespace {

struct join_job_t {
  std::string ssid;
  std::string password;
  std::function<void()> then;
};

// The join thread's state. Made once and never destroyed: the thread waits on
// it for the life of the process, also while static objects are destroyed at
// exit.
struct join_state_t {
  std::mutex lock;
  std::condition_variable cv;
  std::optional<join_job_t> next;  // guarded by lock
  bool running = false;            // guarded by lock
  bool thread = false;             // guarded by lock
};

join_state_t& js() {
  static join_state_t* s = new join_state_t;
  return *s;
}

void* join_task(void*) noexcept {
  join_state_t& s = js();
  std::unique_lock<std::mutex> l(s.lock);
  for (;;) {
    s.cv.wait(l, [&s] { return s.next.has_value(); });
    join_job_t job = std::move(*s.next);
    s.next.reset();
    s.running = true;
    l.unlock();
    (void)kivo_wifi_on();
    (void)wifi_connect(job.ssid.c_str(), job.password.c_str());
    if (job.then) job.then();
    l.lock();
    s.running = false;
  }
  return nullptr;
}

}  // namespace

int kivo_wifi_join(const char* ssid, const char* password, std::function<void()> then) {
  if (!wifi_credentials_valid(ssid, password)) return -2;
  const std::string psw = password ? password : "";
  join_state_t& s = js();
  std::lock_guard<std::mutex> g(s.lock);
  if (!s.thread) {
    if (kivo_pthread_create_detach(nullptr, nullptr, join_task, nullptr, "wifi_join") != 0) return -1;
    s.thread = true;
  }
  s.next = join_job_t{ssid, psw, std::move(then)};
  s.cv.notify_one();
  return 0;
}

bool kivo_wifi_join_busy() {
  join_state_t& s = js();
  std::lock_guard<std::mutex> g(s.lock);
  return s.running || s.next.has_value();
}
