// Soft watchdog: a repeating timer refreshes a file that an outside
// supervisor watches. The refresh is a plain file write (no shell on the tick
// thread).
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/kivo_paths.h"
#include "runtime/kivo_file_tools.h"
#include "runtime/kivo_log.h"
#include "daemon/kivo_startup.h"
#include "runtime/kivo_timer.h"

void kivo_soft_wdt_feed(void*) {
  const char* path = kivo_path(KIVO_PATH_SOFT_WDT);
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::string dir(path);
    dir.erase(dir.find_last_of('/'));
    (void)create_directories(dir.c_str());
    fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  if (fd < 0) {
    KIVO_LOGW("%s open failed!\n", path);
    return;
  }
  ssize_t n = write(fd, "1\n", 2);
  close(fd);
  if (n == 2) KIVO_LOGI("feed watchdog\n");
}

int wdt_timer_start() {
  int id = kivo_timer_create("wdt_timer", kivo_soft_wdt_feed, 10000, nullptr, 1);
  if (id < 0) {
    KIVO_LOGW("wdt_timer timer is fail!\n");
    return -1;
  }
  return 0;
}
