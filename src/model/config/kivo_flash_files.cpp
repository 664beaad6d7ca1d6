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

}  // namespace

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

