// Fetching and installing one plug-in release. See kivo_so_update.h.
#include "update/kivo_so_update.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "model/identity/kivo_info.h"
#include "platform/kivo_paths.h"
#include "runtime/codec/kivo_convert.h"
#include "runtime/kivo_fd.h"
#include "runtime/kivo_file_tools.h"
#include "runtime/kivo_log.h"
#include "runtime/transfer/kivo_archive.h"
#include "runtime/transfer/kivo_download.h"
#include "update/kivo_so_config.h"
#include "update/kivo_so_notice.h"

namespace fs = std::filesystem;

namespace {

// The child's alarm: a library whose loading takes longer is ended by SIGALRM.
constexpr unsigned kCheckSeconds = 10;
// Each of these must resolve in a library, or so_library_check fails it.
constexpr const char* kEntryPoints[] = {"hex_to_json", "json_to_hex", "json_to_rawjson", "rawjson_to_json"};

// Guards g_settings between so_download_settings_set and settings().
std::mutex g_settings_lock;
so_download_settings_t g_settings;

// Returns a copy, so a download uses one consistent set even if the settings change meanwhile.
so_download_settings_t settings() {
  std::lock_guard<std::mutex> g(g_settings_lock);
  return g_settings;
}

// "lib<id>.so" with a valid model id → id; otherwise empty.
std::string library_mid(const std::string& name) {
  // The shortest "lib<id>.so" has 7 characters; "libab12.so" (10) gives substr(3, 4) = "ab12".
  if (name.size() < 7 || name.compare(0, 3, "lib") != 0 || name.compare(name.size() - 3, 3, ".so") != 0) return {};
  const std::string id = name.substr(3, name.size() - 6);
  return so_mid_valid(id.c_str()) ? id : std::string();
}

void fsync_dir(const std::string& dir) {
  // Syncing the directory makes the renames durable; if it cannot be opened, the sync is skipped
  // without a log.
  kivo_fd_t fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) (void)fsync(fd.get());
}

// Renames `fresh` over `lib_dir/name`, keeping the installed file as
// "name.last" (a hard link, so the installed name never goes missing).
bool install_library(const std::string& fresh, const std::string& lib_dir, const std::string& name) {
  // dest is lib_dir followed directly by name, so lib_dir is expected to end with a separator.
  const std::string dest = lib_dir + name;
  const std::string last = dest + ".last";
  // Only when a library is installed; a first install keeps no ".last".
  if (access(dest.c_str(), F_OK) == 0) {
    const std::string tmp = last + ".tmp";
    (void)unlink(tmp.c_str());
    // Linking then renaming replaces ".last" in one step; a failure here is logged and the install
    // goes on.
    if (link(dest.c_str(), tmp.c_str()) != 0 || rename(tmp.c_str(), last.c_str()) != 0) {
      KIVO_LOGW("cannot keep %s as the last good library: %s\n", dest.c_str(), std::strerror(errno));
      (void)unlink(tmp.c_str());
    }
  }
  // rename replaces dest in one step, so a loader sees either the old file or the new one.
  if (rename(fresh.c_str(), dest.c_str()) != 0) {
    KIVO_LOGW("cannot install %s: %s\n", dest.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

void so_download_settings_set(const so_download_settings_t& s) {
  std::lock_guard<std::mutex> g(g_settings_lock);
  g_settings = s;
}

int so_library_check(const std::string& path) {
  // No conversion is inside the loader while the child is forked.
  std::unique_lock<std::mutex> loading(kivo_loader_lock());
  const pid_t pid = fork();
  if (pid < 0) {
    KIVO_LOGW("cannot fork to check %s: %s\n", path.c_str(), std::strerror(errno));
    return -1;
  }
  if (pid == 0) {
    // Only the loader runs here; a library that hangs is ended by the alarm
    // (its default action, whatever the daemon installed for it).
    signal(SIGALRM, SIG_DFL);
    sigset_t alarm_set;
    sigemptyset(&alarm_set);
    sigaddset(&alarm_set, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &alarm_set, nullptr);
    alarm(kCheckSeconds);
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // Exit codes 2 (no load) and 3 (missing entry point) let the parent pick its message; _exit
    // skips the exit handlers copied from the daemon.
    if (!h) _exit(2);
    for (const char* sym : kEntryPoints)
      if (!dlsym(h, sym)) _exit(3);
    _exit(0);
  }
  // The parent drops the loader lock right after fork, so the up to ten-second check does not
  // block conversions.
  loading.unlock();
  int st = 0;
  // Retried on EINTR; any other wait error returns -1 without a log line.
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // Anything else (a signal, or exit 2 or 3) refuses the library.
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return 0;
  KIVO_LOGW("library %s refused: %s\n", path.c_str(),
            WIFSIGNALED(st) ? (WTERMSIG(st) == SIGALRM ? "loading hung" : "crashed while loading")
            : WEXITSTATUS(st) == 2 ? "does not load"
                                   : "lacks a conversion entry point");
  return -1;
}

int so_install_libraries(const std::string& dir, const char* must_mid) {
  std::error_code ec;
  std::vector<std::string> libs;
  // With no required model, the requirement counts as met from the start.
  bool own = must_mid == nullptr;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    const std::string id = e.is_regular_file(ec) ? library_mid(name) : std::string();
    if (id.empty()) {
      KIVO_LOGI("%s is not a library, ignored\n", name.c_str());
      continue;
    }
    // Becomes true once "lib<must_mid>.so" is among the files.
    own = own || id == must_mid;
    libs.push_back(name);
  }
  // Sorted, so checks and renames follow name order.
  std::sort(libs.begin(), libs.end());
  if (!own || libs.empty()) {
    KIVO_LOGW("the package holds no lib%s.so\n", must_mid ? must_mid : "*");
    return -1;
  }
  // Every library is checked before any is renamed, so a refused one leaves the installed
  // libraries untouched.
  for (const std::string& lib : libs)
    if (so_library_check(dir + "/" + lib) != 0) return -1;
  const std::string lib_dir = kivo_path(KIVO_PATH_LIB_DIR);
  if (create_directories(lib_dir.c_str()) != 0) return -1;
  for (const std::string& lib : libs)
    if (!install_library(dir + "/" + lib, lib_dir, lib)) return -1;
  fsync_dir(lib_dir);
  KIVO_LOGI("%zu librar%s installed\n", libs.size(), libs.size() == 1 ? "y" : "ies");
  return 0;
}

int so_file_update_handle(const char* absolutePath, const char* mid, const char* specialVer) {
  if (!absolutePath || !mid || !specialVer) {
    KIVO_LOG_INVALID_ARG(!absolutePath ? "absolutePath" : !mid ? "mid" : "specialVer");
    return -1;
  }
  // For mid "ab12" the staging directory is "<temp dir>/ab12.d".
  const std::string staging = std::string(kivo_path(KIVO_PATH_SO_TEMP_DIR)) + "/" + mid + ".d";
  kivo_archive_limits_t limits;
  limits.max_members = 256;
  if (kivo_archive_extract(absolutePath, staging, limits) != 0) return -1;
  // The host's own model id names a host package: inner archives of
  // configuration and libraries.
  const bool host = product_get_mid_str() == mid;
  // A non-empty specialVer marks a targeted release, which makes a host package install everything
  // without version checks.
  const int rc = host ? so_host_package_install(staging, specialVer[0] != 0) : so_install_libraries(staging, mid);
  // The config is saved only after a host package installed successfully.
  if (rc == 0 && host) (void)kivo_so_config_save();
  std::error_code ec;
  // The staging directory is removed whatever the result.
  fs::remove_all(staging, ec);
  return rc;
}

int soFile_update_task(const char* mid, const char* ver_now, const char* ver_new, const char* url,
                       const char* specialVer) {
  if (!mid || !ver_now || !ver_new || !url || !specialVer || !so_mid_valid(mid)) {
    KIVO_LOG_INVALID_ARG(!url ? "url" : "mid");
    return -1;
  }
  KIVO_LOGI("the mid %s SO library will be updated from %s to %s.url :%s\n", mid, ver_now, ver_new, url);
  std::string md5;
  // The MD5 is taken before any download, so a URL without a valid "?m=" fails without network
  // traffic.
  if (so_url_md5(url, &md5) != 0) {
    KIVO_LOGW("get md5 value from url failed!!\n");
    return -1;
  }
  const so_download_settings_t set = settings();
  const std::string dir = kivo_path(KIVO_PATH_SO_TEMP_DIR);
  const std::string archive = dir + "/" + mid + ".tar.gz";
  if (create_directories(dir.c_str()) != 0) return -1;
  kivo_download_opts_t o;
  o.url = url;
  o.dest_path = archive;
  o.ca_file = set.ca_file;
  o.max_bytes = set.max_archive_bytes;
  o.total_timeout_s = set.total_timeout_s;
  o.low_speed_bytes = set.low_speed_bytes;
  o.low_speed_time_s = set.low_speed_time_s;
  o.log_tag = "so download";
  kivo_download_result_t r;
  bool fetched = false;
  // With attempts at 0 nothing is fetched and the task fails.
  for (int attempt = 0; attempt < set.attempts && !fetched; ++attempt) {
    o.resume = attempt > 0;  // the first attempt never continues an older file
    fetched = kivo_download(o, &r) == 0;
  }
  std::error_code ec;
  if (!fetched) {
    KIVO_LOGW("download failed\n");
    fs::remove(archive, ec);
    return -1;
  }
  if (r.md5 != md5) {
    KIVO_LOGI("so file md5 verify failed! file md5:%s ; verify md5 : %s\n", r.md5.c_str(), md5.c_str());
    fs::remove(archive, ec);
    return -1;
  }
  KIVO_LOGI("so file md5 verify successfully!\n");
  // The archive is removed after the install attempt, successful or not.
  const int installed = so_file_update_handle(archive.c_str(), mid, specialVer);
  fs::remove(archive, ec);
  if (installed != 0) return -1;
  // The version is recorded only after the libraries are in place; the special version follows,
  // and only for a targeted release.
  if (update_so_version(mid, ver_new) != 0) {
    KIVO_LOGW("update_so_version failed!\n");
    return -1;
  }
  if (specialVer[0] && update_so_special_version(mid, specialVer) != 0) {
    KIVO_LOGW("update_so_special_version  failed!\n");
    return -1;
  }
  return 0;
}
