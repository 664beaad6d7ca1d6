// The test node: the rig's link on TCP port 9010 in factory mode, and the
// correspondence thread that watches the field buses and the radio pairing
// for the rig.
//
// The server ("monitor_node_test") exists only while factory mode is on. It
// serves one rig at a time: each message is one read of at most 1024 bytes
// holding the Base64 text of an encrypted JSON object; what does not decrypt
// or parse is ignored. Every 3 s wait counts, also while no rig is
// connected: at the 30th the paths still silent are reported failed and the
// TF card is checked, at the 60th the server ends. Ending always leaves
// factory mode and restarts DHCP on the wired interface.
//
// The correspondence thread ("monitor_node_correspondence") starts with a
// "start": it announces pairing, reports the network, subscribes "can/status",
// "485/status" and "/fastcon/pair" on the board's event broker, sends the
// field buses' test scene on and off, checks the TF card, then sends each
// path's pass as it comes (woken by the subscriptions, no tick).
//
// Results and counters are guarded by the node's lock; the rig's descriptor
// by the send lock, so a status is never written to a descriptor the server
// closed.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bus/client/kivo_event_msg.h"
#include "bus/client/kivo_event_uds.h"
#include "factory/kivo_factory.h"
#include "factory/kivo_factory_internal.h"
#include "model/identity/kivo_info.h"
#include "platform/kivo_paths.h"
#include "protocol/sockets/kivo_socket.h"
#include "runtime/codec/kivo_aes.h"
#include "runtime/codec/kivo_base64.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_fd.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_shell.h"
#include "runtime/kivo_thread.h"

namespace {

constexpr unsigned short kTestNodePort = 9010;
constexpr unsigned short kBacklog = 20;
constexpr size_t kReadMax = 1024;
constexpr int64_t kWaitMs = 3000;
constexpr int kReportWaits = 30;
constexpr int kExitWaits = 60;
constexpr int64_t kSendPauseMs = 800;
constexpr int64_t kRetryMs = 50;
constexpr int64_t kSceneDelayMs = 3000;
constexpr int kTfChecks = 5;
constexpr int kSendTimeoutMs = 3000;

enum sub_index_t { SUB_CAN = 0, SUB_485 = 1, SUB_PAIR = 2, SUB_COUNT = 3 };

struct test_node_t {
  std::mutex lock;
  std::condition_variable cv;  // exit, results, subscription ends
  // Results and counters (guarded by `lock`).
  int flag_can_corre = 0, flag_485_corre = 0, flag_blue_core = 0, flag_tf_core = 0, flag_usb_core = 0;
  int event_can_count = 0, event_485_count = 0;
  // 1 while the status is still to be sent in this run, 0 once sent.
  int num_send_net_status = 1, num_send_can_status = 1, num_send_485_status = 1, num_send_blue_status = 1,
      num_send_usb_status = 1;
  bool corre_running = false;
  int subs_running = 0;

  std::atomic<int> test_exit_flag{1};
  std::atomic<int> sub_exit[SUB_COUNT];
  std::atomic<bool> server_running{false};
  std::atomic<unsigned short> port{0};
  std::atomic<unsigned short> cfg_port{kTestNodePort};

  std::mutex send_lock;
  int acceptfd = -1;  // guarded by send_lock
};

test_node_t& node() {
  static test_node_t* s = new test_node_t;  // detached threads outlive main
  return *s;
}

// Waits on the node's condition up to `ms`; true when the test ended.
bool exit_wait(int64_t ms) {
  test_node_t& n = node();
  std::unique_lock<std::mutex> lk(n.lock);
  return kivo_clock_wait_for(n.cv, lk, ms, [&] { return n.test_exit_flag.load() == 1; });
}

void set_exit() {
  {
    std::lock_guard<std::mutex> g(node().lock);
    node().test_exit_flag.store(1);
  }
  node().cv.notify_all();
}

void flag_factory_init() {
  test_node_t& n = node();
  std::lock_guard<std::mutex> g(n.lock);
  n.flag_can_corre = n.flag_485_corre = n.flag_blue_core = n.flag_tf_core = n.flag_usb_core = 0;
  n.event_can_count = n.event_485_count = 0;
  n.num_send_net_status = n.num_send_can_status = n.num_send_485_status = n.num_send_blue_status =
      n.num_send_usb_status = 1;
  factory_shared().flag_test_node.store(TEST_NODE_IDLE);
}

// Whether the rig's link is open.
bool linked() {
  std::lock_guard<std::mutex> g(node().send_lock);
  return node().acceptfd >= 0;
}

// One host -> rig message, after the documented 800 ms pause. "opt" and "p"
// only when `opt` is given and `p` is not -1. 0, or -1 (not encrypted, no
// link, not sent).
int pub_data_fun(const char* t, const char* opt, int p) {
  kivo_clock_sleep_ms(kSendPauseMs);
  kivo_cjson_ptr o(cJSON_CreateObject());
  cJSON_AddStringToObject(o.get(), "t", t);
  if (opt && p != -1) {
    cJSON_AddStringToObject(o.get(), "opt", opt);
    cJSON_AddNumberToObject(o.get(), "p", p);
  }
  const std::string text = event_msg_print(o.get());
  std::vector<char> buf(kivo_aes_encrypted_size(text.size()));
  memcpy(buf.data(), text.c_str(), text.size() + 1);
  size_t len = 0;
  if (kivo_aes_encrypt(product_get_default_key().c_str(), buf.data(), &len) != 0) {
    KIVO_LOGW("test_node encrypt failed\n");
    return -1;
  }
  std::lock_guard<std::mutex> g(node().send_lock);
  if (node().acceptfd < 0) return -1;
  if (kivo_socket_send_all(node().acceptfd, buf.data(), len, kSendTimeoutMs) != static_cast<int>(len)) return -1;
  KIVO_LOGI("test node status sent: %s\n", text.c_str());
  return 0;
}

// Sends one status, retrying every 50 ms while the rig is linked.
bool send_status(const char* opt, int p) {
  for (;;) {
    if (pub_data_fun("status", opt, p) == 0) return true;
    if (!linked()) return false;
    kivo_clock_sleep_ms(kRetryMs);
  }
}

// Takes the right to send a status of this run (the counter goes 1 -> 0).
bool claim(int test_node_t::*counter) {
  std::lock_guard<std::mutex> g(node().lock);
  if (node().*counter != 1) return false;
  node().*counter = 0;
  return true;
}

bool tf_present() {
  struct stat st{};
  return stat(kivo_path(KIVO_PATH_SD_CARD_DEV), &st) == 0;
}

// The TF card: present now, or within 5 checks a second apart.
void tf_check() {
  bool present = tf_present();
  for (int i = 0; !present && i < kTfChecks; ++i) {
    kivo_clock_sleep_ms(1000);
    present = tf_present();
  }
  {
    std::lock_guard<std::mutex> g(node().lock);
    node().flag_tf_core = present ? 1 : 0;
  }
  if (!present) KIVO_LOGI("\n-----> the tf card is not exist !!! <----\n");
  (void)send_status("tf", present ? 1 : 0);
}

// ---- bus subscriptions -------------------------------------------------------

void count_status(const char* bus, int test_node_t::*count, int test_node_t::*passed) {
  int n;
  {
    std::lock_guard<std::mutex> g(node().lock);
    n = ++(node().*count);
    if (n >= 2) node().*passed = 1;
  }
  KIVO_LOGI("test node: %s status event %d\n", bus, n);
  node().cv.notify_all();
}

void on_can_status(const char*) { count_status("can", &test_node_t::event_can_count, &test_node_t::flag_can_corre); }
void on_485_status(const char*) { count_status("485", &test_node_t::event_485_count, &test_node_t::flag_485_corre); }

// The body of a pairing event: "data" holding the Base64 text of the JSON
// (or the JSON object itself).
kivo_cjson_ptr pair_body(const cJSON* data) {
  if (cJSON_IsObject(data)) return kivo_cjson_ptr(cJSON_Duplicate(data, 1));
  if (!cJSON_IsString(data)) return nullptr;
  std::string b64 = data->valuestring;
  if (b64.empty() || b64.size() > 8192) return nullptr;
  std::vector<char> out(b64.size() / 4 * 3 + 1);
  const int n = Base64Decode(out.data(), b64.data(), static_cast<int>(b64.size()));
  if (n <= 0) return nullptr;
  return kivo_cjson_ptr(cJSON_ParseWithLength(out.data(), static_cast<size_t>(n)));
}

// The first string of array member `name` of `o`, or null.
const char* first_string(const cJSON* o, const char* name) {
  const cJSON* a = cJSON_GetObjectItemCaseSensitive(o, name);
  const cJSON* v = cJSON_IsArray(a) ? cJSON_GetArrayItem(a, 0) : nullptr;
  return cJSON_IsString(v) ? v->valuestring : nullptr;
}

void on_pair(const char* text) {
  kivo_cjson_ptr ev(cJSON_Parse(text));
  kivo_cjson_ptr body = pair_body(cJSON_GetObjectItemCaseSensitive(ev.get(), "data"));
  const cJSON* mac = cJSON_GetObjectItemCaseSensitive(body.get(), "Mac");
  KIVO_LOGI("test node: pairing event\n");
  if (!cJSON_IsString(mac) || product_get_host_mac_str() != mac->valuestring) return;
  const cJSON* plain = cJSON_GetObjectItemCaseSensitive(body.get(), "plaintext");
  const char* opt = first_string(plain, "opt");
  const char* p = first_string(plain, "p");
  if (!opt || strcmp(opt, "pair") != 0 || !p) return;
  {
    std::lock_guard<std::mutex> g(node().lock);
    node().flag_blue_core = strcmp(p, "fail") != 0 ? 1 : 0;
  }
  node().cv.notify_all();
}

struct sub_spec_t {
  const char* topic;
  event_cb_t cb;
  const char* name;
};
const sub_spec_t kSubs[SUB_COUNT] = {
    {"can/status", on_can_status, "test_can_sub"},
    {"485/status", on_485_status, "test_485_sub"},
    {"/fastcon/pair", on_pair, "test_pair_sub"},
};

void* sub_task(void* arg) noexcept {
  const auto i = static_cast<size_t>(reinterpret_cast<intptr_t>(arg));
  (void)event_subscribe("status", kSubs[i].topic, kSubs[i].cb, &node().sub_exit[i]);
  {
    std::lock_guard<std::mutex> g(node().lock);
    --node().subs_running;
  }
  node().cv.notify_all();
  return nullptr;
}

void start_subs() {
  for (size_t i = 0; i < SUB_COUNT; ++i) {
    {
      std::lock_guard<std::mutex> g(node().lock);
      ++node().subs_running;
    }
    if (kivo_pthread_create_detach(nullptr, nullptr, sub_task, reinterpret_cast<void*>(static_cast<intptr_t>(i)),
                                   kSubs[i].name) != 0) {
      std::lock_guard<std::mutex> g(node().lock);
      --node().subs_running;
    }
  }
}

// Ends the subscriptions: a subscription clears its stop flag as it starts,
// so the flags are set again until every one has ended (each ends within
// one 3 s wait).
void stop_subs() {
  test_node_t& n = node();
  std::unique_lock<std::mutex> lk(n.lock);
  for (int round = 0; n.subs_running > 0 && round < 20; ++round) {
    for (auto& f : n.sub_exit) f.store(1);
    (void)kivo_clock_wait_for(n.cv, lk, 1000, [&] { return n.subs_running == 0; });
  }
  if (n.subs_running > 0) KIVO_LOGW("test node subscriptions still running: %d\n", n.subs_running);
}

// ---- correspondence ----------------------------------------------------------

// The statuses passed and not yet sent, claimed for sending.
std::vector<const char*> claim_passed() {
  std::vector<const char*> out;
  test_node_t& n = node();
  std::lock_guard<std::mutex> g(n.lock);
  if (n.flag_can_corre && n.num_send_can_status == 1) n.num_send_can_status = 0, out.push_back("can");
  if (n.flag_485_corre && n.num_send_485_status == 1) n.num_send_485_status = 0, out.push_back("485");
  if (n.flag_blue_core && n.num_send_blue_status == 1) n.num_send_blue_status = 0, out.push_back("blue");
  return out;
}

bool passed_unsent() {
  const test_node_t& n = node();
  return (n.flag_can_corre && n.num_send_can_status == 1) || (n.flag_485_corre && n.num_send_485_status == 1) ||
         (n.flag_blue_core && n.num_send_blue_status == 1);
}

void* monitor_node_correspondence(void*) noexcept {
  test_node_t& n = node();
  factory_pair_net_state();
  if (claim(&test_node_t::num_send_net_status)) (void)send_status("net", 1);
  start_subs();
  if (!exit_wait(kSceneDelayMs)) test_send_default_scene(2, 1);
  if (!exit_wait(kSceneDelayMs)) test_send_default_scene(2, 2);
  if (n.test_exit_flag.load() == 0) tf_check();
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(n.lock);
      (void)kivo_clock_wait_for(n.cv, lk, 3600 * 1000, [&] {
        return n.test_exit_flag.load() == 1 ||
               (factory_shared().flag_test_node.load() == TEST_NODE_RUNNING && passed_unsent());
      });
      if (n.test_exit_flag.load() == 1) break;
      if (factory_shared().flag_test_node.load() != TEST_NODE_RUNNING) continue;
    }
    for (const char* opt : claim_passed()) (void)send_status(opt, 1);
  }
  stop_subs();
  {
    std::lock_guard<std::mutex> g(n.lock);
    n.corre_running = false;
  }
  n.cv.notify_all();
  return nullptr;
}

void start_correspondence() {
  test_node_t& n = node();
  {
    std::lock_guard<std::mutex> g(n.lock);
    if (n.corre_running) {
      KIVO_LOGI("the test runs already: start ignored\n");
      return;
    }
    n.corre_running = true;
    n.test_exit_flag.store(0);
  }
  if (kivo_pthread_create_detach(nullptr, nullptr, monitor_node_correspondence, nullptr,
                                 "monitor_node_correspondence") != 0) {
    std::lock_guard<std::mutex> g(n.lock);
    n.corre_running = false;
    n.test_exit_flag.store(1);
  }
}

// Waits for the correspondence thread of the last run to end (it ends
// within a status send and its subscriptions' stop).
void wait_correspondence_end() {
  test_node_t& n = node();
  std::unique_lock<std::mutex> lk(n.lock);
  (void)kivo_clock_wait_for(n.cv, lk, 30000, [&] { return !n.corre_running; });
}

// ---- server --------------------------------------------------------------------

// Whether the server is asked to end from outside the rig's link.
bool exit_requested() {
  return factory_shared().flag_test_node.load() == TEST_NODE_STOP || status_factory_mode() == 0;
}

// Waits up to `ms` for `fd` to become readable: 1 readable, 0 time-out, -1
// failure. With a fake clock the wait is one on the clock, which looks at
// the descriptor while the test moves time.
int wait_readable(int fd, int64_t ms) {
  const auto ready = [fd] {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) != 0;
  };
  if (kivo_clock_is_fake()) {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lk(m);
    if (!kivo_clock_wait_for(cv, lk, ms, ready)) return 0;
  }
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, kivo_clock_is_fake() ? 0 : static_cast<int>(ms));
    if (r < 0 && errno == EINTR) continue;
    return r > 0 ? 1 : r;
  }
}

// The 30th wait: the paths still silent are reported failed, then the TF card.
void report_silent_paths() {
  const struct {
    const char* opt;
    int test_node_t::*passed;
    int test_node_t::*counter;
  } kPaths[] = {{"can", &test_node_t::flag_can_corre, &test_node_t::num_send_can_status},
                {"485", &test_node_t::flag_485_corre, &test_node_t::num_send_485_status},
                {"blue", &test_node_t::flag_blue_core, &test_node_t::num_send_blue_status}};
  for (const auto& path : kPaths) {
    bool silent;
    {
      std::lock_guard<std::mutex> g(node().lock);
      silent = !(node().*path.passed);
    }
    if (silent && claim(path.counter)) (void)send_status(path.opt, 0);
  }
  tf_check();
}

// One message of the rig; false when it asks the server to end.
bool on_rig_message(char* buf) {
  size_t len = 0;
  if (kivo_aes_decrypt(product_get_default_key().c_str(), buf, &len) != 0) {
    KIVO_LOGI("test node: a message that does not decrypt, ignored\n");
    return true;
  }
  kivo_cjson_ptr o(cJSON_Parse(buf));
  const cJSON* t = cJSON_GetObjectItemCaseSensitive(o.get(), "t");
  if (!cJSON_IsString(t)) {
    KIVO_LOGI("test node: a message without \"t\", ignored\n");
    return true;
  }
  KIVO_LOGI("test node: rig says %s\n", t->valuestring);
  if (strcmp(t->valuestring, "start") == 0) {
    factory_shared().flag_test_node.store(TEST_NODE_RUNNING);
    start_correspondence();
  } else if (strcmp(t->valuestring, "stop") == 0) {
    factory_shared().flag_test_node.store(TEST_NODE_STOP);
    return false;
  } else if (strcmp(t->valuestring, "end") == 0) {
    factory_shared().flag_test_node.store(TEST_NODE_END);
    node().cv.notify_all();
  }
  return true;
}

enum class link_end { gone, leave };

// Serves one rig until it goes away or the server is to end. `waits`
// counts the server's waits.
link_end serve_rig(int fd, int& waits) {
  char buf[kReadMax + 1];
  for (;;) {
    if (exit_requested()) return link_end::leave;
    const int r = wait_readable(fd, kWaitMs);
    if (r != 0) {
      const ssize_t got = r > 0 ? recv(fd, buf, kReadMax, 0) : -1;
      if (got <= 0) {
        KIVO_LOGI("test node: the rig closed its link\n");
        return link_end::gone;
      }
      buf[got] = 0;
      if (!on_rig_message(buf)) return link_end::leave;
    }
    ++waits;
    if (waits == kReportWaits) report_silent_paths();
    if (waits >= kExitWaits) {
      KIVO_LOGI("\n*********Exit test mode timeout!!!*********\n");
      return link_end::leave;
    }
  }
}

// Waits for a rig; -1 when the server is to end first.
int accept_rig(int server, int& waits) {
  for (;;) {
    if (exit_requested()) return -1;
    const int r = wait_readable(server, kWaitMs);
    if (r > 0) {
      const int fd = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) return fd;
    }
    if (++waits >= kExitWaits) {
      KIVO_LOGI("\n*********Exit test mode timeout!!!*********\n");
      return -1;
    }
  }
}

void close_link() {
  set_exit();
  {
    std::lock_guard<std::mutex> g(node().send_lock);
    if (node().acceptfd >= 0) close(node().acceptfd);
    node().acceptfd = -1;
  }
  wait_correspondence_end();
}

// DHCP on the wired interface again, as the production line left it.
void restart_wired_dhcp() {
  (void)kivo_run_argv({"killall", "udhcpc"}, nullptr, 10000);
  kivo_clock_sleep_ms(3000);
  if (kivo_run_argv_background({"udhcpc", "-i", "eth1"}) != 0) KIVO_LOGW("udhcpc on eth1 did not start\n");
}

void wait_factory_mode() {
  factory_shared_t& f = factory_shared();
  std::unique_lock<std::mutex> lk(f.mode_lock);
  while (f.flag_host_click_enter_test.load() == 0)
    (void)kivo_clock_wait_for(f.mode_cv, lk, 3600 * 1000, [&] { return f.flag_host_click_enter_test.load() != 0; });
}

void* monitor_node_test(void*) noexcept {
  test_node_t& n = node();
  wait_factory_mode();
  kivo_fd_t server(kivo_socket_tcp_server_create(n.cfg_port.load(), kBacklog));
  if (server.get() < 0) {
    KIVO_LOGW("test node server could not listen on %u\n", static_cast<unsigned>(n.cfg_port.load()));
  } else {
    n.port.store(kivo_socket_local_port(server.get()));
    KIVO_LOGI("\n********Host Test mode is activated********\n");
    test_node_start_led();
    int waits = 0;
    for (;;) {
      flag_factory_init();
      const int fd = accept_rig(server.get(), waits);
      if (fd < 0) break;
      waits = 0;
      {
        std::lock_guard<std::mutex> g(n.send_lock);
        n.acceptfd = fd;
      }
      {
        std::lock_guard<std::mutex> g(n.lock);
        n.flag_tf_core = 1;
      }
      KIVO_LOGI("test node: a rig is linked\n");
      const link_end end = serve_rig(fd, waits);
      close_link();
      if (end == link_end::leave) break;
    }
  }
  factory_shared().flag_test_node.store(TEST_NODE_IDLE);
  factory_led_exit();
  factory_mode_exit();
  set_exit();
  server.reset();
  n.port.store(0);
  restart_wired_dhcp();
  KIVO_LOGI("test node server ended\n");
  n.server_running.store(false);
  return nullptr;
}

}  // namespace

int test_node_init() {
  test_node_t& n = node();
  bool expected = false;
  if (!n.server_running.compare_exchange_strong(expected, true)) {
    KIVO_LOGI("test node server runs already\n");
    return -1;
  }
  if (kivo_pthread_create_detach(nullptr, nullptr, monitor_node_test, nullptr, "monitor_node_test") != 0) {
    n.server_running.store(false);
    return -1;
  }
  return 0;
}

void kivo_test_node_config_for_test(unsigned short port) { node().cfg_port.store(port); }
unsigned short kivo_test_node_port() { return node().port.load(); }
bool kivo_test_node_running() { return node().server_running.load(); }
