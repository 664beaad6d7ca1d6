// Statistics snapshot for diagnosis. See kivo_sysenv.h.
#include "runtime/kivo_sysenv.h"

#include <unistd.h>

#include <cstdio>

#include "platform/kivo_paths.h"
#include "runtime/kivo_shell.h"

namespace {
// Each copy may take up to 10 s. Its status is ignored, so one failed copy does not stop the next.
constexpr int kCopyTimeoutMs = 10000;
}

void kivo_system_env_save() {
  const char* home = kivo_path(KIVO_PATH_HOME_ROOT);
  char cmd[512];
  // The paths are joined into shell text, so the home path is parsed by the shell.
  snprintf(cmd, sizeof cmd, "cp /proc/%d/status %s/pid_status", static_cast<int>(getpid()), home);
  (void)kivo_system(cmd, kCopyTimeoutMs);
  snprintf(cmd, sizeof cmd, "cp /proc/stat  %s/cpu_stat", home);
  (void)kivo_system(cmd, kCopyTimeoutMs);
  snprintf(cmd, sizeof cmd, "cp /proc/meminfo  %s/mem_stat", home);
  (void)kivo_system(cmd, kCopyTimeoutMs);
}
