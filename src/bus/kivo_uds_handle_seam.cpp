// Placeholder bodies of the bus event handlers: not available in this build;
// each call is logged and fails.
#include "bus/kivo_uds_handle.h"

#include "runtime/kivo_log.h"
#include "runtime/kivo_seam_calls.h"

int sub_dev_status_sync_delay(unsigned int ms, int type) {
  kivo_seam_record(__func__, "%u %d", ms, type);
  KIVO_LOGW("bus handler service is not available (status sync in %u ms, type %d)\n", ms, type);
  return -1;
}

int sub_dev_status_sync_again(void*) {
  kivo_seam_record(__func__);
  KIVO_LOGW("bus handler service is not available (status sync again)\n");
  return -1;
}

int sub_dev_online_sync_again(void*) {
  kivo_seam_record(__func__);
  KIVO_LOGW("bus handler service is not available (online sync again)\n");
  return -1;
}

int matching_timeout_handler() {
  kivo_seam_record(__func__);
  KIVO_LOGW("bus handler service is not available (matching timeout)\n");
  return -1;
}
