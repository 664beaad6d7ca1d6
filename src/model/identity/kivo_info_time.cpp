// System time and clock calibration. A time text from the cloud is parsed
// strictly into local fields (six fields, each in range) and formatted again
// into our own buffer, so only text we produced reaches the clock tools, which
// run argv-style.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "model/identity/kivo_info.h"
#include "model/identity/kivo_info_state.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_shell.h"

using namespace kivo_info_detail;

namespace {

constexpr const char* kNtpServer = "pool.ntp.org";
// ntpdate is given 30 s before kivo_run_argv stops waiting.
constexpr int kNtpTimeoutMs = 30000;
// Output is cut to this size before the "offset" search.
constexpr size_t kNtpOutputMax = 1024;
constexpr size_t kTimeTextLen = 19;  // "YYYY-MM-DD hh:mm:ss"

// Gregorian rule: 2000 is a leap year and 1900 is not.
bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must already be 1..12, because it indexes the table with m - 1. parse_time_text checks the
// month before calling this.
int days_in_month(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// Reads `n` digits at `p`; -1 when one is not a digit.
int digits(const char* p, int n) {
  int v = 0;
  for (int i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return -1;
    v = v * 10 + (p[i] - '0');
  }
  return v;
}

// Parses exactly "YYYY-MM-DD hh:mm:ss" with every field in range.
bool parse_time_text(const char* text, struct tm* out) {
  if (std::strlen(text) != kTimeTextLen) return false;
  // Separators sit at fixed offsets, so a field can never be shorter or longer than its width.
  if (text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' || text[16] != ':') return false;
  int y = digits(text, 4), mo = digits(text + 5, 2), d = digits(text + 8, 2);
  int h = digits(text + 11, 2), mi = digits(text + 14, 2), s = digits(text + 17, 2);
  // A -1 from digits() fails these range tests, because every lower bound is 0 or more.
  if (y < 1970 || y > 2099 || mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 ||
      s > 59)
    return false;
  // Checks the day against the month: "2023-02-29" is rejected and "2024-02-29" is accepted.
  if (d > days_in_month(y, mo)) return false;
  *out = tm{};
  out->tm_year = y - 1900;
  out->tm_mon = mo - 1;
  out->tm_mday = d;
  out->tm_hour = h;
  out->tm_min = mi;
  out->tm_sec = s;
  // -1 lets mktime decide whether daylight saving applies.
  out->tm_isdst = -1;
  return true;
}

void format_time(time_t t, char* buf, size_t size) {
  struct tm lt {};
  localtime_r(&t, &lt);
  // Uses local time. A 20-byte buffer fits the 19 characters plus the terminator.
  std::strftime(buf, size, "%Y-%m-%d %H:%M:%S", &lt);
}

// The "YYYY-MM-DD hh:mm:ss" of the "Local time" line of timedatectl status.
std::string local_time_of_status(const std::string& status) {
  // Tries each 19-character window of the "Local time:" line until one parses, so the weekday and
  // zone name around the time are ignored. For example, "Local time: Tue 2024-05-14 10:20:30 CST"
  // yields "2024-05-14 10:20:30".
  size_t line = status.find("Local time:");
  if (line == std::string::npos) return {};
  size_t end = status.find('\n', line);
  std::string l = status.substr(line, end == std::string::npos ? std::string::npos : end - line);
  for (size_t i = 0; i + kTimeTextLen <= l.size(); ++i) {
    struct tm probe {};
    std::string candidate = l.substr(i, kTimeTextLen);
    if (parse_time_text(candidate.c_str(), &probe)) return candidate;
  }
  return {};
}

// Compares only the first 16 characters, down to the minute, so seconds that pass between setting
// and checking do not cause a failure.
int verify_clock(const char* expected) {
  std::string status;
  int rc = kivo_run_argv({"timedatectl", "status"}, &status);
  if (rc != 0 || status.empty()) {
    KIVO_LOGW("f_timestatus file popen is fail!\n");
    return -1;
  }
  std::string now = local_time_of_status(status);
  if (now.size() == kTimeTextLen && now.compare(0, 16, expected, 16) == 0) {
    KIVO_LOGI("RTC time set success!\n");
    return 0;
  }
  KIVO_LOGW("RTC time set fail! time:%s\n", now.c_str());
  return -1;
}

}  // namespace

std::string product_get_systime() {
  char buf[20];
  format_time(kivo_clock_wall(), buf, sizeof buf);
  (void)set_text(REC, &kivo_dev_info_t::systime, buf, "systime");
  return buf;
}

// The text is read as local time and shifted by timezone hours, which must be -12..14. For
// example, "2024-05-14 10:00:00" with timezone 8 is set as "2024-05-14 18:00:00". Automatic NTP is
// switched off around set-time and switched back on whatever the result.
int product_set_systime(const char* text, int timezone) {
  if (!text) {
    KIVO_LOG_INVALID_ARG("text");
    return -2;
  }
  struct tm fields {};
  if (!parse_time_text(text, &fields) || timezone < -12 || timezone > 14) {
    KIVO_LOGW("systime text is invalid: %.32s (timezone %d)\n", text, timezone);
    return -1;
  }
  // mktime returns -1 for a time it cannot represent, and that is treated as invalid input.
  time_t t = mktime(&fields);
  if (t == static_cast<time_t>(-1)) {
    KIVO_LOGW("systime text is invalid: %s\n", text);
    return -1;
  }
  t += static_cast<time_t>(timezone) * 3600;
  char buf[32];
  format_time(t, buf, sizeof buf);
  KIVO_LOGI("systime -> %s\n", buf);
  (void)kivo_run_argv({"timedatectl", "set-ntp", "false"});
  (void)kivo_run_argv({"timedatectl", "set-time", buf});
  int result = verify_clock(buf);
  (void)kivo_run_argv({"timedatectl", "set-ntp", "true"});
  return result;
}

// Success is judged only by "offset" in the output. The return code only chooses which failure
// message to log.
int product_synctime_autoSync() {
  std::string out;
  int rc = kivo_run_argv({"ntpdate", kNtpServer}, &out, kNtpTimeoutMs);
  if (out.size() > kNtpOutputMax) out.resize(kNtpOutputMax);
  if (out.empty()) {
    if (rc == -1) {
      KIVO_LOGW("popen failed!\n");
    } else {
      KIVO_LOGW("read failed!\n");
    }
    KIVO_LOGW("the ntpdate failed!\n");
    return -1;
  }
  if (out.find("offset") != std::string::npos) {
    KIVO_LOGI("the ntpdate success!\n");
    return 0;
  }
  KIVO_LOGW("the ntpdate failed!\n");
  return -1;
}

// time_calibration is 0 when idle, 1 while running and 2 when done. It is set to 1 under the lock
// before the slow commands run, so a concurrent call returns -1 instead of running them twice. A
// failure, including an unknown kind or a null text, resets it to 0 so a later call can retry.
int product_systime_calibrate(int kind, const char* text) {
  {
    std::lock_guard<std::mutex> g(state().lock);
    uint8_t& tc = state().rec.time_calibration;
    if (tc == 2) {
      KIVO_LOGI("the system time is calibrated!\n");
      return 0;
    }
    if (tc == 1) {
      KIVO_LOGW("the system time is calibrating!\n");
      return -1;
    }
    tc = 1;
  }
  int rc = -1;
  if (kind == 0) {
    KIVO_LOGI("calibrate the system time by manual,time:%s\n", text ? text : "");
    rc = text ? product_set_systime(text, 0) : -1;
  } else if (kind == 1) {
    KIVO_LOGI("calibrate the system time by automatic\n");
    rc = product_synctime_autoSync();
  } else {
    KIVO_LOGW("calibrate kind %d is unknown\n", kind);
  }
  std::function<void()> refresh;
  bool first = false;
  {
    std::lock_guard<std::mutex> g(state().lock);
    if (rc != 0) {
      state().rec.time_calibration = 0;
      return -1;
    }
    state().rec.time_calibration = 2;
    // The timer refresh runs only on a success that finds timers_refreshed false. The hook is
    // copied under the lock and called after the lock is released.
    first = !state().timers_refreshed;
    state().timers_refreshed = true;
    refresh = state().hooks.timers_refresh_all;
  }
  if (first) {
    if (refresh) {
      refresh();
    } else {
      KIVO_LOGW("user timers are not available\n");
    }
  }
  return 0;
}
