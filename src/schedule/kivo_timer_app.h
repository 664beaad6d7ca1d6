// User timers and the scheduled host restart.
//
// The app schedules device actions ("light on at 07:30 on workdays"); the
// cloud's "AddTiming", "DeleteTiming" and "UpdateTiming" packets change the
// list (handler request_handle_time in protocol/handlers). The timers live in
// memory, per device, and for central controllers per switch channel; the bus
// side keeps the authoritative copy: every change and every run is published
// ("TimerBroadcast", "TimerInfo") and after a restart the list is restored
// from the retained "TimerInfo" message.
//
// Time base: every calendar computation is on the wall time of UTC+8 (the
// system clock is kept in UTC; 28800 s are added and the result is broken
// down as UTC), so the schedule does not depend on the TZ setting.
//
// When a timer runs. A timer runs at most once per scheduled minute: it is
// due in the first check that sees its scheduled minute (next run <= now <
// next run + 60 s); it then moves past that minute (a repeating timer to its
// next day, a once-only timer is disabled and reported). The thread checks
// every 20 s and at once after a change, so a minute always holds a check.
// A scheduled minute that passed without a check (the clock was set forward
// over it, or the host was held up) is not run late: it is logged as missed
// and the timer moves on to its first occurrence from the current minute.
// When the clock goes back (a check sees a time earlier than the last one)
// and after a clock calibration, every next run is recomputed from the new
// time, never choosing again the minute that timer last ran in; so setting
// the clock back over a run does not repeat it, and a timer whose time is
// now ahead again on a day it has not run runs.
//
// Locking: one lock guards the list; it is taken by the request pipeline
// (add, modify, delete, with the registry lock already held), the bus
// handlers (restore, emptying a device) and the check thread. Nothing slow
// runs under it: due actions are copied out and routed after it is released,
// and the registry lock is never taken while it is held.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Days on which a timer runs: bit n is weekday n (Sunday 0); 0 is once only.
enum timer_valid_pday_t : int32_t {
  SINGLE = 0,
  SUNDAY = 1,
  MONDAY = 2,
  TUESDAY = 4,
  WEDNESDAY = 8,
  THURSDAY = 16,
  FRIDAY = 32,
  SATURDAY = 64,
  WORKDAY = 31,
  EVERYDAY = 127,
  PDAY_MAX = 128,  // values from here on are illegal
};

struct kivo_date_t {
  timer_valid_pday_t pday = SINGLE;
  int32_t hour = 0;
  int32_t min = 0;
};

// One timer.
struct timer_node_s {
  int32_t timer_id = 0;         // the cloud's "timeid"
  kivo_date_t date_config;
  time_t date_actived = 0;      // the scheduled minute of its last run (0: never ran)
  time_t date_active_next = 0;  // the start of its next scheduled minute (UTC seconds)
  int32_t enable = 0;
  std::string cmd;              // the action {"opt":[…],"p":[…]} as received, unformatted
};
using timer_node_t = timer_node_s;

// The timers of one switch channel of a central controller.
struct timer_multi_node_s {
  std::string switch_name;  // e.g. Sw2 followed by the quote that closes it in "opt"
  int32_t timers_max = 0;
  std::vector<timer_node_s> node;
};

// All timers of one device.
struct dev_timer_s {
  char mac[17] = {};
  int32_t timers_max = 0;
  char isMultiSwitchNode = 0;             // 1: central controller, timers per channel
  std::vector<timer_node_s> node;         // plain devices
  std::vector<timer_multi_node_s> multi_node;
};

struct timer_app_list_t {
  std::vector<dev_timer_s> dev_timer_list;
  std::mutex oper_lock;
  time_t last_check = 0;  // wall time of the last check (to notice the clock going back)
};

// The host's list.
extern timer_app_list_t timer_app_list;

// The list lock (held for as long as the returned guard lives).
[[nodiscard]] std::unique_lock<std::mutex> timer_app_list_lock(timer_app_list_t* list);

// ---- timers -------------------------------------------------------------------

// A new enabled or disabled timer; null for a null action ("action is NULL"),
// a day set outside 0..127 ("pday is illegal") or a time outside 00:00..23:59.
std::unique_ptr<timer_node_s> timer_node_create(int32_t tid, int32_t pday, int32_t hour, int32_t min,
                                                int32_t enable, const char* action);

// Adds `node` to the timers of `mac` and computes its next run. 0; -1 invalid
// (null argument, timers_max <= 0, the device record of the other kind, no
// legal switch name for a central controller); -2 the timer id exists on the
// device; -3 the limit of the device (or of the channel) is reached.
int timer_node_Add(timer_app_list_t* list, std::unique_ptr<timer_node_s> node, const char* mac,
                   char isMultiSwitch, int32_t timers_max);
// Replaces the day set, time, enable flag and action of timer `tid` of `mac`
// and recomputes its next run (a central controller's timer moves to the
// channel its new action names when that channel has room). 0 or -1.
int timer_node_Modify(timer_app_list_t* list, const char* mac, int32_t tid, int32_t pday, int32_t hour,
                      int32_t min, int32_t enable, const char* action, char isMultiSwitch);
// Removes timer `tid` of `mac`. 0 or -1.
int timer_app_delete(timer_app_list_t* list, const char* mac, int32_t tid, char isMultiSwitch);
// Removes every timer of `mac` (the device was removed). The number removed.
int kivo_timer_app_empty(timer_app_list_t* list, const char* mac);
// Number of timers held.
int timer_app_count(timer_app_list_t* list);

// The switch name of an action for a central controller: the text from the
// first "Sw" of the printed "opt" array up to the next ',' or ']'. Empty when
// there is none or when it is longer than 63 characters.
std::string get_timer_node_switch_name(const char* action);

// ---- next runs ------------------------------------------------------------------

// The start (UTC seconds) of the first scheduled minute of `date` at or after
// `from`, on UTC+8 wall time: once-only timers today or tomorrow, others on
// the first day of their set (at most a week ahead).
time_t timer_next_run(const kivo_date_t& date, time_t from);
// Recomputes the next run of timer `tid` of `mac` from now (in channel
// `switchName` of a central controller, any channel when null). 0 or -1.
int timer_execute_time_set(timer_app_list_t* list, const char* mac, char isMultiSwitch, const char* switchName,
                           int32_t tid);
// After a run in the scheduled minute `ran`: a repeating timer moves to its
// next day, a once-only timer is disabled. 0 or -1.
int timer_executed_time_update(timer_app_list_t* list, const char* mac, char isMultiSwitch,
                               const char* switchName, int32_t tid, time_t ran);
// Recomputes every timer from now (after a clock calibration).
void timer_execute_time_refresh_all(timer_app_list_t* list);

// ---- texts --------------------------------------------------------------------------

// {"t":"Timedat","list":[{"mac","timeid","action","mday","hour","min","enable"}…]}
// over every device and channel; empty when the list is empty ("list is empty").
std::string timer_app_list_get_Timedat(timer_app_list_t* list);
// Restores the timers of a "Timedat" list (the bus's copy after a restart):
// each complete entry of a registered device is added with its model's limit.
// The number added, -1 for a list that is not an array.
int timer_app_restore(timer_app_list_t* list, const cJSON* entries);

// The limit of timers per device (or channel) of model `mid`: its "timers_max"
// in the model configuration, 5 without one; -1 for a model missing from the
// configuration or no configuration (every add refused).
int kivo_timer_max_quantity_get(const char* mid);

// ---- checks and the timer thread --------------------------------------------------

// One check of `list` at wall time `now`: due timers run (their actions routed
// to the devices after the list lock is released), passed minutes are logged,
// and every change is published. The number of actions routed.
int timer_app_check(timer_app_list_t* list, time_t now);
// Wakes the timer thread for a check now (after a change of the host's list).
void timer_app_wake();
// Starts the timer thread "kivo_timer_app" (a check every 20 s and after each
// change). 0, or -1 when it cannot start or already runs.
int server_timer_app();
// Test support: stops the timer thread and waits until it ended.
void server_timer_app_stop();

// Where changes and runs are announced: event 4114 (timer broadcast) with a
// request or notice text and 4115 (timer information) with the whole list;
// by default posted to the event loop. Tests capture them; null restores the
// default.
using timer_app_notify_t = std::function<void(int event, const std::string& text)>;
void timer_app_set_notifier(timer_app_notify_t fn);
// Announces `text` as event 4114 or 4115.
void timer_app_notify(int event, const std::string& text);
// Announces the whole list as timer information (an empty "list" when it is
// empty, so the bus's copy loses deleted timers too).
void timer_app_notify_list(timer_app_list_t* list);

// ---- scheduled restart -------------------------------------------------------------

// Services the restart thread reads; installed by the daemon. Unset: the run
// time is counted from the start of the thread, and no backup is running.
struct timer_app_restart_hooks_t {
  // Minutes the host has run (0 until the first minute passed).
  std::function<int()> run_minutes;
  // The backup state: 2 while a backup runs.
  std::function<int()> backup_status;
};
void timer_app_restart_set_hooks(const timer_app_restart_hooks_t& hooks);

// One look at the restart settings at wall time `now`: 1 when the stored
// restart time is this minute (UTC+8) and the host should restart, 0 when
// not, -1 when the restart cannot be armed (switch off, the clock not
// calibrated, or the stored time or interval invalid).
int timer_app_restart_due(time_t now);
// The restart itself: stores the next restart time (now + the interval in
// days), publishes the settings, waits while a backup runs and reboots
// through the command runner.
void timer_app_restart_run(time_t now);
// Starts the scheduled-restart thread. 0 or -1.
int server_timer_app_restart();
// Test support: stops the restart thread and waits until it ended.
void server_timer_app_restart_stop();
