// Backup and restore jobs, their busy flags and the mini-app's request. See
// kivo_backup.h.
#include "update/kivo_backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "bus/kivo_uds_publish.h"
#include "model/identity/kivo_info.h"
#include "platform/kivo_paths.h"
#include "runtime/codec/kivo_des3_file.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_fd.h"
#include "runtime/kivo_file_tools.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_shell.h"
#include "runtime/kivo_system.h"
#include "runtime/kivo_thread.h"
#include "runtime/transfer/kivo_archive.h"
#include "runtime/transfer/kivo_download.h"
#include "update/kivo_backup_internal.h"
#include "update/kivo_restore_record.h"
#include "update/kivo_restore_swap.h"

namespace fs = std::filesystem;

namespace {

// Inside the package and inside the data archive (the board paths the
// archives have always carried, without the leading "/").
constexpr const char* kPackageDir = "home/root/backup";
constexpr const char* kDataPrefix = "home/root/backup/hestora";
constexpr const char* kArchiveName = "backup.tar";
constexpr const char* kChecksumName = "backup.tar.md5";
constexpr const char* kPlainName = "backup.plain.tar";
constexpr const char* kPackageSuffix = "_backup.tar";
// The top-level trees of the data directory that a backup carries.
constexpr const char* kTrees[] = {"init", "data", "configs"};
// Upper bounds on file sizes, checked with stat before a file is read into memory.
constexpr size_t kMaxChecksumBytes = 4096;
constexpr size_t kMaxParamBytes = 1024 * 1024;
constexpr size_t kMaxRegistryBytes = 64 * 1024 * 1024;

// Set to 2 by exchange when a backup thread starts, and to 1 when it finishes. kivo_backup_idle
// and kivo_sd_restore_nblocking read it to keep a backup and a restore apart.
std::atomic<int> g_backing_status{0};     // 2 running, 1 ran once, 0 never
// Claimed by exchange in kivo_sd_restore_nblocking, and cleared by the restore thread only after
// its reports and clean-up.
std::atomic<bool> g_restore_busy{false};  // a restore is pending or running
// Claimed by exchange in host_data_file_upload_block and released by a guard on every return, so
// two uploads never overlap.
std::atomic<bool> g_uploading{false};

std::mutex g_lock;
kivo_backup_settings_t g_settings;        // guarded
kivo_backup_hooks_t g_hooks;              // guarded
backup_restore_request_t g_request;       // guarded: the running restore's request

// Returns a copy taken under g_lock, so a hook can be called without holding the lock.
kivo_backup_hooks_t hooks() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_hooks;
}

void host_status(int download, int with_id) { backup_host_status(download, with_id); }

// Trailing slashes are removed so paths can be joined with "/". A lone "/" is left as it is.
std::string work_dir(kivo_path_id_t id) {
  std::string d = kivo_path(id);
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

// Removes everything inside `dir` and makes sure it exists.
void empty_dir(const std::string& dir) {
  // Errors go into ec and are ignored. A missing directory gives an empty iteration and is then
  // created.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) fs::remove_all(e.path(), ec);
  fs::create_directories(dir, ec);
}

// A step's time bound: true while `bound_ms` has not passed since `start_ms`.
struct step_clock_t {
  int64_t start_ms;
  int64_t bound_ms;
  bool operator()() const { return kivo_clock_mono_ms() - start_ms < bound_ms; }
};

bool is_hex32(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The parameter file (required) and the registry file (when present) of a
// restored tree parse as JSON objects.
bool restored_tree_usable(const std::string& tree) {
  struct check_t {
    std::string rel;
    bool required;
    size_t max;
  };
  // Takes the configuration directory's board path after the data directory's prefix, so it can be
  // appended to the restored tree's path.
  const std::string conf = std::string(kivo_path_board(KIVO_PATH_CONF_DIR)).substr(strlen(kivo_path_board(KIVO_PATH_DATA_DIR)));
  const check_t checks[] = {
      {fs::path(kivo_path_board(KIVO_PATH_PARAM_FILE)).filename().string(), true, kMaxParamBytes},
      {fs::path(kivo_path_board(KIVO_PATH_DEVLIST_FILE)).filename().string(), false, kMaxRegistryBytes},
  };
  for (const check_t& c : checks) {
    const std::string path = tree + conf + "/" + c.rel;
    struct stat st{};
    // lstat does not follow links, so a symlink in place of a file fails the S_ISREG test below.
    if (lstat(path.c_str(), &st) != 0) {
      if (!c.required) continue;
      KIVO_LOGW("restored tree lacks %s\n", path.c_str());
      return false;
    }
    std::string text;
    // The size is bounded before reading, so an oversized file is rejected without being loaded.
    if (!S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > c.max || kivo_file_read_string(path.c_str(), &text) != 0) {
      KIVO_LOGW("restored %s is not a readable file\n", path.c_str());
      return false;
    }
    kivo_cjson_ptr doc(cJSON_Parse(text.c_str()));
    if (!cJSON_IsObject(doc.get())) {
      KIVO_LOGW("restored %s does not parse\n", path.c_str());
      return false;
    }
  }
  return true;
}

bool copy_file(const std::string& from, const std::string& to) {
  std::error_code ec;
  return fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec) && !ec;
}

// ---- the backup job ------------------------------------------------------------

void* host_backup_oper_thread(void*) {
  // exchange both tests and claims the running state. When a backup is already running, this
  // returns without touching the status or the work directory.
  if (g_backing_status.exchange(2) == 2) {
    KIVO_LOGW("host is backuping,not handling\n");
    return nullptr;
  }
  int rc = -1;
  // A restore in progress turns the backup into a reported failure, but the work directory is
  // still emptied below.
  if (g_restore_busy.load())
    KIVO_LOGW("a restore is running, no backup now\n");
  else
    rc = host_data_file_upload_block(1, 0);
  (void)event_host_publish("backup", rc == 0 ? "success" : "fail", -1);
  // The work directory is emptied on success and on failure alike. The status goes to 1 only after
  // that.
  empty_dir(work_dir(KIVO_PATH_BACKUP_DIR));
  g_backing_status.store(1);
  return nullptr;
}

// ---- the restore job -------------------------------------------------------------

void restore_failed(const backup_restore_request_t& req) {
  (void)event_host_publish("restore", "fail", -1);
  // touch 1 reports a 500 result with the file id to the cloud. touch 2 republishes the host
  // status, pauses, sets the restore-download state to 3 and republishes it.
  if (req.touch == 1) {
    (void)cloud_backup_result(500, std::to_string(req.file_id).c_str());
  } else if (req.touch == 2) {
    host_status(0, 1);
    kivo_clock_sleep_ms(kivo_backup_settings().settle_ms);
    (void)product_set_restore_download(3);
    host_status(3, 0);
  }
  // The partial download or unpack is removed and the restore status is cleared, so a later
  // restore is not refused as already restoring.
  empty_dir(work_dir(KIVO_PATH_RESTORE_DIR));
  (void)product_set_resotre_status(false);
}

// The restored data tree is in place: report, bring the local broker's
// database and restart into it.
void restore_succeeded(const backup_restore_request_t& req) {
  const kivo_backup_settings_t set = kivo_backup_settings();
  (void)event_host_publish("restore", "success", -1);
  if (req.touch == 1)
    (void)cloud_backup_result(200, std::to_string(req.file_id).c_str());
  else if (req.touch == 2)
    host_status(2, 1);
  (void)product_set_resotre_status(true);
  (void)product_set_activation(0, 1);
  kivo_clock_sleep_ms(set.settle_ms);
  // The broker writes its database when it stops: the restored one is put
  // back after that.
  (void)kivo_run_argv({"systemctl", "stop", "mosquitto"});
  kivo_clock_sleep_ms(set.broker_pause_ms);
  const std::string saved = work_dir(KIVO_PATH_RESTORE_DIR) + "/mosquitto.db";
  if (access(saved.c_str(), F_OK) == 0 && !copy_file(saved, kivo_path_join(KIVO_PATH_CONF_DIR, "/mosquitto.db")))
    KIVO_LOGW("cannot put the restored broker database in place\n");
  kivo_clock_sleep_ms(set.broker_pause_ms);
  empty_dir(work_dir(KIVO_PATH_RESTORE_DIR));
  // The restore work directory is emptied before the reboot that starts the services on the
  // swapped data.
  kivo_reboot();
}

void* host_restore_oper_thread(void*) {
  // A snapshot taken under g_lock. Later changes to the record do not affect this run.
  const backup_restore_request_t req = backup_restore_request();
  const std::string dir = work_dir(KIVO_PATH_RESTORE_DIR);
  int rc = -1;
  // Only kind 2, the cloud download, does any work. Any other kind falls through to
  // restore_failed.
  if (req.kind == 2) {
    // Emptying first means backup_newest_package sees only what this download put there.
    empty_dir(dir);
    if (http_post_download_restore_file() == 0) {
      const std::string name = backup_newest_package(dir);
      if (name.empty())
        KIVO_LOGW("%s path havn not backup.tar file?????\n", dir.c_str());
      else
        rc = host_restore_oper(name.c_str(), 0);
    }
  }
  // The busy flag stays until the reports and the clean-up are done, so a
  // next restore cannot start into a work directory still being emptied.
  if (rc == 0)
    restore_succeeded(req);
  else
    restore_failed(req);
  // Cleared last, after restore_failed. restore_succeeded reboots, so it does not return here.
  g_restore_busy.store(false);
  return nullptr;
}

}  // namespace

// ---- settings, hooks, names ------------------------------------------------------

void backup_host_status(int download, int with_id) {
  auto h = hooks();
  if (h.host_status) (void)h.host_status(download, with_id);
}

void kivo_backup_set_hooks(const kivo_backup_hooks_t& h) {
  std::lock_guard<std::mutex> g(g_lock);
  g_hooks = h;
}

void kivo_backup_settings_set(const kivo_backup_settings_t& s) {
  std::lock_guard<std::mutex> g(g_lock);
  g_settings = s;
}

kivo_backup_settings_t kivo_backup_settings() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_settings;
}

backup_restore_request_t backup_restore_request() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_request;
}

// The record is read outside the lock and stored under it in one move, so readers of the request
// never see a half-written one.
void backup_restore_request_take(int kind, int touch) {
  backup_restore_request_t r;
  r.kind = kind;
  r.touch = touch;
  r.file_id = get_restore_file_id();
  r.mac = get_restore_file_mac();
  r.env = get_restore_file_download_flag();
  std::lock_guard<std::mutex> g(g_lock);
  g_request = std::move(r);
}

// The name is the wall time in seconds and the suffix, for example "1234_backup.tar".
// backup_newest_package orders packages by that number.
std::string backup_package_name() { return std::to_string(static_cast<long long>(kivo_clock_wall())) + kPackageSuffix; }

// Keeps regular files whose names hold the suffix and start with a non-negative decimal number
// followed by '_'. The largest number wins. Numbers are compared as numbers, not text:
// "12_backup.tar" beats "9_backup.tar". "x_backup.tar" is skipped because strtoll reads no digits.
// On a tie, the first name seen stays.
std::string backup_newest_package(const std::string& dir) {
  std::string best;
  long long best_n = -1;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.find(kPackageSuffix) == std::string::npos || !e.is_regular_file(ec)) continue;
    errno = 0;
    char* end = nullptr;
    const long long n = strtoll(name.c_str(), &end, 10);
    if (errno != 0 || end == name.c_str() || *end != '_' || n < 0) continue;
    if (n > best_n) {
      best_n = n;
      best = name;
    }
  }
  return best;
}

// True only when no backup is running and no restore is claimed.
bool kivo_backup_idle() { return g_backing_status.load() != 2 && !g_restore_busy.load(); }

int get_backup_status() { return g_backing_status.load(); }

// ---- building a package --------------------------------------------------------------

int host_file_compress(const char* filename) {
  // A name holding '/' is refused, so the package is written directly inside the work directory.
  if (!filename || !filename[0] || strchr(filename, '/')) {
    KIVO_LOGW("filename is NULL\n");
    return -1;
  }
  const kivo_backup_settings_t set = kivo_backup_settings();
  const std::string data = work_dir(KIVO_PATH_DATA_DIR);
  const std::string work = work_dir(KIVO_PATH_BACKUP_DIR);
  std::error_code ec;
  // Core dumps are not worth carrying.
  for (const auto& e : fs::directory_iterator(data, ec)) {
    const std::string name = e.path().filename().string();
    // The length test above 5 leaves a file named exactly ".core" alone. The matching dumps are
    // deleted from the data directory itself, not only left out of the archive.
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".core") == 0) fs::remove(e.path(), ec);
  }
  // The work directory is emptied before building, so afterwards the only package in it is this
  // one, which is what the upload picks as newest.
  empty_dir(work);
  const std::string plain = work + "/" + kPlainName;
  const std::string archive = work + "/" + kArchiveName;
  const std::string checksum = work + "/" + kChecksumName;
  const std::string package = work + "/" + filename;

  // The data directory's top-level files and its three trees.
  kivo_archive_create_opts_t data_opts;
  data_opts.gzip = false;
  data_opts.prefix = kDataPrefix;
  // Entries holding '/' and top-level files pass. A top-level directory passes only when it is one
  // of kTrees.
  data_opts.include = [](const std::string& rel, bool is_dir) {
    if (rel.find('/') != std::string::npos || !is_dir) return true;
    for (const char* t : kTrees)
      if (rel == t) return true;
    return false;
  };
  data_opts.keep_going = step_clock_t{kivo_clock_mono_ms(), set.archive_step_ms};
  KIVO_LOGI("BACKUP Commad is [archive %s into %s]\n", data.c_str(), archive.c_str());
  if (kivo_archive_create_with(data, plain, data_opts) != 0) {
    KIVO_LOGW("back up time out.....\n");
    (void)unlink(plain.c_str());
    return -1;
  }
  // The encryption bound starts before encrypting and is checked only after the checksum, so it
  // covers both steps together.
  const step_clock_t encrypt_clock{kivo_clock_mono_ms(), set.encrypt_step_ms};
  const int enc = kivo_des3_encrypt_file(plain, archive, product_get_default_key());
  (void)unlink(plain.c_str());
  std::string md5;
  if (enc != 0 || kivo_file_md5_hex(archive, &md5) != 0) {
    KIVO_LOGW("%s is not exist\n", archive.c_str());
    return -1;
  }
  if (!encrypt_clock()) {
    KIVO_LOGW("back up time out.....\n");
    return -1;
  }
  // The checksum line names the archive's board path, as md5sum wrote it.
  const std::string line = md5 + "  " + kivo_path_board(KIVO_PATH_BACKUP_DIR) + "/" + kArchiveName + "\n";
  if (kivo_file_write_atomic(checksum.c_str(), line.data(), line.size()) != 0) {
    KIVO_LOGW("%s is not exist\n", checksum.c_str());
    return -1;
  }
  kivo_archive_create_opts_t pkg_opts;
  pkg_opts.gzip = false;
  pkg_opts.prefix = kPackageDir;
  // Only the encrypted archive and its checksum go into the package, under kPackageDir.
  pkg_opts.include = [](const std::string& rel, bool) { return rel == kArchiveName || rel == kChecksumName; };
  pkg_opts.keep_going = step_clock_t{kivo_clock_mono_ms(), set.package_step_ms};
  if (kivo_archive_create_with(work, package, pkg_opts) != 0) {
    KIVO_LOGW("%s created error\n", package.c_str());
    return -1;
  }
  (void)unlink(archive.c_str());
  (void)unlink(checksum.c_str());
  return 0;
}

int host_data_file_upload_block(int f_compress, int) {
  if (g_uploading.exchange(true)) {
    KIVO_LOGW("It's uploading!!!\n");
    return -1;
  }
  // The destructor releases g_uploading on every return path below, including the early refusals.
  struct clear_t {
    ~clear_t() { g_uploading.store(false); }
  } clear;
  // The host must be activated and the cloud backup switch must be 1. Otherwise nothing is built
  // or uploaded.
  const int32_t active = product_get_active_status();
  if (active != 1) {
    KIVO_LOGI("host isn't actived AND is_actived is %d\n", active);
    return -1;
  }
  const int32_t sw = product_get_cloud_backup_sw();
  if (sw != 1) {
    KIVO_LOGI("host cloudBckupSw is %d\n", sw);
    return -1;
  }
  const std::string work = work_dir(KIVO_PATH_BACKUP_DIR);
  // With f_compress 0, nothing is built, and the newest package already in the work directory is
  // uploaded.
  if (f_compress) {
    const std::string name = backup_package_name();
    if (host_file_compress(name.c_str()) != 0) {
      KIVO_LOGW("compress failed!\n");
      return -1;
    }
  }
  const std::string newest = backup_newest_package(work);
  if (newest.empty()) {
    KIVO_LOGI("Get upload file name failed\n");
    return -1;
  }
  const int rc = https_upload_host_gzfile((work + "/" + newest).c_str());
  if (rc == 0)
    KIVO_LOGI("webBackup success\n");
  else
    KIVO_LOGW("webBackup failed\n");
  return rc;
}

// ---- installing a package ----------------------------------------------------------

int host_restore_oper(const char* filename, int) {
  // A missing or path-like name returns -2, which callers can tell apart from the -1 of a failed
  // check.
  if (!filename || !filename[0] || strchr(filename, '/')) return -2;
  const kivo_backup_settings_t set = kivo_backup_settings();
  const std::string dir = work_dir(KIVO_PATH_RESTORE_DIR);
  const std::string package = dir + "/" + filename;
  if (access(package.c_str(), F_OK) != 0) {
    KIVO_LOGW("%s isn't exit\n", package.c_str());
    return -1;
  }
  const std::string unpacked = dir + "/unpacked";
  const std::string plain = dir + "/" + kPlainName;
  const std::string data_root = fs::path(work_dir(KIVO_PATH_DATA_DIR)).parent_path().string();
  // The unpacked tree sits in the data directory's parent, beside the data directory it replaces.
  // With no parent, "." is used.
  const std::string tree_root = (data_root.empty() ? std::string(".") : data_root) + "/.hestora.restore.unpack";
  std::error_code ec;
  // Every failure path after this point removes the unpacked package, the unpacked tree and the
  // plain tar before returning rc.
  auto fail = [&](int rc) {
    fs::remove_all(unpacked, ec);
    fs::remove_all(tree_root, ec);
    (void)unlink(plain.c_str());
    return rc;
  };

  kivo_archive_limits_t pkg_limits;
  pkg_limits.accept_plain_tar = true;
  // The package is expected to hold only a few members. Each member and the whole package are
  // bounded by max_package_bytes.
  pkg_limits.max_members = 8;
  pkg_limits.max_member_bytes = set.max_package_bytes;
  pkg_limits.max_total_bytes = set.max_package_bytes;
  if (kivo_archive_extract(package, unpacked, pkg_limits) != 0) return fail(-1);

  const std::string inner = unpacked + "/" + kPackageDir;
  const std::string checksum = inner + "/" + kChecksumName;
  const std::string archive = inner + "/" + kArchiveName;
  struct stat st{};
  std::string line;
  if (stat(checksum.c_str(), &st) != 0 || static_cast<size_t>(st.st_size) > kMaxChecksumBytes ||
      kivo_file_read_string(checksum.c_str(), &line) != 0) {
    KIVO_LOGW("kivo_file_read failed\n");
    return fail(-1);
  }
  // "<md5>  /home/root/backup/backup.tar": the hash is what comes before the
  // path.
  const size_t slash = line.find('/');
  if (slash == std::string::npos) {
    KIVO_LOGW("result failed ;%s\n", line.substr(0, 64).c_str());
    return fail(-1);
  }
  std::string want = line.substr(0, slash);
  while (!want.empty() && (want.back() == ' ' || want.back() == '*')) want.pop_back();
  KIVO_LOGI("read md5sum %s\n", want.c_str());
  std::string have;
  // The recorded hash must be exactly 32 hex digits. It is lowered before being compared with the
  // computed one, so its case does not matter.
  if (!is_hex32(want) || kivo_file_md5_hex(archive, &have) != 0 || lower(want) != have) {
    KIVO_LOGW("kivo_file_md5_verify failed\n");
    return fail(-1);
  }
  KIVO_LOGI("unpack command:decrypt %s and unpack into %s\n", archive.c_str(), tree_root.c_str());
  // Decryption is bounded by max_data_bytes. The unpacked package is removed right after, since
  // only the plain tar is needed from here on.
  if (kivo_des3_decrypt_file(archive, plain, product_get_default_key(), set.max_data_bytes) != 0) return fail(-1);
  fs::remove_all(unpacked, ec);
  kivo_archive_limits_t data_limits;
  data_limits.accept_plain_tar = true;
  data_limits.max_members = set.max_data_members;
  data_limits.max_member_bytes = set.max_data_bytes;
  data_limits.max_total_bytes = set.max_data_bytes;
  if (kivo_archive_extract(plain, tree_root, data_limits) != 0) return fail(-1);
  (void)unlink(plain.c_str());
  // The archive stores the data under kDataPrefix, so the restored data directory lies at that
  // path inside tree_root.
  const std::string tree = tree_root + "/" + kDataPrefix;
  if (stat(tree.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    KIVO_LOGW("%s isn't exit\n", tree.c_str());
    return fail(-1);
  }
  if (!restored_tree_usable(tree)) return fail(-1);
  // The broker's database is put back once the broker has stopped.
  const std::string broker_db = tree + "/data/mosquitto.db";
  if (access(broker_db.c_str(), F_OK) == 0 && !copy_file(broker_db, dir + "/mosquitto.db")) return fail(-1);
  (void)kivo_run_argv({"systemctl", "stop", "redis"});
  if (kivo_restore_swap_install(tree) != 0) {
    KIVO_LOGW("restore fail!\n");
    return fail(-1);
  }
  // After a successful swap, whatever remains under tree_root is removed.
  fs::remove_all(tree_root, ec);
  KIVO_LOGI("restore success!\n");
  return 0;
}

// ---- requests ---------------------------------------------------------------------

void kivo_backup_nblocking(int kind) {
  (void)kind;
  pthread_t t;
  // kind is not used. When the thread cannot start, a "backup" failure is published at once, since
  // no thread will publish it.
  if (kivo_pthread_create_detach(&t, nullptr, host_backup_oper_thread, nullptr, "host_backup_oper_thread") != 0) {
    KIVO_LOGW("backup thread not started\n");
    (void)event_host_publish("backup", "fail", -1);
  }
}

int kivo_sd_restore_nblocking(int kind, int touch) {
  // Refuses while a backup runs. The exchange claims the restore flag, and each later refusal
  // gives it back. A started thread owns the flag and clears it at the end of its run.
  if (g_backing_status.load() == 2 || g_restore_busy.exchange(true)) {
    KIVO_LOGW("restore busy\n");
    return -1;
  }
  if (product_get_resotre_status()) {
    KIVO_LOGW("it's restoring now!!\n");
    g_restore_busy.store(false);
    return -1;
  }
  backup_restore_request_take(kind, touch);
  pthread_t t;
  if (kivo_pthread_create_detach(&t, nullptr, host_restore_oper_thread, nullptr, "host_restore_oper_thread") != 0) {
    g_restore_busy.store(false);
    return -1;
  }
  return 0;
}

int kivo_cloudbackup_handle(const cJSON* plaintext) {
  const cJSON* id = cJSON_GetObjectItemCaseSensitive(plaintext, "fileId");
  const cJSON* mac = cJSON_GetObjectItemCaseSensitive(plaintext, "hostMac");
  const cJSON* env = cJSON_GetObjectItemCaseSensitive(plaintext, "env");
  if (!id || !mac || !env) {
    KIVO_LOGW("json_id or json_mac or json_env is null\n");
    return -1;
  }
  // A whole number a double holds exactly.
  if (!cJSON_IsNumber(id) || id->valuedouble < 0 || id->valuedouble >= 9007199254740992.0 ||
      id->valuedouble != static_cast<double>(static_cast<int64_t>(id->valuedouble))) {
    KIVO_LOGW("id type is error\n");
    return -1;
  }
  // A MAC text (12 hexadecimal digits) or a home MAC (16), nothing else: it
  // goes into a request.
  const size_t mac_len = cJSON_IsString(mac) ? strlen(mac->valuestring) : 0;
  bool mac_ok = mac_len >= 12 && mac_len <= 16;
  for (size_t i = 0; mac_ok && i < mac_len; ++i)
    mac_ok = std::isxdigit(static_cast<unsigned char>(mac->valuestring[i])) != 0;
  if (!mac_ok) {
    KIVO_LOGW("hostMac type is error\n");
    return -1;
  }
  // env must be a string of at most 9 characters.
  if (!cJSON_IsString(env) || strlen(env->valuestring) > 9) {
    KIVO_LOGW("env type is error\n");
    return -1;
  }
  set_restore_file_id(static_cast<int64_t>(id->valuedouble));
  set_restore_file_mac(lower(mac->valuestring).c_str());
  set_restore_file_download_flag(env->valuestring);
  // The record is tagged with touch 1 before the "webRestore" key event is published.
  set_restore_touch_flag(1);
  return event_type_1_publish("/key", "key", "webRestore", 0, nullptr);
}
