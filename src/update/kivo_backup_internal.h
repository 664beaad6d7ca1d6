// Shared between the backup service's files (and its tests).
#pragma once

#include <cstdint>
#include <string>

// The restore request as the restore job took it when it started.
struct backup_restore_request_t {
  int kind = 0;
  int touch = 0;
  int64_t file_id = 0;
  std::string mac;
  std::string env;
};
backup_restore_request_t backup_restore_request();
// Takes the restore record (file id, MAC, service) as the request of a
// restore of `kind` asked for by `touch`.
void backup_restore_request_take(int kind, int touch);

// A new package name: the current time in seconds and "_backup.tar".
std::string backup_package_name();
// The newest package name in `dir` (the largest leading number among names
// holding "_backup.tar"), or "".
std::string backup_newest_package(const std::string& dir);
// True when no backup runs and no restore is pending or running.
bool kivo_backup_idle();
// Republishes the host status through the installed hook (none: nothing).
void backup_host_status(int download, int with_id);
