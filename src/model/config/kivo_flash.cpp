// The parameter file "kivo_params.json": key-by-key saves and loads, the ten
// rolling copies plus the outside copy, and the start-up repair.
//
// One lock serialises every load, save and repair, so two savers on different
// threads never lose each other's key. Every read of the file goes through
// kivo_params_read_member, which reads it whole under that lock. Whole-file writes go through
// kivo_file_write_atomic, so a power cut leaves the old or the new document.
// A file that does not parse is never propagated to the copies: a save or the
// start-up check starts from the first copy that parses.
#include "model/config/kivo_flash.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/kivo_paths.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_file_tools.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_secret_log.h"

namespace {

std::mutex g_flash_lock;

constexpr const char* kBackupPrefix = "params_file_bk";

std::string backup_path(int index) {
  return kivo_path_join(KIVO_PATH_CONF_DIR, "/" + std::string(kBackupPrefix) + "_" + std::to_string(index));
}

// -1 when missing, else the size.
long long file_size(const char* path) {
  struct stat st {};
  if (stat(path, &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

// Reads and parses a whole file; null when missing, empty or not JSON.
// `why` receives the reason (for the caller's log line).
kivo_cjson_ptr parse_file(const char* path, std::string* text, const char** why) {
  const char* reason = nullptr;
  std::string body;
  kivo_cjson_ptr obj;
  if (file_size(path) < 0) {
    reason = "missing";
  } else if (kivo_file_read_string(path, &body) != 0) {
    reason = "unreadable";
  } else if (body.empty()) {
    reason = "fStat.st_size == 0";
  } else {
    obj.reset(cJSON_ParseWithLength(body.data(), body.size()));
    if (!obj || !cJSON_IsObject(obj.get())) {
      obj.reset();
      reason = "It's not json type";
    }
  }
  if (why) *why = reason;
  if (text) *text = std::move(body);
  return obj;
}

int verify_json_file(const char* path) {
  long long size = file_size(path);
  if (size < 0) return -1;
  if (size == 0) {
    KIVO_LOGW("the file %s size is zero\n", path);
    return -1;
  }
  std::string body;
  if (kivo_file_read_string(path, &body) != 0 || body.empty()) {
    KIVO_LOGW("the file %s haven't context!\n", path);
    return -1;
  }
  kivo_cjson_ptr obj(cJSON_ParseWithLength(body.data(), body.size()));
  if (!obj || !cJSON_IsObject(obj.get())) {
    // The size only: the text holds keys and passwords.
    KIVO_LOGW("the file %s context is illegal: %zu bytes that are not a JSON object\n", path, body.size());
    return -1;
  }
  return 0;
}

// The first copy that parses; empty when none does. Caller holds the lock.
std::string find_valid_backup() {
  const char* dir = kivo_path(KIVO_PATH_CONF_DIR);
  int count = count_files_in_directory(dir, kBackupPrefix);
  KIVO_LOGI("%s have %d files,pre %s\n", dir, count, kBackupPrefix);
  if (count <= 0) KIVO_LOGI("bk_file_cnt is 0\n");
  // Every index is tried, whatever the count: a missing early copy must not
  // hide a good later one.
  for (int i = 0; i < KIVO_PARAMS_BACKUP_COUNT; ++i) {
    std::string path = backup_path(i);
    if (file_size(path.c_str()) < 0) continue;
    if (verify_json_file(path.c_str()) == 0) {
      KIVO_LOGI("the file %s is right!\n", path.c_str());
      return path;
    }
  }
  KIVO_LOGW("comfirm failed\n");
  const char* outside = kivo_path(KIVO_PATH_PARAM_OUTSIDE_COPY);
  KIVO_LOGI("get %s\n", outside);
  if (file_size(outside) < 0) {
    KIVO_LOGW("%s isn't exist\n", outside);
    return {};
  }
  if (verify_json_file(outside) != 0) {
    KIVO_LOGW("%s isn't json type\n", outside);
    return {};
  }
  return outside;
}

int write_whole(const char* path, const std::string& text) {
  return kivo_file_write_atomic(path, text.data(), text.size());
}

// Writes `text` to every copy. Caller holds the lock and has checked that
// `text` parses.
void write_backups(const std::string& text) {
  for (int i = 0; i < KIVO_PARAMS_BACKUP_COUNT; ++i) {
    std::string path = backup_path(i);
    if (write_whole(path.c_str(), text) != 0) KIVO_LOGW("%s write fail!\n", path.c_str());
  }
  (void)create_directories(kivo_path(KIVO_PATH_USR_LOCAL_ETC));
  const char* outside = kivo_path(KIVO_PATH_PARAM_OUTSIDE_COPY);
  if (write_whole(outside, text) != 0) KIVO_LOGW("%s write fail!\n", outside);
}

// Copies the valid copy `from` over the parameter file. Caller holds the lock.
int restore_from(const std::string& from) {
  std::string text;
  if (kivo_file_read_string(from.c_str(), &text) != 0) return -1;
  KIVO_LOGI("cp  %s %s\n", from.c_str(), kivo_path(KIVO_PATH_PARAM_FILE));
  return write_whole(kivo_path(KIVO_PATH_PARAM_FILE), text);
}

// A save killed between writing its temporary file and renaming it leaves
// the temporary behind; nothing else would ever remove it. Caller holds the
// lock, so no save of ours is writing one now.
void remove_stale_temporaries() {
  (void)kivo_file_remove_stale_temporaries(kivo_path(KIVO_PATH_PARAM_FILE));
  for (int i = 0; i < KIVO_PARAMS_BACKUP_COUNT; ++i)
    (void)kivo_file_remove_stale_temporaries(backup_path(i).c_str());
  (void)kivo_file_remove_stale_temporaries(kivo_path(KIVO_PATH_PARAM_OUTSIDE_COPY));
}

// The document a save starts from: the parameter file when it parses, else
// the first valid copy (restored over the file), else a new {"t":"params"}.
kivo_cjson_ptr load_for_save() {
  const char* path = kivo_path(KIVO_PATH_PARAM_FILE);
  std::string text;
  const char* why = nullptr;
  kivo_cjson_ptr obj = parse_file(path, &text, &why);
  if (obj) {
    KIVO_LOGD("read file text:%s\n", kivo_mask_payload(text).c_str());
    return obj;
  }
  KIVO_LOGW("Non-legitimate file, possibly corrupted or first-time use (%s)\n", why ? why : "");
  std::string from = find_valid_backup();
  if (!from.empty()) {
    if (restore_from(from) != 0) KIVO_LOGW("%s restore fail!\n", path);
    obj = parse_file(from.c_str(), nullptr, nullptr);
    if (obj) return obj;
  }
  KIVO_LOGI("first-time use the parameter file\n");
  obj.reset(cJSON_CreateObject());
  if (obj) cJSON_AddStringToObject(obj.get(), "t", "params");
  return obj;
}

bool read_number(const void* value, int len, int32_t* out) {
  switch (len) {
    case 1: *out = *static_cast<const uint8_t*>(value); return true;
    case 2: *out = *static_cast<const uint16_t*>(value); return true;
    case 4: *out = *static_cast<const int32_t*>(value); return true;
    default: return false;
  }
}

// Applies one key to the object following the save rules. 0, or -1 when the
// new member cannot be made.
int apply_key(cJSON* root, const char* key, const void* value, int len, param_type_t type) {
  cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
  if (type == TYPE_NUMBER) {
    int32_t number = 0;
    if (!read_number(value, len, &number)) {
      KIVO_LOGW("%s number width %d is not supported\n", key, len);
      return -1;
    }
    if (item && cJSON_IsNumber(item)) {
      if (static_cast<int32_t>(item->valuedouble) == number) return 0;
      cJSON_DeleteItemFromObjectCaseSensitive(root, key);
    } else if (item) {
      return 0;
    }
    return cJSON_AddNumberToObject(root, key, number) ? 0 : -1;
  }
  const char* text = static_cast<const char*>(value);
  if (item && cJSON_IsString(item)) {
    if (std::strcmp(item->valuestring, text) == 0) return 0;
    cJSON_DeleteItemFromObjectCaseSensitive(root, key);
  } else if (item) {
    return 0;
  }
  return cJSON_AddStringToObject(root, key, text) ? 0 : -1;
}

void set_timestamp(cJSON* root) {
  double now = static_cast<double>(kivo_clock_wall());
  cJSON* ts = cJSON_GetObjectItemCaseSensitive(root, "ts");
  if (ts) {
    cJSON_ReplaceItemInObjectCaseSensitive(root, "ts", cJSON_CreateNumber(now));
  } else {
    cJSON_AddNumberToObject(root, "ts", now);
  }
}

void store_number(const cJSON* item, void* value, int len) {
  double d = item->valuedouble;
  int64_t wide = (d >= -2147483648.0 && d <= 4294967295.0) ? static_cast<int64_t>(d) : 0;
  switch (len) {
    case 1: *static_cast<uint8_t*>(value) = static_cast<uint8_t>(wide & 0xFF); break;
    case 2:
    case 3: *static_cast<uint16_t*>(value) = static_cast<uint16_t>(wide & 0xFFFF); break;
    default: *static_cast<int32_t*>(value) = static_cast<int32_t>(static_cast<uint32_t>(wide)); break;
  }
}

}  // namespace

int configure_file_json_type_verify(const char* path) {
  if (!path) {
    KIVO_LOG_INVALID_ARG("path");
    return -2;
  }
  return verify_json_file(path);
}

int get_backup_right_file_name(char* out) {
  if (!out) {
    KIVO_LOGW("path is NULL\n");
    return -1;
  }
  std::lock_guard<std::mutex> g(g_flash_lock);
  std::string from = find_valid_backup();
  if (from.empty()) return -1;
  std::snprintf(out, 256, "%s", from.c_str());
  return 0;
}

int kivo_params_config_file_comfirm() {
  std::lock_guard<std::mutex> g(g_flash_lock);
  const char* path = kivo_path(KIVO_PATH_PARAM_FILE);
  (void)create_directories(kivo_path(KIVO_PATH_CONF_DIR));
  remove_stale_temporaries();
  const char* why = nullptr;
  if (file_size(path) < 0) {
    // A missing file is rebuilt from a valid copy when there is one, so the
    // loads at start-up see the saved identity; otherwise it starts empty.
    std::string from = find_valid_backup();
    if (!from.empty() && restore_from(from) == 0) return 0;
    if (write_whole(path, std::string()) != 0) KIVO_LOGW("%s create fail\n", path);
    return 0;
  }
  if (access(path, R_OK | W_OK) != 0) {
    why = "(access(path, R_OK |W_OK) == KIVO_FAIL)";
  } else if (!parse_file(path, nullptr, &why)) {
    // why set by parse_file
  } else {
    return 0;
  }
  KIVO_LOGW("'%s' file is error ,cover it by backup file!\n", path);
  KIVO_LOGW("%s\n", why ? why : "");
  std::string from = find_valid_backup();
  if (!from.empty() && restore_from(from) != 0) KIVO_LOGW("%s restore fail!\n", path);
  return 0;
}

int kivo_info_save(const char* key, const void* value, int len, param_type_t type) {
  if (!key || !value) {
    KIVO_LOGW("key or value is NULL!\n");
    return -1;
  }
  if (type != TYPE_STRING && type != TYPE_NUMBER) {
    KIVO_LOG_INVALID_ARG("type");
    return -2;
  }
  std::lock_guard<std::mutex> g(g_flash_lock);
  const char* path = kivo_path(KIVO_PATH_PARAM_FILE);
  (void)create_directories(kivo_path(KIVO_PATH_CONF_DIR));
  kivo_cjson_ptr root = load_for_save();
  if (!root || apply_key(root.get(), key, value, len, type) != 0) {
    KIVO_LOGW("%s key save is fail!\n", key);
    return -1;
  }
  set_timestamp(root.get());
  kivo_cjson_text printed(cJSON_Print(root.get()));
  if (!printed) {
    KIVO_LOGW("%s key save is fail!\n", key);
    return -1;
  }
  std::string text(printed.get());
  if (text.size() + 1 > KIVO_PARAMS_MAX_DOC) {
    KIVO_LOGW("%s key save is fail! document of %zu bytes is too large\n", key, text.size());
    return -1;
  }
  if (write_whole(path, text) != 0) {
    KIVO_LOGW("%s open fail!\n", path);
    return -1;
  }
  KIVO_LOGD("%s file write content:%s\n", path, kivo_mask_payload(text).c_str());
  write_backups(text);
  return 0;
}

int kivo_info_backup() {
  std::lock_guard<std::mutex> g(g_flash_lock);
  std::string text;
  if (!parse_file(kivo_path(KIVO_PATH_PARAM_FILE), &text, nullptr)) {
    KIVO_LOGW("%s is not valid, copies kept\n", kivo_path(KIVO_PATH_PARAM_FILE));
    return -1;
  }
  write_backups(text);
  return 0;
}

int kivo_params_read_member(const char* key, kivo_cjson_ptr* member) {
  if (!key || !member) {
    KIVO_LOG_INVALID_ARG(!key ? "key" : "member");
    return -2;
  }
  member->reset();
  std::lock_guard<std::mutex> g(g_flash_lock);
  const char* path = kivo_path(KIVO_PATH_PARAM_FILE);
  std::string text;
  const char* why = nullptr;
  kivo_cjson_ptr root = parse_file(path, &text, &why);
  if (!root) {
    if (text.empty()) {
      KIVO_LOGW("%s key read is fail from %s\n", key, path);
    } else {
      // The size only: the text holds keys and passwords.
      KIVO_LOGW("the kivo_config file haven't json data: %zu bytes that are not a JSON object\n", text.size());
    }
    return -1;
  }
  cJSON* item = cJSON_DetachItemFromObjectCaseSensitive(root.get(), key);
  if (!item) {
    KIVO_LOGI("%s key is not exist in %s\n", key, path);
    return -1;
  }
  member->reset(item);
  return 0;
}

int kivo_info_load(const char* key, void* value, int len, param_type_t type) {
  if (!key || !value) {
    KIVO_LOGW("key or value is NULL!\n");
    return -1;
  }
  if (len <= 0) {
    KIVO_LOG_INVALID_ARG("len");
    return -2;
  }
  kivo_cjson_ptr item;
  if (kivo_params_read_member(key, &item) != 0) return -1;
  // The member is copied only when its JSON type matches the field's: a number
  // written as binary into a text field would leave it unterminated, and a text
  // copied into a 1-4 byte number field is no number. A mismatch (a damaged or
  // hand-edited file) leaves the field alone.
  if (cJSON_IsString(item.get()) && type == TYPE_STRING) {
    size_t n = strnlen(item->valuestring, static_cast<size_t>(len) - 1);
    std::memcpy(value, item->valuestring, n);
    static_cast<char*>(value)[n] = '\0';
  } else if (cJSON_IsNumber(item.get()) && type == TYPE_NUMBER) {
    store_number(item.get(), value, len);
  }
  return 0;
}
