// Placeholder body of the mini-app's activation answer: not available in
// this build; the call is recorded and logged.
#include "protocol/miniapp/kivo_miniapp_push.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_seam_calls.h"

void miniApp_activation_res_push(int ok) {
  kivo_seam_record(__func__, "%d", ok);
  KIVO_LOGW("mini-app activation answer is not available in this build (%d)\n", ok);
}
