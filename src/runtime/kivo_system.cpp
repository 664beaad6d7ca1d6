// Board restart through the command runner. See kivo_system.h.
#include "runtime/kivo_system.h"

#include "runtime/kivo_clock.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_shell.h"

namespace {
// Time limits for sync and reboot, and the pause between them.
constexpr int kSyncTimeoutMs = 60000;
constexpr int kRebootTimeoutMs = 30000;
constexpr int64_t kSettleMs = 8000;
}  // namespace

void kivo_reboot() {
  KIVO_LOGW("system reboot requested\n");
  (void)kivo_system("sync", kSyncTimeoutMs);
  // The pause falls between the flush and the restart. Neither command's status changes what
  // follows.
  kivo_clock_sleep_ms(kSettleMs);
  (void)kivo_system("reboot", kRebootTimeoutMs);
}
