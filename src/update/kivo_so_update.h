// Fetching and installing one plug-in release: the archive downloaded over
// HTTPS (its MD5 taken from the URL's "?m=" and checked as the bytes arrive),
// unpacked into a staging directory, every library in it loaded once in a
// child process that must find the four conversion entry points, and only
// then each library renamed over the installed one (the previous file kept as
// "lib<mid>.so.last"). A conversion running meanwhile keeps the library it
// opened; the next one opens the new file. The version record changes only
// after the install. Runs on the release receiver's thread, one at a time.
#pragma once

#include <string>

// Loads `path` in a child process (immediate binding) and looks up
// "hex_to_json", "json_to_hex", "json_to_rawjson" and "rawjson_to_json". A
// library that crashes, hangs (10 s) or lacks one of them fails. 0 or -1.
int so_library_check(const std::string& path);

// Installs the plug-in archive `absolutePath` for model `mid` into the library
// directory: all its "lib<id>.so" files or none; the archive must hold
// "lib<mid>.so". `specialVer` is the targeted release's number ("" for a
// normal release). 0 or -1 (nothing installed).
int so_file_update_handle(const char* absolutePath, const char* mid, const char* specialVer);

// Checks and installs every "lib<id>.so" of `dir` (all or none); the
// directory must hold "lib<must_mid>.so" unless `must_mid` is null. 0 or -1.
int so_install_libraries(const std::string& dir, const char* must_mid);

// Installs an unpacked host package `dir`: its inner "cfg" archive (the
// package's version record "so_config.json", and "mid_config.json", which
// replaces the model configuration) and its "lib<mid>" archives, each model
// installed when the package's version is newer than the installed one and
// no targeted release is installed for it; with `cover_all` (a targeted
// release) every library and the model configuration without version checks.
// 0 or -1. (kivo_so_package.cpp)
int so_host_package_install(const std::string& dir, bool cover_all);

// Downloads the release of model `mid` from `url` (up to six attempts, the
// later ones resuming), checks its MD5 against the URL's, installs it and
// records `ver_new` (and `specialVer` when not empty). 0 or -1; a failure
// leaves the installed library and the record as they were.
int soFile_update_task(const char* mid, const char* ver_now, const char* ver_new, const char* url,
                       const char* specialVer);

// Download settings of a plug-in archive (tests shorten them).
struct so_download_settings_t {
  long total_timeout_s = 1800;
  long low_speed_bytes = 10;     // a transfer slower than this...
  long low_speed_time_s = 120;   // ...for this long is abandoned
  int attempts = 6;
  long long max_archive_bytes = 32LL * 1024 * 1024;
  std::string ca_file;           // empty: the board's CA file
};
void so_download_settings_set(const so_download_settings_t& s);
