// All-or-nothing replacement of the data directory. See kivo_restore_swap.h.
#include "update/kivo_restore_swap.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/kivo_paths.h"
#include "runtime/kivo_fd.h"
#include "runtime/kivo_log.h"

namespace fs = std::filesystem;

namespace {

// Written into the restored tree before the swap; its presence in the data
// directory means the swap happened and only the clean-up may be missing.
constexpr const char* kMarker = ".kivo_restore_swap";

std::string data_dir() {
  std::string d = kivo_path(KIVO_PATH_DATA_DIR);
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}
std::string parent_dir() {
  const std::string p = fs::path(data_dir()).parent_path().string();
  return p.empty() ? "." : p;
}
// The old tree's place while a swap without the exchange runs.
std::string old_dir() { return parent_dir() + "/.hestora.restore.old"; }

void fsync_path(const std::string& path) {
  kivo_fd_t fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) (void)fsync(fd.get());
}

bool exists(const std::string& p) {
  struct stat st{};
  return lstat(p.c_str(), &st) == 0;
}

void remove_tree(const std::string& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) KIVO_LOGW("cannot remove %s: %s\n", p.c_str(), ec.message().c_str());
}

// Links (or, for a directory, rebuilds with links) `src` at `dst`, which does
// not exist. Links to files stay links; sockets and other special files are
// linked like files. True on success.
bool link_tree(const std::string& src, const std::string& dst) {
  struct stat st{};
  if (lstat(src.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    const ssize_t n = readlink(src.c_str(), target, sizeof target - 1);
    if (n < 0) return false;
    target[n] = '\0';
    return symlink(target, dst.c_str()) == 0;
  }
  if (!S_ISDIR(st.st_mode)) return link(src.c_str(), dst.c_str()) == 0;
  if (mkdir(dst.c_str(), st.st_mode & 07777) != 0) return false;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(src, ec)) {
    const std::string name = e.path().filename().string();
    if (!link_tree(src + "/" + name, dst + "/" + name)) return false;
  }
  return !ec;
}

// Adds to `fresh` each entry of `current` it lacks; directories present on
// both sides are merged the same way. At the top level the "data" directory,
// the "sqlite2*" files and the marker are never taken from `current`.
bool keep_current(const std::string& current, const std::string& fresh, bool top) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(current, ec)) {
    const std::string name = e.path().filename().string();
    if (top && (name == "data" || name.compare(0, 7, "sqlite2") == 0 || name == kMarker)) continue;
    const std::string src = current + "/" + name, dst = fresh + "/" + name;
    struct stat s_src{}, s_dst{};
    if (lstat(dst.c_str(), &s_dst) != 0) {
      if (!link_tree(src, dst)) {
        KIVO_LOGW("cannot keep %s in the restored tree: %s\n", src.c_str(), std::strerror(errno));
        return false;
      }
    } else if (S_ISDIR(s_dst.st_mode) && lstat(src.c_str(), &s_src) == 0 && S_ISDIR(s_src.st_mode)) {
      if (!keep_current(src, dst, false)) return false;
    }
  }
  return !ec;
}

bool write_marker(const std::string& dir) {
  const std::string path = dir + "/" + kMarker;
  kivo_fd_t fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  return fd.valid() && write(fd.get(), "swap\n", 5) == 5 && fsync(fd.get()) == 0;
}

// Puts `staging` in the place of the data directory. True when it is there.
bool swap_in(const std::string& staging) {
  const std::string d = data_dir();
  if (!exists(d)) return rename(staging.c_str(), d.c_str()) == 0;
  // One exchange: the path names the old or the new tree at every moment.
  if (renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, d.c_str(), RENAME_EXCHANGE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the exchange: old tree aside, new one in; the
  // recovery puts the new one in when a kill falls between the two.
  const std::string old = old_dir();
  remove_tree(old);
  if (rename(d.c_str(), old.c_str()) != 0) return false;
  if (rename(staging.c_str(), d.c_str()) != 0) {
    (void)rename(old.c_str(), d.c_str());
    return false;
  }
  return true;
}

// After the swap: the old tree (at the staging or the aside path) and the
// marker go.
void clean_up() {
  remove_tree(kivo_restore_swap_staging());
  remove_tree(old_dir());
  fsync_path(parent_dir());
  (void)unlink((data_dir() + "/" + kMarker).c_str());
  fsync_path(data_dir());
}

}  // namespace

std::string kivo_restore_swap_staging() { return parent_dir() + "/.hestora.restore.new"; }

int kivo_restore_swap_install(const std::string& fresh) {
  const std::string staging = kivo_restore_swap_staging();
  const std::string d = data_dir();
  remove_tree(staging);
  remove_tree(old_dir());
  bool ok = rename(fresh.c_str(), staging.c_str()) == 0;
  if (!ok) KIVO_LOGW("cannot stage %s at %s: %s\n", fresh.c_str(), staging.c_str(), std::strerror(errno));
  ok = ok && (!exists(d) || keep_current(d, staging, true)) && write_marker(staging);
  if (ok) fsync_path(parent_dir());
  if (ok && !swap_in(staging)) {
    KIVO_LOGW("cannot swap the restored tree in: %s\n", std::strerror(errno));
    ok = false;
  }
  if (!ok) {
    remove_tree(staging);
    return -1;
  }
  fsync_path(parent_dir());
  clean_up();
  KIVO_LOGI("restored tree in place at %s\n", d.c_str());
  return 0;
}

int kivo_restore_swap_recover() {
  const std::string d = data_dir();
  const std::string staging = kivo_restore_swap_staging();
  const std::string old = old_dir();
  if (!exists(d) && exists(old)) {
    // Killed between the two renames of a swap without the exchange: a
    // complete restored tree goes in, else the old one goes back.
    const bool fresh_ready = exists(staging + "/" + kMarker);
    KIVO_LOGW("data directory missing after a killed restore: %s\n", fresh_ready ? "finishing" : "undoing");
    if (rename(fresh_ready ? staging.c_str() : old.c_str(), d.c_str()) != 0) {
      KIVO_LOGW("cannot put a tree back at %s: %s\n", d.c_str(), std::strerror(errno));
      return 0;
    }
  }
  if (exists(d + "/" + kMarker)) {
    KIVO_LOGW("a restore was swapped in before a kill: removing the old tree\n");
    clean_up();
    return 1;
  }
  if (exists(staging) || exists(old)) {
    KIVO_LOGW("a restore was killed before its swap: the data directory stays as it was\n");
    remove_tree(staging);
    remove_tree(old);
    fsync_path(parent_dir());
    return 1;
  }
  return 0;
}
