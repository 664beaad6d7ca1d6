// The plug-in version record. See kivo_so_config.h.
#include "update/kivo_so_config.h"

#include <cjson/cJSON.h>

#include <array>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/kivo_paths.h"
#include "runtime/kivo_file_tools.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"

namespace {

// Nine digits keep a part at most 999,999,999, so `value * 10 + digit` never overflows even a
// 32-bit long.
constexpr int kMaxVersionDigits = 9;

// When both locks are needed, save_lock is taken first and held across the edit and the file
// write; lock alone guards the cJSON tree and is held only briefly.
struct SoConfigState {
  std::mutex lock;        // the record
  std::mutex save_lock;   // one writer of the file at a time
  kivo_cjson_ptr record{cJSON_CreateObject()};
};

// Made once and never destroyed: the receiver thread may still read the
// record while the process exits.
SoConfigState& state() {
  // Function-local static initialisation runs once even when several threads make the first call
  // together.
  static SoConfigState* s = new SoConfigState;
  return *s;
}

// Prints the record under its lock.
std::string print_record() {
  SoConfigState& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  // A failed print gives an empty string, which save_locked_file treats as a failed save.
  kivo_cjson_text text(cJSON_Print(s.record.get()));
  return text ? std::string(text.get()) : std::string();
}

// The caller must hold save_lock. Returns -1 without touching the file when printing fails, and
// creates the configuration directory before writing.
int save_locked_file() {
  const std::string text = print_record();
  if (text.empty()) return -1;
  const char* path = kivo_path(KIVO_PATH_SO_CONFIG);
  if (create_directories(kivo_path(KIVO_PATH_CONF_DIR)) != 0 || kivo_file_write_atomic(path, text.data(), text.size()) != 0) {
    KIVO_LOGW("so config write to %s failed\n", path);
    return -1;
  }
  KIVO_LOGW("@@@so config file refreshing successfully\n");
  return 0;
}

// On any failure `dst` is left unchanged; the length check counts the terminator, so "V1.2.3"
// needs a dst_size of at least 7.
int get_key(const char* mid, const char* key, char* dst, size_t dst_size) {
  if (!mid || !dst || dst_size == 0) {
    KIVO_LOG_INVALID_ARG(!mid ? "mid" : "dst");
    return -1;
  }
  SoConfigState& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  const cJSON* entry = cJSON_GetObjectItemCaseSensitive(s.record.get(), mid);
  if (!cJSON_IsObject(entry)) {
    KIVO_LOGW("so_config.json have not %s so  info\n", mid);
    return -1;
  }
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(entry, key);
  if (!cJSON_IsString(item) || !item->valuestring) {
    KIVO_LOGW(" configuration info have not %s key\n", key);
    return -1;
  }
  const size_t len = std::strlen(item->valuestring);
  if (len >= dst_size) {
    KIVO_LOGW("so_config.json %s of %s is too long\n", key, mid);
    return -1;
  }
  std::memcpy(dst, item->valuestring, len + 1);
  return 0;
}

// Sets `key` of the model's entry; returns the old value ("V0.0" when none).
int set_key(const char* mid, const char* key, const char* value) {
  if (!mid || !value) {
    KIVO_LOG_INVALID_ARG(!mid ? "mid" : "ver");
    return -2;
  }
  SoConfigState& s = state();
  // save_lock is held through the edit and the save, so concurrent changes reach the file in the
  // order they were made.
  std::lock_guard<std::mutex> save(s.save_lock);
  std::string old = "V0.0";
  {
    std::lock_guard<std::mutex> g(s.lock);
    cJSON* entry = cJSON_GetObjectItemCaseSensitive(s.record.get(), mid);
    // A key that exists but is not an object is deleted and replaced by an empty object; deleting
    // an absent key does nothing.
    if (!cJSON_IsObject(entry)) {
      cJSON_DeleteItemFromObjectCaseSensitive(s.record.get(), mid);
      entry = cJSON_AddObjectToObject(s.record.get(), mid);
      if (!entry) return -1;
    }
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(entry, key);
    if (cJSON_IsString(item) && item->valuestring) old = item->valuestring;
    cJSON* fresh = cJSON_CreateString(value);
    if (!fresh) return -1;
    // Replacing when present keeps one item per key; adding blindly could leave a duplicate, the
    // first of which lookups would still find.
    if (cJSON_HasObjectItem(entry, key))
      cJSON_ReplaceItemInObjectCaseSensitive(entry, key, fresh);
    else
      cJSON_AddItemToObject(entry, key, fresh);
  }
  if (save_locked_file() != 0) return -1;
  KIVO_LOGI("update %s so version to %s successfully!\n", old.c_str(), value);
  return 0;
}

// Parses "[Vv]N.N.N" into three numbers. False when it is not of that form.
bool parse_version(const char* ver, std::array<long, 3>* out) {
  // Example: "V1.10.3" gives {1, 10, 3}; "1.0" fails at the missing dot before a third part and
  // "1.2.3b" fails on the trailing text.
  if (!ver) return false;
  const char* p = ver;
  if (*p == 'V' || *p == 'v') ++p;
  for (int part = 0; part < 3; ++part) {
    long value = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      if (++digits > kMaxVersionDigits) return false;
      value = value * 10 + (*p++ - '0');
    }
    if (digits == 0) return false;
    (*out)[part] = value;
    if (part < 2 && *p++ != '.') return false;
  }
  return *p == '\0';
}

}  // namespace

int kivo_so_config_load() {
  const char* path = kivo_path(KIVO_PATH_SO_CONFIG);
  std::string text;
  SoConfigState& s = state();
  // On a read failure the empty record is saved right away, so the next start finds a readable
  // file.
  if (kivo_file_read_string(path, &text) != 0) {
    KIVO_LOGW("read is fail form %s\n", path);
    {
      std::lock_guard<std::mutex> g(s.lock);
      s.record.reset(cJSON_CreateObject());
    }
    // The record lock is released before save_lock is taken because print_record takes that lock
    // again and std::mutex is not recursive.
    std::lock_guard<std::mutex> save(s.save_lock);
    (void)save_locked_file();
    return -1;
  }
  // Parsing runs outside the lock, so readers wait only for the swap of the finished tree.
  kivo_cjson_ptr parsed(cJSON_ParseWithLength(text.data(), text.size()));
  const bool usable = cJSON_IsObject(parsed.get());
  if (!usable) {
    KIVO_LOGW("!!!!so config parse to json failed!!!!\n");
    parsed.reset(cJSON_CreateObject());
  }
  std::lock_guard<std::mutex> g(s.lock);
  s.record = std::move(parsed);
  return usable ? 0 : -1;
}

int kivo_so_config_save() {
  SoConfigState& s = state();
  std::lock_guard<std::mutex> save(s.save_lock);
  return save_locked_file();
}

int get_soVersion_by_mid(const char* mid, char* dst, size_t dst_size) { return get_key(mid, "ver", dst, dst_size); }

int get_soSpecialVer_by_mid(const char* mid, char* dst, size_t dst_size) {
  return get_key(mid, "specialVer", dst, dst_size);
}

int update_so_version(const char* mid, const char* ver) { return set_key(mid, "ver", ver); }

int update_so_special_version(const char* mid, const char* ver) { return set_key(mid, "specialVer", ver); }

bool so_version_valid(const char* ver) {
  std::array<long, 3> v{};
  return parse_version(ver, &v);
}

int so_version_compare(const char* ver1, const char* ver2) {
  std::array<long, 3> a{}, b{};
  if (!parse_version(ver1, &a)) {
    KIVO_LOGW("ver1 type illegal!\n");
    return -2;
  }
  if (!parse_version(ver2, &b)) {
    KIVO_LOGW("ver2 type illegal!\n");
    return -2;
  }
  // std::array compares element by element, so "V1.2.10" against "1.2.9" gives 1 and "v2.0.0"
  // against "2.0.0" gives 0.
  return a < b ? -1 : (a > b ? 1 : 0);
}
