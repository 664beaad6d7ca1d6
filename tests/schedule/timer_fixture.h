// Fixture of the user-timer tests: the home identity, a model configuration
// with timer limits, registered devices (a CAN device whose commands are
// relayed on the bus, a central controller, a fastcon channel), the
// announcements of the timer service captured, and what the control router
// published for a device read back.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "schedule/kivo_timer_app.h"

inline constexpr const char* kCan = "a1b2c3d4e501";         // model 70001: 2 timers
inline constexpr const char* kCentral = "a1b2c3d4e5020001";  // model 70503: 2 timers per channel
inline constexpr const char* kFastcon = "a1b2c3d4e50301";    // model 80001: the default 5
inline constexpr const char* kNoModel = "a1b2c3d4e504";      // model 99999, not configured
inline constexpr const char* kTimerDevKey = "DevKey0123456789";
inline constexpr const char* kPowOn = R"({"opt":["Pow"],"p":[1]})";

// Seconds of the UTC+8 wall time "YYYY-MM-DD hh:mm:ss".
time_t wall8(const char* text);
// The UTC+8 wall text of `t`.
std::string text8(time_t t);

class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Announcements (event, text) since the last call.
  static std::vector<std::pair<int, std::string>> notices();
  // The control commands the router published for `mac` since the last call,
  // opened with the device key.
  static std::vector<std::string> commands_to(const char* mac);
  // A timer of `list` (copied), or a timer with id -1 when there is none.
  static timer_node_s node_of(timer_app_list_t* list, const char* mac, int32_t tid);
  static int add(timer_app_list_t* list, const char* mac, int32_t tid, int32_t pday, int32_t hour, int32_t min,
                 const char* action = kPowOn, int32_t enable = 1);
  static void clear(timer_app_list_t* list);

  timer_app_list_t list_;
};
