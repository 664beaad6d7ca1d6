// Placeholder body of the scene-check answer subscription: not available in
// this build; the call is logged and fails.
#include "protocol/control/kivo_scene_check_rsp.h"

#include "runtime/kivo_log.h"
#include "runtime/kivo_seam_calls.h"

int start_subscribe_scene_check_rsp() {
  kivo_seam_record(__func__);
  KIVO_LOGW("scene check subscription service is not available\n");
  return -1;
}
