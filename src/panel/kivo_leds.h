// The status LED: what the host shows on its one front-panel LED.
//
// Host states are posted as events into seven priority queues (0 highest);
// the front event of the highest-priority queue that holds one owns the LED
// and selects its pattern: off, steady on, an endless blink, or a counted
// blink that calls back when it ends. States come from the host's own code
// (start-up, the key, the factory test) and from "/key" and "/host" events on
// the local bus (client "leds_server").
//
// One engine thread ("leds_handler") runs the scheduler after every change
// of the queues and plays the pattern on the brightness file (board path
// KIVO_PATH_LED_BRIGHTNESS) by writing "1" or "0". It sleeps until the next
// phase change of a blink, or until a change arrives, so an LED that does not
// blink costs no wake-up. Periods are given in ticks of 10 ms.
//
// Locks: the queues have their own mutex (posting, removing, resolving);
// the pattern has another, which the engine takes to read and advance it.
// Neither is held while the file is written or a completion callback runs.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

enum led_state_t : int32_t { LED_OFF = 0, LED_ON = 1 };

enum led_ctrl_t : int32_t {
  LED_CLOSE = 0,
  LED_OPEN = 1,
  LED_BLINK_SINGLE = 2,
  LED_BLINK_LOOP = 3,
  LED_BLINK_TIMES = 4,
};

// The LEDs of the board: one.
enum led_index_t : int32_t { LED_SYS = 0, LED_COUNT = 1 };

// Host states, the event types of the queues.
enum led_host_state_t : int32_t {
  HOST_POWEROFF = 0,
  HOST_SYS_START = 1,
  HOST_STARTING = 2,
  HOST_STARTED = 3,
  HOST_RESETING = 4,
  HOST_PAIRING = 5,
  HOST_RESTORE_COMFIRM = 6,
  HOST_BACKUP_COMFIRM = 7,
  HOST_RESTORING = 8,
  HOST_BACKUPING = 9,
  HOST_UNPAIR = 10,
  HOST_RESTORE_SUCCESS = 11,
  HOST_BACKUP_SUCCESS = 12,
  HOST_RESTORE_FAIL = 13,
  HOST_BACKUP_FAIL = 14,
  HOST_ABNORMAL_SYSTEM = 15,
  HOST_ABNORMAL_NET = 16,
  HOST_ABNORMAL_CAN = 17,
  HOST_ABNORMAL_485 = 18,
  HOST_NORMAL = 19,
  HOST_FACTORY_ENTER = 20,
  HOST_FACTORY_MODE = 21,
  HOST_RESTORE_EXIT = 22,
  HOST_BACKUP_EXIT = 23,
  HOST_CAN_UNPAIR = 24,
  HOST_485_UNPAIR = 25,
  HOST_CAN_NORMAL = 26,
  HOST_485_NORMAL = 27,
  HOST_NET_NORMAL = 28,
  HOST_CAN_IDLE = 29,
  HOST_485_IDLE = 30,
  HOST_MAX = 31,
  HOST_EMPTY = 32,  // a free queue slot
};

// Status of a queued event.
enum handle_t : int32_t {
  HABDLE_IDLE = 0,
  HANDLE_WAIT = 1,   // queued, not shown yet
  HANDLE_NOW = 2,    // showing
  HANDLE_BLOCK = 3,  // pre-empted by a higher priority
  HANDLE_DONE = 4,   // finished, removed by the next scheduler pass
};

inline constexpr int KIVO_LED_TICK_MS = 10;
inline constexpr int KIVO_LED_PRIORITIES = 7;

struct status_event_item_t {
  led_host_state_t type = HOST_EMPTY;
  handle_t status = HABDLE_IDLE;
};

// Priority of an event type (0 highest), -1 outside 0..30.
int led_state_priority(led_host_state_t type);

// ---- start-up ----------------------------------------------------------------

// Opens the brightness file, empties the queues, starts the engine thread and
// posts HOST_STARTING. 0, or -1 when the thread cannot start (or runs).
int leds_init();
// leds_init and the bus subscriber (client "leds_server" on "/key" and
// "/host"). 0 or -1.
int server_leds();
// Waits (at most 3 s) until the bus subscriber's subscription is in place, so
// an announcement made next (the pairing state at start-up) reaches the LED;
// false when it is not.
bool leds_subscription_wait();

// ---- host state APIs -----------------------------------------------------------

void host_led_starting_api();        // post HOST_STARTING
void host_led_started_api();         // resolve HOST_STARTING, post HOST_NORMAL
void host_led_reset_api();           // post HOST_RESETING
void host_led_factory_enter_api();   // post HOST_FACTORY_ENTER
void host_led_factory_exit_api();    // resolve HOST_FACTORY_ENTER and HOST_FACTORY_MODE
void host_backup_fail_interrupt_api();   // resolve HOST_BACKUP_FAIL
void host_restore_fail_interrupt_api();  // resolve HOST_RESTORE_FAIL

// ---- queues --------------------------------------------------------------------

// Posts `type` for LED `led`: 0, -1 for a type above 30 or a full queue, -2
// for an LED index other than 0.
int led_events_queue_add(int led, led_host_state_t type);
// Marks a queued `type` done (removed by the next scheduler pass). 0, or -1
// when it is not queued.
int led_events_queue_resolve(int led, led_host_state_t type);
// Takes a queued `type` out. 0, or -1 when it is not queued.
int led_events_queue_rm(int led, led_host_state_t type);
// Whether `type` is queued (in any status but done).
bool led_events_queue_has(int led, led_host_state_t type);

// ---- pattern -------------------------------------------------------------------

// While locked, the scheduler applies no pattern (the factory test drives
// the LED); HOST_FACTORY_MODE and a restore outcome unlock it.
void led_ctrl_lock();
void led_ctrl_unlock();
int is_led_ctrl_lock();
// Blinks LED `index`: `on_period` / `off_period` ticks, `blink_times` flashes
// (-1 endless), starting in the on phase; `cb` runs once after the last
// flash of a counted blink. 0, or -1 for another index, or a count of 0 or
// below -1.
int led_set_blink(int index, int on_period, int off_period, int blink_times, void (*cb)());
int led_open(int index);
int led_close(int index);
void leds_open_all();
void leds_close_all();

// The bus listener: "/key" and "/host" column events in a package under the
// host random key.
void event_mqtt_callback(const char* topic, const char* payload);

// ---- test support ----------------------------------------------------------------

// The queue of `priority`, front first.
std::vector<status_event_item_t> led_queue_snapshot(int priority);
// The pattern now: control and the on/off state last set.
led_ctrl_t led_control_get();
// Whether the engine waits with nothing left to do (no change to schedule,
// no write pending).
bool leds_idle_for_test();
// Called by the engine after each write of the file, with the value written.
void leds_set_write_observer_for_test(std::function<void(int value)> observer);
// Stops the engine thread, closes the file and empties the queues; the next
// leds_init starts afresh (the automatic pairing armed again).
void leds_stop_for_test();
