// Backup of the data directory to the cloud file service and restore from it.
//
// A backup package is a plain tar of two members, "home/root/backup/backup.tar"
// (a tar of the data directory's top-level files and its "init", "data" and
// "configs" trees, under "home/root/backup/hestora/", encrypted in the salted
// triple-DES format with the host's default key as pass phrase) and
// "home/root/backup/backup.tar.md5" (its checksum line). Everything is built
// and opened in-process: no shell, and no pass phrase on a command line.
//
// A restore downloads a package, checks its checksum, decrypts and unpacks it
// beside the data directory, checks that the parameter file and the registry
// file parse, and swaps the trees by rename (kivo_restore_swap.h): a failure
// or a kill leaves the data directory as it was or as restored.
//
// One backup and one restore at a time; they run on their own threads.
#pragma once

#include <cjson/cJSON.h>

#include <time.h>

#include <cstdint>
#include <functional>
#include <string>

// Starts a backup of `kind` on its own thread (2: the "backup" key).
void kivo_backup_nblocking(int kind);
// Starts a restore of `kind` (2: from the cloud file service) asked for by
// `touch` (1 the mini app, 2 a cloud command). -1 while a backup or restore
// is pending or running ("restore busy") or the restore status is set.
int kivo_sd_restore_nblocking(int kind, int touch);
// The mini-app's restore request (plaintext JSON with "fileId", "hostMac",
// "env"): recorded with touch 1, then "webRestore" on "/key". 0 or -1.
int kivo_cloudbackup_handle(const cJSON* plaintext);
// The backup state: 2 while a backup runs, 1 after one has run, 0 before.
int get_backup_status();

// The steps, run by the threads (callable for tests).
// Builds (with `f_compress`) and uploads the newest package. 0 or -1.
int host_data_file_upload_block(int f_compress, int flag);
// Builds the package `filename` in the backup work directory. 0 or -1.
int host_file_compress(const char* filename);
// Uploads one file to the file service. 0 or -1.
int https_upload_host_gzfile(const char* file_path);
// Downloads the recorded file into the restore work directory. 0 or -1.
int http_post_download_restore_file();
// Checks and installs the package `filename` of the restore work directory.
// 0 or -1 (the data directory untouched).
int host_restore_oper(const char* filename, int f_file_get);

// The run-time counter and the cloud backup window (kivo_backup_time.cpp).
// Starts the thread that counts the minutes until the clock is calibrated
// and then fixes the start time and the backup window. 0 or -1.
int record_host_run_time_pthread();
// The calibration came at wall time `now`: the start time is `now` less the
// minutes counted, the backup time of day follows, and the window is
// refreshed (called by the thread; callable for tests).
void kivo_backup_run_time_calibrated(time_t now);
// Recomputes the next cloud backup window from `current_time`: one day on (7
// with `isCycleRefresh`) at the backup time of day and 30 s, or the time
// itself with `onlyRefreshBackupTime` 1; stores its text "%d年%d月%d日%d时-%d时",
// publishes the backup and restart settings with `retain`, remembers it as
// the last cloud backup time with `refreshCloudTimeFlag`, and republishes the
// host status.
void refresh_cloud_backup_time(time_t current_time, int isCycleRefresh, int refreshCloudTimeFlag,
                               int onlyRefreshBackupTime, int retain);
// Minutes counted before the calibration; the last cloud backup time.
int kivo_backup_counted_minutes();
time_t kivo_backup_last_cloud_time();

// Services above this one that the restore reports through; installed by
// the daemon. Unset: nothing is refreshed.
struct kivo_backup_hooks_t {
  // Republishes the host status with the restore-download state (and the
  // restore file id when `with_id` is 1).
  std::function<int(int download, int with_id)> host_status;
};
void kivo_backup_set_hooks(const kivo_backup_hooks_t& hooks);

// Bounds and pauses (tests shorten them).
struct kivo_backup_settings_t {
  int64_t archive_step_ms = 300000;   // the data directory's tar
  int64_t encrypt_step_ms = 300000;   // its encryption and checksum
  int64_t package_step_ms = 60000;    // the package tar
  int upload_attempts = 3;
  int64_t retry_pause_ms = 1000;      // times the failures so far
  long transfer_timeout_s = 600;
  int64_t max_package_bytes = 256LL * 1024 * 1024;
  int64_t max_data_bytes = 512LL * 1024 * 1024;  // the unpacked data tree
  int max_data_members = 200000;
  int64_t settle_ms = 3000;           // between the report and the broker's database
  int64_t broker_pause_ms = 1000;     // around the broker database's copy
  std::string ca_file;                // empty: the board's
};
void kivo_backup_settings_set(const kivo_backup_settings_t& s);
kivo_backup_settings_t kivo_backup_settings();

// The file service's three base addresses, from the deployment file
// (KIVO_PATH_FILE_SERVICE_CONF: {"dev": URL, "test": URL, "prod": URL}).
// `env` "dev", "test" or anything else (production). Empty when the file or
// the entry is missing or not an https address.
std::string kivo_file_service_base(const std::string& env);
// The service of this host by its distribution host name: "dev" when it
// contains "kf", else "test" when it contains "ts", else "prod".
std::string kivo_file_service_env_of_host();
