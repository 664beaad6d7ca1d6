// Placeholder body of the web front end's persistent-data sync: not
// available in this build; the call is recorded, logged and fails.
#include "protocol/handlers/kivo_handle_bind.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_seam_calls.h"

int kivo_syncPersistent_handle(const cJSON* root) {
  kivo_cjson_text text(root ? cJSON_PrintUnformatted(root) : nullptr);
  kivo_seam_record(__func__, "%s", text ? text.get() : "");
  KIVO_LOGW("persistent sync is not available in this build\n");
  return -1;
}
