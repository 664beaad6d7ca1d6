// Software update of the host: the update package is fetched over HTTPS,
// resumably, checked against the MD5 and the size the server and the URL
// announce, and handed to the separate installer program under its exclusive
// lock. Also the version service's latest-version query and the start-up
// check of a leftover package.
//
// Files (board paths): the package "481502093317+QMX27C6.tar.gz" and its
// check file ("<md5>  <package path>", the form md5sum -c reads) in the
// compress directory, the saved response headers of the last header request,
// and the download error record (each record also goes to the system
// operation log).
//
// One update runs at a time. Failed attempts are counted in two kinds: the
// transfers (header or body request) and the final size/MD5 verification;
// the fifth failure of one kind reboots the host (after removing the package
// when it is the verification that failed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Base name of the update package; the headers' "filename" must contain it.
inline constexpr char KIVO_OTA_PACKAGE_BASE[] = "481502093317+QMX27C6";

// Transfer settings of the update (defaults are the board's; tests shorten
// the windows and name their own CA).
struct kivo_ota_settings_t {
  std::string ca_file;                 // empty: the board's CA file
  int64_t max_package_bytes = 256LL << 20;  // bound on the package on flash
  long head_timeout_s = 60;            // whole header request
  long body_timeout_s = 300;           // whole body request
  long low_speed_bytes = 20;           // a body slower than this many bytes per second...
  long low_speed_time_s = 40;          // ...for this long is abandoned
  long version_timeout_s = 15;         // each version query attempt
};
void kivo_ota_settings_set(const kivo_ota_settings_t& s);
kivo_ota_settings_t kivo_ota_settings_get();

// Starts the update from `url` on the detached thread "kivo_ota". 0 when it
// started; -1 when an update is already running (refused and logged), when
// the URL is not https or when the thread cannot be created.
int kivo_ota_thread(const char* url);
// True while an update runs.
bool kivo_ota_is_upgrading();
// The update itself, on the caller's thread (the thread body of
// kivo_ota_thread; clears the running flag when it returns).
void kivo_ota(const std::string& url);

// Asks the version service (chosen by the distribution host name, base
// addresses from the service configuration file) for the latest host
// version: its 4-character text, or "" when there is none.
std::string kivo_ota_version_check();

// Start-up check of a leftover package: 0 when the package and a check file
// that names it and matches are there (both kept); -1 otherwise, after
// removing a package that has no matching check file (and the check file).
int ota_package_verify();

// Checks the file that the check file at `md5_path` names against the MD5
// written there (one line "<32 hex>  <path>"). 0 on a match, else -1.
int md5_verify(const char* md5_path);

// Appends `record` (its first `size` bytes) to the download error record and
// then to the system operation log. -1 for an empty record, else the result
// of the second append.
int download_error_record(const char* record, size_t size);
