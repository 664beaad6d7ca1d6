// The host's identity MAC file: checked at start and created from the Wi-Fi
// MAC and four random digits when missing or invalid; and the start-up check
// of the configuration storage that begins with it.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "model/config/kivo_flash.h"
#include "model/identity/kivo_info.h"
#include "platform/kivo_paths.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_file_tools.h"
#include "runtime/kivo_log.h"
#include "runtime/codec/kivo_random.h"
#include "runtime/kivo_shell.h"

namespace {

// Any entry that stat() can describe counts, whether file or directory. A stat() failure for any
// reason, such as missing permission, is treated as absent.
bool path_exists(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0;
}

}  // namespace

// Accepts exactly 16 characters: 12 lowercase hex digits, then 4 decimal digits, as in
// "a1b2c3d4e5f60427". Uppercase hex, a trailing newline or a null pointer all give false.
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

// Returns 0 when the file already holds a valid identity or a new one was written. Returns -1 when
// the directory cannot be made, the Wi-Fi MAC cannot be read, or the save fails. An unreadable
// file or bad content is replaced rather than reported.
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
  // product_set_mac stores the wlan0 bytes in the identity state, and product_get_host_mac reads
  // them back below. Without this step the zeroed array would be used.
  if (product_set_mac() != 0) {
    KIVO_LOGW("get mac  failed!!!!!!!!!!!!!!!!!!\n");
    return -1;
  }
  uint8_t mac[6] = {};
  (void)product_get_host_mac(mac);
  char hex[13];
  std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x%02x%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  // The modulo gives 0..9999 and %04d pads it, so 42 becomes "0042". This keeps the identity at 12
  // + 4 = 16 characters.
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
  // Retries every 3 s with no limit. The reboot command is issued only when the count reaches
  // exactly 5, and the loop keeps going if the process survives it. The parameter file check runs
  // only once the MAC file is valid.
  while (kivo_mac_file_verify() != 0) {
    ++failures;
    KIVO_LOGW("kivo_mac_file_verify() failed,reboot\n");
    kivo_clock_sleep_ms(3000);
    if (failures == 5) kivo_executeCommand_nonret("reboot");
  }
  return kivo_params_config_file_comfirm();
}

