// Placeholder bodies of the backup service: not available in this build.
// Each call is recorded; starts and requests fail, and no backup is running.
#include "update/kivo_backup.h"

#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_seam_calls.h"

namespace {
int unavailable(const char* what) {
  KIVO_LOGW("%s is not available in this build\n", what);
  return -1;
}
}  // namespace

void kivo_backup_nblocking(int kind) {
  kivo_seam_record(__func__, "%d", kind);
  (void)unavailable("backup");
}

int kivo_sd_restore_nblocking(int kind, int touch) {
  kivo_seam_record(__func__, "%d %d", kind, touch);
  return unavailable("restore");
}

int kivo_cloudbackup_handle(const cJSON* plaintext) {
  kivo_cjson_text text(plaintext ? cJSON_PrintUnformatted(plaintext) : nullptr);
  kivo_seam_record(__func__, "%s", text ? text.get() : "");
  return unavailable("cloud backup");
}

bool kivo_backup_available() { return false; }

int get_backup_status() {
  kivo_seam_record(__func__);
  return 0;
}
