// Internal to the identity store: the module state, its locks and the small
// copy/compare/save helpers shared by the kivo_info*.cpp files.
//
// Lock order: `persist` (serialises setters that save) before `lock` (guards
// the records). The flash lock is taken inside kivo_info_save/load and never
// calls back here. `lock` is never held across a shell command or a save.
#pragma once

#include <cstring>
#include <mutex>
#include <string>

#include "model/config/kivo_flash.h"
#include "model/identity/kivo_info.h"
#include "runtime/kivo_log.h"

namespace kivo_info_detail {

struct info_state {
  std::mutex lock;
  std::mutex persist;
  kivo_dev_info_t rec{};
  app_ins_info_t ins{};
  kivo_host_settings_t host{};
  kivo_info_hooks_t hooks;
  bool timers_refreshed = false;
};

info_state& state();

// Copy of a string field.
template <class R, size_t N>
std::string get_text(R info_state::*rec, char (R::*field)[N]) {
  info_state& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  const char* f = (s.*rec).*field;
  return std::string(f, strnlen(f, N));
}

template <class R, class T>
T get_value(R info_state::*rec, T R::*field) {
  info_state& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  return (s.*rec).*field;
}

template <class R, class T>
int set_value(R info_state::*rec, T R::*field, T v) {
  info_state& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  (s.*rec).*field = v;
  return 0;
}

// Length of `v` when it fits a field of N bytes with its terminator, else -1
// (logged with `what`).
template <size_t N>
int fitting_length(const char* v, const char* what) {
  size_t len = strnlen(v, N);
  if (len >= N) {
    KIVO_LOGW("%s is too long (max %zu)\n", what, N - 1);
    return -1;
  }
  return static_cast<int>(len);
}

// Stores `v` in a string field (refused when too long); no save.
template <class R, size_t N>
int set_text(R info_state::*rec, char (R::*field)[N], const char* v, const char* what) {
  if (!v) {
    KIVO_LOG_INVALID_ARG(what);
    return -2;
  }
  int len = fitting_length<N>(v, what);
  if (len < 0) return -1;
  info_state& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  char* f = (s.*rec).*field;
  std::memset(f, 0, N);
  std::memcpy(f, v, static_cast<size_t>(len));
  return 0;
}

// Stores `v` and saves it under `key` when it differs from the held value.
// Null, too long, or (when empty_refused) empty: -1, nothing changed.
template <class R, size_t N>
int set_text_saved(R info_state::*rec, char (R::*field)[N], const char* v, const char* key, bool empty_refused) {
  if (!v || (empty_refused && *v == '\0')) return -1;
  int len = fitting_length<N>(v, key);
  if (len < 0) return -1;
  info_state& s = state();
  std::lock_guard<std::mutex> p(s.persist);
  {
    std::lock_guard<std::mutex> g(s.lock);
    char* f = (s.*rec).*field;
    if (std::strcmp(f, v) == 0) return 0;
    std::memset(f, 0, N);
    std::memcpy(f, v, static_cast<size_t>(len));
  }
  (void)kivo_info_save(key, v, len, TYPE_STRING);  // a failure is logged there; memory keeps the value
  return 0;
}

// Stores a number and saves it as a 32-bit value when it changed.
template <class R, class T>
int set_number_saved(R info_state::*rec, T R::*field, T v, const char* key) {
  info_state& s = state();
  std::lock_guard<std::mutex> p(s.persist);
  {
    std::lock_guard<std::mutex> g(s.lock);
    if ((s.*rec).*field == v) return 0;
    (s.*rec).*field = v;
  }
  int32_t n = static_cast<int32_t>(v);
  (void)kivo_info_save(key, &n, sizeof n, TYPE_NUMBER);
  return 0;
}

inline constexpr auto REC = &info_state::rec;
inline constexpr auto INS = &info_state::ins;
inline constexpr auto HOST = &info_state::host;


}  // namespace kivo_info_detail
