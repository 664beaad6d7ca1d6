// The configuration key: capture, state machine, actions, factory reset and
// the "/host" listener. See kivo_key.h.
#include "panel/kivo_key.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "bus/client/kivo_event_msg.h"
#include "fastcon/fastcon_scene.h"
#include "model/identity/kivo_info.h"
#include "model/registry/kivo_host_reset.h"
#include "mqtt/local_mqtt_event.h"
#include "panel/kivo_leds.h"
#include "panel/kivo_panel_hooks.h"
#include "platform/kivo_paths.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_fd.h"
#include "runtime/kivo_file_tools.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_shell.h"
#include "runtime/kivo_system.h"
#include "runtime/kivo_thread.h"

// Logs under the key's own log level with the calling function's name and line; `##__VA_ARGS__`
// lets a call pass only the format.
#define KEY_LOG(fmt, ...) panel_log_write(LOGLEVEL_KEY, __func__, __LINE__, fmt, ##__VA_ARGS__)

namespace {

// A burst of this many presses or more resets the radio network on a unit
// with the test file.
constexpr int kBroadcastPresses = 18;
// A finished burst of 5 to kBroadcastPresses - 1 presses (5 to 17) enters pairing, and fewer than
// 5 cancel the confirmations; see burst_end.
constexpr int kPairingPresses = 5;
// The radio scene that makes the fastcon devices forget their network.
constexpr unsigned kForgetNetworkScene = 253;
constexpr int64_t kResetSyncMs = 5000;       // announcements leave before the wipe
// The wait in hold_reset between the key's release and the reboot.
constexpr int64_t kRebootAfterResetMs = 7000;
// In broadcast_reset, the pause between the forget-network broadcast and the wipe;
// kBroadcastRebootMs is the pause between the wipe and the reboot.
constexpr int64_t kBroadcastSettleMs = 3000;
constexpr int64_t kBroadcastRebootMs = 1000;
// The longest sleep of wait_for_release between two checks of the level.
constexpr int64_t kReleaseCheckMs = 1000;
// One hour: the monitor's wait when key_next_deadline returns 0, that is, when only an input can
// change the machine; an input still wakes it at once.
constexpr int64_t kIdleWaitMs = 3600 * 1000;
// The idle time after which a burst's count is forgotten.
constexpr int64_t kCountForgetMs = KEY_BURST_END_MS + 10;
// Fixed addresses of the wired interfaces for the factory test station.
constexpr const char* kFactoryEth0Addr = "192.168.10.10";
constexpr const char* kFactoryEth1Addr = "192.168.20.10";
constexpr const char* kFactoryNetmask = "255.255.255.0";
// Each of the killall and ifconfig commands in factory_enter may take at most 10 s.
constexpr int kNetCmdTimeoutMs = 10000;

// The single key record; all code here works on key[0] or a pointer to it.
key_class key[1];
kivo_thread_control g_monitor;  // its lock and cv carry the inputs to the monitor
// g_taken counts the levels key_input_level has stored, and g_handled holds the g_taken value the
// monitor last finished with, so a test can wait until the two match.
std::atomic<uint64_t> g_taken{0};
std::atomic<uint64_t> g_handled{0};

// While set, configuration_key_handler returns at once; it is cleared by key_ctrl_lock_set(false)
// or by a "/host" restore failure.
std::atomic<bool> f_key_ctrl_lock{false};
// Pending confirmations set from outside; confirming() reads both, and burst_end and the exit
// functions clear them.
std::atomic<bool> f_ready_restore{false};
std::atomic<bool> f_ready_backup{false};
// bk_state_t values kept as int in the atomics; only the "/host" listener and key_stop_for_test
// write them.
std::atomic<int> key_backup_state{static_cast<int>(bk_state_t::IDLE)};
std::atomic<int> key_restore_state{static_cast<int>(bk_state_t::IDLE)};
// Becomes 1 when "/host" reports factory "exit" and goes back to 0 on factory "enter".
std::atomic<int> topicOfExitFactory{0};
// Set from the start of a key reset; it is cleared only if kivo_reboot returns.
std::atomic<bool> g_reset_running{false};

// Only a panel_test_node_state of 2 marks a test unit.
bool test_unit() { return panel_test_node_state() == 2; }

// ---- actions --------------------------------------------------------------------

// Waits until the key is released (or the monitor is stopped), waking for
// the release itself and at least once a second.
void wait_for_release() {
  // The level is checked under the monitor's lock, and the wait releases it; key_input_level
  // stores the level and notifies under the same lock, so a release is not missed, and the 1 s
  // timeout rechecks anyway.
  std::unique_lock<std::mutex> lk(g_monitor.lock);
  while (!g_monitor.stopping && key[0].eleLevel.load() != KEY_LEVEL_LOW)
    (void)kivo_clock_wait_for(g_monitor.cv, lk, kReleaseCheckMs,
                              [] { return g_monitor.stopping || key[0].eleLevel.load() == KEY_LEVEL_LOW; });
  // This wait runs inside a monitor pass, so every input taken so far, the release among them, is
  // marked handled here.
  g_handled.store(g_taken.load());  // the release is this wait's input
}

// Clears the counted presses and restarts the idle time at the current time.
void back_to_idle(key_class* k) {
  k->state = KEY_IDLE;
  k->touch_continue_count = 0;
  k->state_since_ms = kivo_clock_mono_ms();
}

// The 10 s hold: reset now, reboot only once the key is released.
void hold_reset(key_class* k) {
  // Set before factory_reset, so key_factory_reset_running is already true when the "/key" "reset"
  // announcement goes out.
  g_reset_running.store(true);
  factory_reset();
  const char* record = "reset";
  (void)kivo_record_log(kivo_path(KIVO_PATH_SYSTEM_OPER_LOG), record, strlen(record));
  // The wipe is already done while the key may still be held; the reboot waits for the release and
  // then kRebootAfterResetMs.
  wait_for_release();
  KEY_LOG("======reset done,will reboot after 5s =======\n\n");
  KIVO_LOGI("the key is released, the host reboots in %lld ms\n", static_cast<long long>(kRebootAfterResetMs));
  kivo_clock_sleep_ms(kRebootAfterResetMs);
  KEY_LOG("reboot.....\n\n");
  (void)even_reset_done();
  kivo_reboot();
  // These two steps run only if kivo_reboot returns.
  g_reset_running.store(false);
  back_to_idle(k);
}

// The radio network forgotten and the host reset, on a test unit.
void broadcast_reset(key_class* k) {
  KIVO_LOGI("--------enter reset broadcast -------------\n");
  g_reset_running.store(true);
  (void)kivo_fastcon_scene_broadcast(kForgetNetworkScene);
  kivo_clock_sleep_ms(kBroadcastSettleMs);
  factory_reset();
  const char* record = "reset Broadcast";
  (void)kivo_record_log(kivo_path(KIVO_PATH_SYSTEM_OPER_LOG), record, strlen(record));
  kivo_clock_sleep_ms(kBroadcastRebootMs);
  kivo_reboot();
  g_reset_running.store(false);
  back_to_idle(k);
}

// The burst is over: its count decides.
void burst_end(key_class* k) {
  // Called by configuration_key_handler once KEY_BURST_END_MS have passed since the last counted
  // release.
  const int n = k->touch_continue_count;
  // A pending backup confirmation takes a burst of any size: the backup is announced and the
  // confirmation cleared.
  if (f_ready_backup.load()) {
    (void)enter_backup_state();
    exit_ready_backup_state();
    k->touch_continue_count = 0;
    return;
  }
  // 1 to 4 presses cancel both confirmations.
  if (n < kPairingPresses) {
    exit_ready_restore_state();
    exit_ready_backup_state();
    k->touch_continue_count = 0;
    return;
  }
  // 5 to 17 presses announce pairing; the confirmation flags are left as they are.
  if (n < kBroadcastPresses) {
    k->touch_continue_count = 0;
    KIVO_LOGI("--------enter matching -------------\n");
    (void)enter_pair_net_state();
    return;
  }
  // 18 or more presses act only if the test config file exists; otherwise the count stays until
  // key_value_reflush forgets it at kCountForgetMs.
  if (access(kivo_path(KIVO_PATH_TEST_CONFIG), F_OK) == 0) {
    k->touch_continue_count = 0;
    broadcast_reset(k);
  }
  // Otherwise nothing: the count is forgotten with the idle time.
}

// While either confirmation is pending, the idle time does not forget the count.
bool confirming() { return f_ready_backup.load() || f_ready_restore.load(); }

// The monitor thread: a pass of the machine and the actions for each input
// and each moment the machine can change, sleeping in between.
void* key_monitor(void*) noexcept {
  // Each loop records g_taken, unlocks, runs the pass and the actions, marks that input handled,
  // then computes the next deadline; long actions such as hold_reset therefore never hold the lock
  // that key_input_level needs.
  key_class* k = &key[0];
  std::unique_lock<std::mutex> lk(g_monitor.lock);
  while (!g_monitor.stopping) {
    const uint64_t taken = g_taken.load();
    lk.unlock();
    const int64_t now = kivo_clock_mono_ms();
    key_value_reflush(k, now);
    if (k->key_handle_func) k->key_handle_func(k, now);
    g_handled.store(taken);
    const int64_t after = kivo_clock_mono_ms();
    const int64_t next = key_next_deadline(k, after);
    lk.lock();
    // An input that came in during the pass, or a stop request, starts the next loop at once
    // without waiting.
    if (g_monitor.stopping || g_taken.load() != taken) continue;
    // A deadline already due gets another pass right away.
    if (next != 0 && next <= after) continue;
    // The predicate ends the wait early on any new input or on stop.
    const int64_t wait = next == 0 ? kIdleWaitMs : next - after;
    (void)kivo_clock_wait_for(g_monitor.cv, lk, wait,
                              [taken] { return g_monitor.stopping || g_taken.load() != taken; });
  }
  g_monitor.leave(lk);
  return nullptr;
}

// ---- "/host" listener -------------------------------------------------------------

void factory_enter() {
  // Entering factory mode clears an earlier "exit".
  topicOfExitFactory.store(0);
  const kivo_panel_hooks_t hooks = kivo_panel_hooks();
  // The hook is optional and runs only when set.
  if (hooks.factory_enter) hooks.factory_enter();
  // The test station reaches the wired interfaces at fixed addresses.
  (void)kivo_run_argv({"killall", "udhcpc"}, nullptr, kNetCmdTimeoutMs);
  (void)kivo_run_argv({"ifconfig", "eth0", kFactoryEth0Addr, "netmask", kFactoryNetmask, "up"}, nullptr,
                      kNetCmdTimeoutMs);
  (void)kivo_run_argv({"ifconfig", "eth1", kFactoryEth1Addr, "netmask", kFactoryNetmask, "up"}, nullptr,
                      kNetCmdTimeoutMs);
}

void* key_server_sub(void*) noexcept {
  // Subscribes client "key_server" to "/host" with mqttevent_cb_handler as the callback; the
  // thread ends when the call returns.
  static const char* const kTopics[] = {"/host"};
  (void)local_sub_topic_3("key_server", kTopics, 1, mqttevent_cb_handler);
  return nullptr;
}

}  // namespace

// ---- the machine ------------------------------------------------------------------

key_class* key_get() { return &key[0]; }

void key_input_level(int value) {
  // Only 0 and 1 are used; input key events also report 2 for autorepeat, and that is dropped
  // here.
  if (value != KEY_LEVEL_LOW && value != KEY_LEVEL_HIGH) {
    KEY_LOG("key value %d ignored\n", value);
    return;
  }
  // The level and the g_taken increment are done under the monitor's lock, so the monitor's check
  // of g_taken before it waits cannot miss this notify.
  std::lock_guard<std::mutex> g(g_monitor.lock);
  key[0].eleLevel.store(value);
  g_taken.fetch_add(1);
  g_monitor.cv.notify_all();
}

// Each call moves at most one state, and key_next_deadline returns `now` wherever another step is
// due at once; for example, a press seen at t=1000 enters READY_PRESS, and a pass at 1050 with the
// level still high enters PRESS and sets press_since_ms=1050.
void key_value_reflush(key_class* k, int64_t now) {
  const bool pressed = k->eleLevel.load() == KEY_LEVEL_HIGH;
  switch (k->state) {
    case KEY_IDLE:
      if (pressed) {
        k->state = KEY_READY_PRESS;
        k->state_since_ms = now;
      } else if (k->touch_continue_count > 0 && now - k->state_since_ms >= kCountForgetMs && !confirming()) {
        k->touch_continue_count = 0;
      }
      break;
    case KEY_READY_PRESS:
      if (!pressed) {
        // A bounce also restarts the idle time, which delays the end of a burst in progress.
        k->state = KEY_IDLE;  // a bounce
        k->state_since_ms = now;
      } else if (now - k->state_since_ms >= KEY_DEBOUNCE_MS) {
        k->state = KEY_PRESS;
        k->state_since_ms = k->press_since_ms = now;
      }
      break;
    case KEY_PRESS:
      if (!pressed) {
        k->state = KEY_READY_RELEASE;
        k->state_since_ms = now;
      }
      break;
    case KEY_READY_RELEASE:
      if (pressed) {
        // state_since_ms is left alone here; the next release sets it again.
        k->state = KEY_PRESS;  // the hold goes on
      } else if (now - k->state_since_ms >= KEY_RELEASE_DEBOUNCE_MS) {
        k->state = KEY_RELEASE;
        k->state_since_ms = now;
        ++k->touch_continue_count;
      }
      break;
    case KEY_RELEASE:
      // The single pass in RELEASE lets configuration_key_handler act on the release;
      // state_since_ms keeps the release time.
      k->state = KEY_IDLE;  // the idle time runs from the release
      KEY_LOG("touch one times!\n\n");
      break;
  }
}

// Returns an absolute monotonic time: `now` means pass again at once, and 0 means only an input
// can change the machine.
int64_t key_next_deadline(const key_class* k, int64_t now) {
  const bool pressed = k->eleLevel.load() == KEY_LEVEL_HIGH;
  switch (k->state) {
    case KEY_IDLE:
      if (pressed) return now;
      if (k->touch_continue_count > 0) {
        // Example: last release at t=5000 with a count of 3 gives 7000 (burst end); at 7000 it
        // gives 7010 (forget); after that it gives 0.
        if (now < k->state_since_ms + KEY_BURST_END_MS) return k->state_since_ms + KEY_BURST_END_MS;
        if (now < k->state_since_ms + kCountForgetMs) return k->state_since_ms + kCountForgetMs;
      }
      return 0;
    case KEY_READY_PRESS:
      return pressed ? k->state_since_ms + KEY_DEBOUNCE_MS : now;
    case KEY_PRESS:
      if (!pressed) return now;
      // While the key is held, the monitor wakes once, at the 10 s hold; after that, only a
      // release wakes it.
      return now < k->press_since_ms + KEY_HOLD_RESET_MS ? k->press_since_ms + KEY_HOLD_RESET_MS : 0;
    case KEY_READY_RELEASE:
      return pressed ? now : k->state_since_ms + KEY_RELEASE_DEBOUNCE_MS;
    case KEY_RELEASE:
      return now;
  }
  return 0;
}

// Runs after each pass and acts on the state that pass left.
void configuration_key_handler(key_class* k, int64_t now) {
  if (f_key_ctrl_lock.load()) return;
  const bool tester = test_unit();
  switch (k->state) {
    case KEY_PRESS:
      if (tester) {
        // A test unit shows its presses on the LED and does nothing else.
        if (!k->test_led_on) (void)led_open(LED_SYS);
        k->test_led_on = true;
      } else if (now - k->press_since_ms >= KEY_HOLD_RESET_MS && panel_factory_mode() == 0) {
        hold_reset(k);
      }
      break;
    case KEY_RELEASE:
      // A release closes a lit LED even if the unit is no longer a test unit.
      if (tester || k->test_led_on) {
        if (k->test_led_on) (void)led_close(LED_SYS);
        k->test_led_on = false;
      } else if (!confirming() && (led_events_queue_has(LED_SYS, HOST_BACKUP_FAIL) ||
                                   led_events_queue_has(LED_SYS, HOST_RESTORE_FAIL))) {
        // A press ends a failure display and counts for nothing else.
        host_restore_fail_interrupt_api();
        host_backup_fail_interrupt_api();
        k->touch_continue_count = 0;
      }
      break;
    case KEY_IDLE:
      // Runs only on a non-test unit; burst_end clears the count in most branches, so it runs once
      // per burst.
      if (!tester && k->touch_continue_count > 0 && now - k->state_since_ms >= KEY_BURST_END_MS) burst_end(k);
      break;
    default:
      break;
  }
}

// ---- capture -------------------------------------------------------------------------

void* key_event_capture_task(void* arg) noexcept {
  // A null argument falls back to key[0].
  key_class* k = arg ? static_cast<key_class*>(arg) : &key[0];
  kivo_fd_t fd(open(k->keyvalue_path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    KIVO_LOGW("!!!!!!!!!! Failed to open key event file !!!!!!!!\n");
    return nullptr;
  }
  KEY_LOG("Listening for events on %s...\n\n", k->keyvalue_path);
  unsigned char ev[KEY_EVENT_SIZE];
  for (;;) {
    // Reads one whole record at a time; EINTR is retried, and any error or short read ends the
    // thread, after which no input reaches the monitor.
    const ssize_t n = read(fd.get(), ev, sizeof ev);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof ev)) {
      if (n < 0)
        KIVO_LOGW("Failed to read the key events of %s (%s), key capture ends\n", k->keyvalue_path, strerror(errno));
      else
        KIVO_LOGW("Failed to read a whole key event of %s (%zd bytes), key capture ends\n", k->keyvalue_path, n);
      return nullptr;
    }
    // struct input_event on a 64-bit board: 16 bytes of time, then type
    // (16 bits), code (16 bits) and value (32 bits).
    uint16_t type = 0, code = 0;
    int32_t value = 0;
    memcpy(&type, ev + 16, sizeof type);
    memcpy(&code, ev + 18, sizeof code);
    memcpy(&value, ev + 20, sizeof value);
    // Type 1 is EV_KEY; other event types, sync reports among them, are skipped.
    if (type != 1) {
      KEY_LOG("other event:%d\n", type);
      continue;
    }
    // Only the record's own code, 240 by default, is used.
    if (code != k->code) continue;
    KEY_LOG("Key %d ; value:%d\n\n", code, value);
    key_input_level(value);
  }
}

// ---- start ---------------------------------------------------------------------------

int key_init() {
  key_class* k = &key[0];
  // The board path is copied and cut to fit the 128-byte field.
  snprintf(k->keyvalue_path, sizeof k->keyvalue_path, "%s", kivo_path(KIVO_PATH_KEY_INPUT));
  k->key_handle_func = configuration_key_handler;
  k->state_since_ms = kivo_clock_mono_ms();
  // If the monitor fails to start, the capture thread is not started; if the capture thread fails,
  // the monitor keeps running and -1 is returned.
  if (g_monitor.start(key_monitor, nullptr, "key_monitor") != 0) return -1;
  pthread_t tid;
  if (kivo_pthread_create_detach(&tid, nullptr, key_event_capture_task, k, "key_event_capture_task") != 0) return -1;
  return 0;
}

int server_key() {
  const int rc = key_init();
  pthread_t tid;
  // The listener starts even when key_init fails; the result is key_init's unless this thread
  // cannot be created.
  if (kivo_pthread_create_detach(&tid, nullptr, key_server_sub, nullptr, "key_server") != 0) return -1;
  return rc;
}

// ---- announcements --------------------------------------------------------------------

int event_type1_publish(const char* topic, const char* column, const char* text, int number) {
  if (!topic || !column) {
    KEY_LOG("topic or cols is NULL!\n");
    return -1;
  }
  cJSON* cols = cJSON_CreateArray();
  if (!cols) {
    KEY_LOG("cjson_cols is NULL!\n");
    return -1;
  }
  cJSON_AddItemToArray(cols, cJSON_CreateString(column));
  cJSON* dat = cJSON_CreateArray();
  if (!dat) {
    cJSON_Delete(cols);
    KEY_LOG("cjson_dat is NULL!\n");
    return -1;
  }
  // A null `text` sends `number` as a JSON number.
  cJSON_AddItemToArray(dat, text ? cJSON_CreateString(text) : cJSON_CreateNumber(number));
  cJSON* plaintext = event_msg_plaintext_aseemble(cols, dat);
  if (!plaintext) {
    KEY_LOG("plaintext is NULL!\n");
    return -1;
  }
  const std::string mac = product_get_host_mac_str();
  kivo_cjson_ptr payload(event_msg_payload_aseemble(mac.c_str(), "", product_get_mid_str().c_str(), plaintext));
  if (!payload) return -1;
  // The payload is printed to a string and wrapped in a package that has the host MAC as both ids.
  kivo_cjson_ptr env(event_msg_package_aseemble(mac.c_str(), 0, mac.c_str(), 0, event_msg_print(payload.get()).c_str()));
  if (!env) return -1;
  const std::string msg = event_msg_print(env.get());
  // Returns 0 only when mqtt_event_publish returns 0.
  return mqtt_event_publish(topic, msg.c_str(), msg.size(), 0) == 0 ? 0 : -1;
}

int enter_pair_net_state() { return event_type1_publish("/key", "key", "matching", 0); }
int enter_backup_state() { return event_type1_publish("/key", "key", "backup", 0); }
int even_enter_reset() { return event_type1_publish("/key", "key", "reset", 0); }
int even_reset_done() { return event_type1_publish("/host", "reset", "done", 0); }

void enter_ready_restore_state() { f_ready_restore.store(true); }
void enter_ready_backup_state() { f_ready_backup.store(true); }
void exit_ready_restore_state() { f_ready_restore.store(false); }
void exit_ready_backup_state() { f_ready_backup.store(false); }
void key_ctrl_lock_set(bool locked) { f_key_ctrl_lock.store(locked); }
bk_state_t key_backup_state_get() { return static_cast<bk_state_t>(key_backup_state.load()); }
bk_state_t key_restore_state_get() { return static_cast<bk_state_t>(key_restore_state.load()); }
int key_topic_of_exit_factory() { return topicOfExitFactory.load(); }
bool key_factory_reset_running() { return g_reset_running.load(); }

// ---- factory reset --------------------------------------------------------------------

void factory_reset() {
  // A failed announcement is only logged; the reset goes on.
  if (even_enter_reset() == 0)
    KEY_LOG("key event publish success\n\n");
  else
    KIVO_LOGW("key event publish failure\n");
  host_led_reset_api();
  KIVO_LOGI("the Home Host is ready to factory reset!!!!!!!!!!!!!!\n");
  KEY_LOG("delay 3 seconds,waiting to sync.....\n");
  // This wait after the announcement and the LED comes before anything is removed.
  kivo_clock_sleep_ms(kResetSyncMs);
  // The databases and the device status go first, each inside the board root.
  const std::string data = kivo_path(KIVO_PATH_DATA_DIR);
  const std::string database = kivo_path_join(KIVO_PATH_CONF_DIR, "/database");
  KIVO_LOGI("remove %s/*.db\n", data.c_str());
  (void)kivo_remove_matching(data.c_str(), "*.db");
  KIVO_LOGI("remove %s/fastcon_*.db\n", database.c_str());
  (void)kivo_remove_matching(database.c_str(), "fastcon_*.db");
  KIVO_LOGI("remove %s/deviceStatus\n", data.c_str());
  (void)kivo_remove_tree((data + "/deviceStatus").c_str());
  KIVO_LOGI("remove %s/sqlite*.*\n", data.c_str());
  (void)kivo_remove_matching(data.c_str(), "sqlite*.*");
  // The stored identity and configuration; the registry saver stops first.
  kivo_host_reset(nullptr, nullptr, 0, nullptr);
}

// ---- "/host" listener ------------------------------------------------------------------

void mqttevent_cb_handler(const char* topic, const char* payload) {
  if (!topic || !payload) return;
  // The payload is unpacked with the product's random key into a cJSON tree that `plain` owns.
  kivo_cjson_ptr plain(local_mqtt_get_pack_str(payload, product_get_random_key().c_str(), 1));
  if (!plain) {
    KEY_LOG("ec_plaintext is NULL\n");
    return;
  }
  const cJSON* cols = cJSON_GetObjectItemCaseSensitive(plain.get(), "cols");
  const cJSON* dat = cJSON_GetObjectItemCaseSensitive(plain.get(), "dat");
  if (!cJSON_IsArray(cols) || cJSON_GetArraySize(cols) < 1) {
    KEY_LOG("ec_cols is NULL\n");
    return;
  }
  if (!cJSON_IsArray(dat) || cJSON_GetArraySize(dat) < 1) {
    KEY_LOG("ec_dat is NULL\n");
    return;
  }
  // Only the first element of each array is read, and both must be strings.
  const cJSON* col = cJSON_GetArrayItem(cols, 0);
  const cJSON* val = cJSON_GetArrayItem(dat, 0);
  if (!cJSON_IsString(col) || !cJSON_IsString(val)) {
    KEY_LOG("class_array is NULL\n");
    return;
  }
  const std::string c = col->valuestring, v = val->valuestring;
  // Unknown columns and values are ignored.
  if (c == "factory") {
    if (v == "enter")
      factory_enter();
    else if (v == "exit")
      topicOfExitFactory.store(1);
  } else if (c == "backup") {
    if (v == "success") {
      // Success sets IDLE, not SUCCESS.
      key_backup_state.store(static_cast<int>(bk_state_t::IDLE));
      KEY_LOG("backup  success\n");
    } else if (v == "fail") {
      key_backup_state.store(static_cast<int>(bk_state_t::FAIL));
      KEY_LOG("backup  failure\n");
    }
  } else if (c == "restore") {
    if (v == "success") {
      key_restore_state.store(static_cast<int>(bk_state_t::IDLE));
    } else if (v == "fail") {
      key_restore_state.store(static_cast<int>(bk_state_t::FAIL));
      // A restore failure also unlocks the key.
      f_key_ctrl_lock.store(false);
    }
  }
}

// ---- test support -----------------------------------------------------------------------

uint64_t key_inputs_taken() { return g_taken.load(); }
uint64_t key_inputs_handled() { return g_handled.load(); }

// Like key_init without the input path or the capture thread.
int key_monitor_start_for_test() {
  key_class* k = &key[0];
  k->key_handle_func = configuration_key_handler;
  k->state_since_ms = kivo_clock_mono_ms();
  return g_monitor.start(key_monitor, nullptr, "key_monitor") == 0 ? 0 : -1;
}

void key_stop_for_test() {
  // The monitor is stopped first, then the record and every flag are reset; a state store of 0 is
  // IDLE.
  g_monitor.stop();
  key_class* k = &key[0];
  k->state = KEY_IDLE;
  k->touch_continue_count = 0;
  k->test_led_on = false;
  k->eleLevel.store(KEY_LEVEL_LOW);
  g_taken.store(0);
  g_handled.store(0);
  f_key_ctrl_lock.store(false);
  f_ready_restore.store(false);
  f_ready_backup.store(false);
  key_backup_state.store(0);
  key_restore_state.store(0);
  topicOfExitFactory.store(0);
  g_reset_running.store(false);
}
