// Level-file pollers for the panel and fastcon log masks. See kivo_log_level_file.h.
#include "runtime/kivo_log_level_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/kivo_paths.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_file_tools.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_thread.h"

namespace {

constexpr int64_t kPollPeriodMs = 10000;

// Allocated on the heap so the kind outlives start_poller. The thread frees it on entry, and
// start_poller frees it when no thread was created.
struct PollerArgs {
  kivo_level_file_kind_t kind;
};

kivo_path_id_t path_of(kivo_level_file_kind_t kind) {
  return kind == KIVO_LEVEL_FILE_PANEL ? KIVO_PATH_PANEL_LOGLEVEL : KIVO_PATH_FASTCON_LOGLEVEL;
}

void* level_file_thread(void* arg) noexcept {
  const kivo_level_file_kind_t kind = static_cast<PollerArgs*>(arg)->kind;
  delete static_cast<PollerArgs*>(arg);
  const char* path = kivo_path(path_of(kind));
  std::string dir(path);
  // Cutting at the last '/' leaves the parent directory. It is created before the open so that
  // O_CREAT can make the file.
  dir.erase(dir.find_last_of('/'));
  (void)create_directories(dir.c_str());
  // One descriptor serves every poll round for the thread's life, and the loop below never
  // returns.
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    kivo_log_raw("%s open failed!\n", path);
    return nullptr;
  }
  for (;;) {
    (void)kivo_level_file_poll_once(fd, kind);
    kivo_clock_sleep_ms(kPollPeriodMs);
  }
}

int start_poller(kivo_level_file_kind_t kind, const char* name) {
  pthread_t tid;
  PollerArgs* args = new PollerArgs{kind};
  if (kivo_pthread_create_detach(&tid, nullptr, level_file_thread, args, name) != 0) {
    delete args;
    return -1;
  }
  return 0;
}

}  // namespace

int kivo_level_file_poll_once(int fd, kivo_level_file_kind_t kind) {
  // 32 bytes of text plus one byte for the terminator written after the read.
  char buf[33] = {0};
  if (lseek(fd, 0, SEEK_SET) < 0) return 0;
  ssize_t n = read(fd, buf, 32);
  if (n <= 0) return 0;
  buf[n] = '\0';
  const bool panel = kind == KIVO_LEVEL_FILE_PANEL;
  kivo_log_raw(panel ? "get char done read_ret:%s\n" : "[FASCTON_LOG]get char done read_ret:%s\n", buf);
  int value = 0;
  if (sscanf(buf, "%d", &value) == 1) {
    kivo_log_raw(panel ? "level :%d\n" : "[FASCTON_LOG]level :%d\n", value);
    if (panel) {
      if (value >= 0) {
        panel_log_mask_set(value);
        kivo_log_raw("log level: %d\n", value);
      }
    } else {
      // Only the low byte is kept: 257 becomes 1 and -1 becomes 255.
      fastcon_log_mask_set(static_cast<debug_t>(value & 0xFF));
    }
  }
  // Emptying the file after each read stops the next round from applying the same value again. A
  // failed truncate still returns 1, because a value was read.
  if (ftruncate(fd, 0) != 0) return 1;
  (void)lseek(fd, 0, SEEK_SET);
  return 1;
}

int server_log_module() { return start_poller(KIVO_LEVEL_FILE_PANEL, "log_level_update"); }

int fastcon_log_thread_create() {
  if (start_poller(KIVO_LEVEL_FILE_FASTCON, "fastcon_log_update") != 0) {
    kivo_log_raw("[FASCTON_LOG][%s]create failed", __func__);
    // Unlike server_log_module, this returns 0 on failure and 1 on success.
    return 0;
  }
  return 1;
}
