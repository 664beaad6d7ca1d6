// The configuration key: the host's one push button.
//
// A capture thread reads the key's input events (24-byte records: time,
// type, code, value) from the board path KIVO_PATH_KEY_INPUT and hands each
// level of key code 240 to the monitor thread. The monitor runs the state
// machine (50 ms press debounce, hold time, bursts ending 2 s after the last
// release) and the actions: a burst of 5 to 17 presses enters pairing, 1 to 4
// cancel a pending backup or restore confirmation, a hold of 10 s resets the
// host (the reboot follows only after the release), and on a unit with the
// test file 18 or more presses reset the radio network too. It wakes for an
// input event or for the next moment the state machine can change, never on
// a tick. Actions are announced on "/key" and "/host" as the app's own key
// events are, so the rest of the host reacts to the key as to a remote one.
//
// The "/host" listener (client "key_server") follows the backup and restore
// outcomes and the factory mode.
#pragma once

#include <atomic>
#include <cstdint>

enum key_state_t : int32_t {
  KEY_IDLE = 0,
  KEY_READY_PRESS = 1,
  KEY_PRESS = 2,
  KEY_READY_RELEASE = 3,
  KEY_RELEASE = 4,
};

enum key_eleLevel_t : int32_t { KEY_LEVEL_LOW = 0, KEY_LEVEL_HIGH = 1 };

// Backup / restore progress as the "/host" events report it.
enum class bk_state_t : int32_t { IDLE = 0, DONING = 1, SUCCESS = 2, FAIL = 3 };

// Timings of the state machine (ms).
inline constexpr int64_t KEY_DEBOUNCE_MS = 50;
inline constexpr int64_t KEY_RELEASE_DEBOUNCE_MS = 10;
inline constexpr int64_t KEY_BURST_END_MS = 2000;
inline constexpr int64_t KEY_HOLD_RESET_MS = 10000;
// The input key code of the configuration key.
inline constexpr int KEY_CODE_CONFIG = 240;
// Size of one input event record.
inline constexpr int KEY_EVENT_SIZE = 24;

struct key_class {
  char keyname[128] = "configurationKey";
  key_state_t state = KEY_IDLE;
  int touch_continue_count = 0;  // presses counted in the current burst
  int64_t state_since_ms = 0;    // when the current state (or the idle time) began
  int64_t press_since_ms = 0;    // when the debounced press began (hold time)
  char keyvalue_path[128] = {};
  int fp = -1;
  char check_cmd[128] = {};
  void (*key_handle_func)(key_class* key, int64_t now) = nullptr;
  std::atomic<int> eleLevel{KEY_LEVEL_LOW};  // written by the capture thread
  int code = KEY_CODE_CONFIG;
  bool test_led_on = false;  // a test unit's LED is lit for this press
};

// Starts the capture and monitor threads and the "/host" listener. 0 or -1.
int server_key();
// The capture and monitor threads. 0 or -1.
int key_init();

// Announcements.
int enter_pair_net_state();  // "/key" "key" "matching"
int enter_backup_state();    // "/key" "key" "backup"
int even_enter_reset();      // "/key" "key" "reset"
int even_reset_done();       // "/host" "reset" "done"
// A columns body {"cols":[column],"dat":[value]} in a bus payload of the host
// (host MAC, "" sub, host model) and a package with cid = tcid = host MAC,
// published on the local bus: `text` when given, else `number`. 0 or -1.
int event_type1_publish(const char* topic, const char* column, const char* text, int number);

// Confirmation states that the key's presses answer.
void enter_ready_restore_state();
void enter_ready_backup_state();
void exit_ready_restore_state();
void exit_ready_backup_state();
// While locked, presses have no effect.
void key_ctrl_lock_set(bool locked);
bk_state_t key_backup_state_get();
bk_state_t key_restore_state_get();
int key_topic_of_exit_factory();

// The factory reset: announcement, LED, the databases and device status
// removed (inside the board root, no shell), the host's data files cleared.
void factory_reset();

// Whether the key's own reset (a 10 s hold, or the reset broadcast of a test
// unit) runs: it wipes the host and reboots it itself, so the bus's reaction
// to its "/key" "reset" announcement leaves both to it.
bool key_factory_reset_running();

// The "/host" listener.
void mqttevent_cb_handler(const char* topic, const char* payload);

// ---- the machine, for the monitor thread and tests -------------------------

// The key record.
key_class* key_get();
// One level from the input (0 released, 1 pressed); other values are ignored.
void key_input_level(int value);
// One pass of the state machine at `now`.
void key_value_reflush(key_class* key, int64_t now);
// The actions after a pass.
void configuration_key_handler(key_class* key, int64_t now);
// When the machine can next change without input (0: only on input).
int64_t key_next_deadline(const key_class* key, int64_t now);

// The capture thread's body (reads key->keyvalue_path until it fails).
void* key_event_capture_task(void* arg) noexcept;

// ---- test support -----------------------------------------------------------

// Inputs taken and inputs the monitor has handled (a test waits until they match).
uint64_t key_inputs_taken();
uint64_t key_inputs_handled();
// Starts only the monitor thread (no capture, no listener). 0 or -1.
int key_monitor_start_for_test();
// Stops the monitor and resets the key record and flags.
void key_stop_for_test();
