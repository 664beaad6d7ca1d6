// The identity MAC file, the start-up check, the factory wipe and the small
// whole-file helpers (save_file, read_file, kivo_record_log).
//
// The MAC file is written atomically and its content is checked at every
// start: anything that is not 12 lower-case hex digits followed by 4 decimal
// digits is treated as missing and made again, so a torn or empty file cannot
// make the host fail its identity check on every boot.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "model/config/kivo_flash.h"
#include "model/identity/kivo_info.h"
#include "platform/kivo_paths.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_fd.h"
#include "runtime/kivo_file_tools.h"
#include "runtime/kivo_log.h"
#include "runtime/codec/kivo_random.h"
#include "runtime/kivo_shell.h"
#include "runtime/kivo_thread.h"

namespace {

bool path_exists(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0;
}

void run_logged(const std::string& cmd) {
  KIVO_LOGI("%s\n", cmd.c_str());
  kivo_executeCommand_nonret(cmd.c_str());
}

// Removes a file the wipe must not leave behind, whatever the shell did.
void remove_file(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace

bool kivo_identity_mac_valid(const char* text) {
  if (!text || std::strlen(text) != 16) return false;
  for (int i = 0; i < 12; ++i) {
    char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  for (int i = 12; i < 16; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

int kivo_mac_file_verify() {
  const char* dir = kivo_path(KIVO_PATH_CONF_DIR);
  const char* path = kivo_path(KIVO_PATH_MAC_FILE);
  if (!path_exists(dir)) {
    KIVO_LOGI("haven't %s file,create now!\n", dir);
    if (create_directories(dir) != 0) {
      KIVO_LOGW("%s failed,will reboot now!!!!!\n", dir);
      return -1;
    }
  }
  if (path_exists(path)) {
    std::string content;
    if (kivo_file_read_string(path, &content) == 0 && kivo_identity_mac_valid(content.c_str())) return 0;
    KIVO_LOGW("%s content is invalid (%zu bytes), create it again\n", path, content.size());
  }
  if (product_set_mac() != 0) {
    KIVO_LOGW("get mac  failed!!!!!!!!!!!!!!!!!!\n");
    return -1;
  }
  uint8_t mac[6] = {};
  (void)product_get_host_mac(mac);
  char hex[13];
  std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x%02x%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  int random = kivo_random_32() % 10000;
  KIVO_LOGI("random_key %d\n", random);
  char identity[32];
  int n = std::snprintf(identity, sizeof identity, "%s%04d", hex, random);
  if (n != 16 || !kivo_identity_mac_valid(identity)) {
    KIVO_LOGW("create host mac failed!!!the length is %d\n", n);
    return -1;
  }
  if (save_file(path, identity) != 0) {
    KIVO_LOGW("save mac file failed!!!!!!!!!!!!!!!!!!\n");
    return -1;
  }
  KIVO_LOGI("create mac file successfully,the  host mac is %s\n", identity);
  return 0;
}

int kivo_flash_init() {
  int failures = 0;
  while (kivo_mac_file_verify() != 0) {
    ++failures;
    KIVO_LOGW("kivo_mac_file_verify() failed,reboot\n");
    kivo_clock_sleep_ms(3000);
    if (failures == 5) kivo_executeCommand_nonret("reboot");
  }
  return kivo_params_config_file_comfirm();
}

int kivo_info_clear() {
  const std::string data = kivo_path(KIVO_PATH_DATA_DIR);
  const std::string conf = kivo_path(KIVO_PATH_CONF_DIR);
  const std::string param = kivo_path(KIVO_PATH_PARAM_FILE);
  const std::string outside = kivo_path(KIVO_PATH_PARAM_OUTSIDE_COPY);
  run_logged("rm -r " + data + "/sqlite*");
  run_logged("rm -r " + conf + "/fastcon_*");
  run_logged("rm -r " + data + "/deviceStatus");
  // The parameter file and its copies must be gone before the keys are made
  // again (the generators keep a key they can still load).
  run_logged("rm -r " + param);
  remove_file(param);
  run_logged("rm -r " + conf + "/params_file_bk*");
  for (int i = 0; i < KIVO_PARAMS_BACKUP_COUNT; ++i)
    remove_file(kivo_path_join(KIVO_PATH_CONF_DIR, "/params_file_bk_" + std::to_string(i)));
  run_logged("rm -r " + outside);
  remove_file(outside);
  run_logged("rm -r " + conf + "/configStatus_*");
  run_logged("rm -r " + std::string(kivo_path(KIVO_PATH_RESTORE_DIR)) + "/*");
  run_logged("rm -r " + std::string(kivo_path(KIVO_PATH_BACKUP_DIR)) + "/*");
  run_logged("rm -r " + conf + "/temp/*");
  run_logged("systemctl stop mosquitto");
  run_logged("systemctl stop redis");
  run_logged("rm -r " + conf + "/host.rdb");
  run_logged("rm -r " + conf + "/appendonlydir/*");
  run_logged("rm -r " + conf + "/mosquitto.db");
  run_logged("rm -r " + std::string(kivo_path(KIVO_PATH_CONFIGS_DIR)) + "/*");
  (void)reset_host_randomkey_psw();
  return 0;
}

int save_file(const char* path, const char* data) {
  if (!path) {
    KIVO_LOGW("path is null\n");
    return -1;
  }
  if (!data) {
    KIVO_LOGW("data is null\n");
    return -1;
  }
  size_t len = std::strlen(data);
  if (kivo_file_write_atomic(path, data, len) != 0) {
    KIVO_LOGW("%s file open fail\n", path);
    return -1;
  }
  KIVO_LOGI("%s write %d bytes\n", path, static_cast<int>(len));
  return 0;
}

char* read_file(const char* path) {
  std::string content;
  if (!path || kivo_file_read_string(path, &content) != 0) {
    if (path && path_exists(path)) KIVO_LOGW("file open fail!\n");
    content.clear();
  }
  char* out = static_cast<char*>(kivo_malloc_or_die(content.size() + 1));
  std::memcpy(out, content.data(), content.size());
  out[content.size()] = '\0';
  return out;
}

int kivo_record_log(const char* path, const char* record, size_t size) {
  if (!path || !record) {
    KIVO_LOG_INVALID_ARG(!path ? "path" : "record");
    return -2;
  }
  kivo_fd_t fd(open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    KIVO_LOGW("%s open fail!\n", path);
    return -1;
  }
  time_t now = kivo_clock_wall();
  char stamp[64] = {};
  if (!ctime_r(&now, stamp)) stamp[0] = '\0';
  std::string line = "[";
  line += stamp;
  line += "]";
  line.append(record, strnlen(record, size));
  line += "\n";
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = write(fd.get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      KIVO_LOGW("%s write fail!\n", path);
      return -1;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}
