// Diagnostic output of the daemon.
//
// Three level schemes live side by side, one per family of modules:
//  - the main level (ordered levels E/W/I/D/V), used by the daemon's own modules;
//  - the panel category mask `log_level`, used by the panel utilities and the
//    local MQTT modules;
//  - the fastcon category mask `debug`, used by the fastcon modules.
// Every line is formatted into one buffer and written with a single write(2),
// so lines of different threads never interleave inside a line.
// All log functions are printf-checked at compile time.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

enum kivo_log_level_t : int32_t {
  KIVO_LOG_NONE = 0,
  KIVO_LOG_ERROR = 1,
  KIVO_LOG_WARN = 2,
  KIVO_LOG_INFO = 3,
  KIVO_LOG_DEBUG = 4,
  KIVO_LOG_VERBOSE = 5,
};

// Panel category bits.
enum log_level_t : int32_t {
  LOGLEVEL_485_INIT = 1,
  LOGLEVEL_485_RUN = 2,
  LOGLEVEL_KEY = 4,
  LOGLEVEL_EVENT = 8,
  LOGLEVEL_LED = 16,
  LOGLEVEL_MQTT = 32,
};

// Fastcon category bits (one byte).
typedef uint8_t debug_t;

void kivo_log_level_set(kivo_log_level_t level);
kivo_log_level_t kivo_log_level_get();

void panel_log_mask_set(int32_t mask);
int32_t panel_log_mask_get();
void fastcon_log_mask_set(debug_t mask);
debug_t fastcon_log_mask_get();

// Refreshes the cached time stamp from the clock (current time + 8 hours,
// converted as local time). Called by the 1-second timer.
void kivo_time_refresh();
// Prints the stamp "[%4d-%2d-%2d %2d:%2d:%2d]" without a line end.
void kivo_time_display();
// Writes the stamp text into `buf` (at least 24 bytes); returns its length.
int kivo_time_stamp(char* buf, size_t size);

// Main line form: stamp + text. `fmt` carries the whole "[L][%s][%d]: " prefix;
// the line prints only when `level` passes the main level.
void kivo_log_write(kivo_log_level_t level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The last 16 warning and error lines of the main form that were printed,
// oldest first, each without its line end and cut to 200 bytes.
std::vector<std::string> kivo_log_recent_warnings();
void kivo_log_recent_warnings_clear();
// Printed whatever the level, without a stamp (out-of-memory reports and the
// bracketed reports of the common tools).
void kivo_log_raw(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Panel line form: prints when `category` is set in the panel mask.
void panel_log_write(int32_t category, const char* func, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// Fastcon line form: prints when `category` is set in the fastcon mask.
void fastcon_log_write(debug_t category, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Where finished lines go. The default writes to standard output. Tests install
// a sink to capture lines; pass an empty function to restore the default.
using kivo_log_sink_t = std::function<void(std::string_view line)>;
void kivo_log_set_sink(kivo_log_sink_t sink);

#define KIVO_LOGE(fmt, ...) kivo_log_write(KIVO_LOG_ERROR, "[E][%s][%d]: " fmt, __func__, __LINE__, ##__VA_ARGS__)
#define KIVO_LOGW(fmt, ...) kivo_log_write(KIVO_LOG_WARN, "[W][%s][%d]: " fmt, __func__, __LINE__, ##__VA_ARGS__)
#define KIVO_LOGI(fmt, ...) kivo_log_write(KIVO_LOG_INFO, "[I][%s][%d]: " fmt, __func__, __LINE__, ##__VA_ARGS__)
#define KIVO_LOGD(fmt, ...) kivo_log_write(KIVO_LOG_DEBUG, "[D][%s][%d]: " fmt, __func__, __LINE__, ##__VA_ARGS__)
#define KIVO_LOGV(fmt, ...) kivo_log_write(KIVO_LOG_VERBOSE, "[V][%s][%d]: " fmt, __func__, __LINE__, ##__VA_ARGS__)

// "[E][%s][%d]: <KIVO_ERR_INVALID_ARG> !(%s)\n" naming the offending argument.
#define KIVO_LOG_INVALID_ARG(argname) KIVO_LOGE("<KIVO_ERR_INVALID_ARG> !(%s)\n", argname)
// Out-of-memory reports, printed whatever the level.
#define KIVO_LOG_NO_MEM_MALLOC(size, ptr) \
  kivo_log_raw("\n\r [W][%s][%d]:<KIVO_ERR_NO_MEM> Malloc size: %ld, ptr: %p", __func__, __LINE__, (long)(size), (void*)(ptr))
#define KIVO_LOG_NO_MEM_CALLOC(size, ptr) \
  kivo_log_raw("\n\r [W][%s][%d]:<KIVO_ERR_NO_MEM> Calloc size: %ld, ptr: %p", __func__, __LINE__, (long)(size), (void*)(ptr))

#define PANEL_LOG(category, fmt, ...) panel_log_write(category, __func__, __LINE__, fmt, ##__VA_ARGS__)
#define FASTCON_LOG(category, fmt, ...) fastcon_log_write(category, fmt, ##__VA_ARGS__)
