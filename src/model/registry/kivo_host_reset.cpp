// Factory reset of the host. See kivo_host_reset.h.
#include "model/registry/kivo_host_reset.h"

#include <cstring>

#include "model/identity/kivo_info.h"
#include "model/registry/kivo_registry_store.h"
#include "platform/kivo_paths.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_file_tools.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_system.h"

// The step run before the wipe: it blocks the calling thread for kKeyResetStepMs (7000 ms).
void host_delete_preHanle() {
  KIVO_LOGI("waiting %d ms for the reset announcements to leave before the wipe\n", kKeyResetStepMs);
  kivo_clock_sleep_ms(kKeyResetStepMs);
}

// The step run after the wipe and before any reboot: it blocks for kKeyResetStepMs as well.
void host_delete_postHanle() {
  KIVO_LOGI("waiting %d ms after the wipe before the reboot\n", kKeyResetStepMs);
  kivo_clock_sleep_ms(kKeyResetStepMs);
}

// Steps run in a fixed order: pre-events, record, saver stop, wipe, post-events, reboot. A null
// handle or null record skips only that step, and a zero isReboot leaves the process running after
// the wipe.
void kivo_host_reset(void (*enter_handle)(), void (*exit_handle)(), unsigned char isReboot, const char* record) {
  KIVO_LOGI("the Home Host is ready to reset!!!!!!!!!!!!!!\n");
  if (enter_handle) {
    KIVO_LOGI("Handle pre-events\n");
    enter_handle();
  }
  // The record is written without its terminator, and a failed write does not stop the reset.
  if (record) (void)kivo_record_log(kivo_path(KIVO_PATH_SYSTEM_OPER_LOG), record, strlen(record));
  // No save of the old home's registry may follow the wipe.
  product_registry_store_stop();
  (void)kivo_info_clear();
  if (exit_handle) {
    KIVO_LOGI("Handle post-events\n");
    exit_handle();
  }
  if (isReboot) {
    KIVO_LOGI("ready to reboot\n");
    kivo_reboot();
  }
}
