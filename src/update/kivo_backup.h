// Backup to the cloud file service and restore from it, and the host
// information the mini-app asks for. The backup service is not part of this
// build yet: its entry points are placeholders (kivo_backup_seam.cpp) that
// record their call, log that the service is not available and fail, and
// kivo_backup_available() says so.
#pragma once

#include <cjson/cJSON.h>

// Starts a backup of `kind` on its own thread (2: the "backup" key).
void kivo_backup_nblocking(int kind);
// Starts a restore of `kind` (`touch` 1: asked for by the mini-app). 0 or -1.
int kivo_sd_restore_nblocking(int kind, int touch);
// The mini-app's restore request (plaintext JSON with "fileId", "hostMac",
// "env"). 0 or -1.
int kivo_cloudbackup_handle(const cJSON* plaintext);
// Whether this build runs backups and restores; without it the callers
// announce the failure a failed run would.
bool kivo_backup_available();
// The backup state: 2 while a backup runs, 1 after one has run, 0 before.
int get_backup_status();
