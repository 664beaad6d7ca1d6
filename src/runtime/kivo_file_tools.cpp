// File, directory and whole-file helpers. Everything is done in-process (no
// shell), so directory and file names never reach /bin/sh. Parameter files are
// replaced with kivo_file_write_atomic, which survives a power cut.
#include "runtime/kivo_file_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/kivo_clock.h"
#include "runtime/kivo_fd.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_thread.h"

namespace {

// Temporary files of kivo_file_write_atomic: the target's name, this suffix
// and the six characters mkostemp chooses.
constexpr const char* kTempSuffix = ".tmp.";
// kivo_file_remove_stale_temporaries matches only names exactly this many characters longer than
// the prefix, so this count must equal the number of X characters in the template.
constexpr size_t kTempRandomChars = 6;

struct dir_closer {
  void operator()(DIR* d) const { closedir(d); }
};
using dir_ptr = std::unique_ptr<DIR, dir_closer>;

bool is_dir(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether the entry `name` of `dir` is a regular file.
bool is_regular(const std::string& dir, const struct dirent* e) {
  // A d_type of DT_REG is accepted as is; DT_UNKNOWN, from file systems that do not fill d_type,
  // falls back to lstat, which does not follow links, so a link to a file is not counted.
  if (e->d_type == DT_REG) return true;
  if (e->d_type != DT_UNKNOWN) return false;
  struct stat st {};
  return lstat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Writes all of `len` bytes, retrying after interruptions. 0 or -1.
int write_all(int fd, const void* data, size_t len) {
  const auto* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes with data still left counts as failure, so the loop cannot spin
    // forever.
    if (n <= 0) return -1;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

// Reads the whole stream into `out`. 0 or -1.
int read_all(int fd, std::string* out) {
  out->clear();
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return 0;
    out->append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

int file_create(const char* path) {
  if (!path) {
    kivo_log_raw("[%s]path is null\n", __func__);
    return -1;
  }
  // Any existing path, file or directory, counts as success; otherwise the whole path is made as
  // directories.
  if (access(path, F_OK) == 0) return 0;
  if (create_directories(path) != 0) {
    kivo_log_raw("[%s]%s create fail!\n", __func__, path);
    return -1;
  }
  return 0;
}

int create_directory(const char* dir) {
  if (!dir) {
    KIVO_LOG_INVALID_ARG("dir");
    return -1;
  }
  if (is_dir(dir)) return 0;
  // Another process may create the path between is_dir and mkdir; EEXIST is accepted only when the
  // path then is a directory, so an existing plain file still fails.
  if (mkdir(dir, 0755) != 0 && !(errno == EEXIST && is_dir(dir))) {
    kivo_log_raw("Error creating directory: %s\n", std::strerror(errno));
    return -1;
  }
  return 0;
}

int create_directories(const char* path) {
  if (!path || !*path) {
    KIVO_LOG_INVALID_ARG("path");
    return -1;
  }
  const std::string full(path);
  // Each prefix that ends just before a "/" (or at the end) is one component.
  for (size_t pos = 1; pos <= full.size(); ++pos) {
    if (pos < full.size() && full[pos] != '/') continue;
    // For "/a//b/" the directories made are "/a" and "/a//b"; pos starts at 1, so the root is
    // never created on its own.
    if (full[pos - 1] == '/') continue;  // repeated or trailing slashes
    if (create_directory(full.substr(0, pos).c_str()) != 0) return -1;
  }
  return 0;
}

int count_files_in_directory(const char* directory, const char* filter) {
  if (!directory || !filter) {
    KIVO_LOG_INVALID_ARG(!directory ? "directory" : "filter");
    return -1;
  }
  dir_ptr d(opendir(directory));
  if (!d) {
    KIVO_LOGI("Couldn't open directory\n\n");
    return -1;
  }
  int count = 0;
  while (const struct dirent* e = readdir(d.get()))
    if (is_regular(directory, e) && std::strstr(e->d_name, filter)) ++count;
  return count;
}

int file_counters(const char* direct, const char* filter) {
  if (!direct || !filter) {
    KIVO_LOGW("direct or  filter is null\n");
    return -1;
  }
  // What a listing shows: the visible entries of a directory, the path itself
  // for any other existing file, nothing for a missing path.
  struct stat st {};
  if (stat(direct, &st) != 0) return 0;
  // For a non-directory the filter is searched in the whole given path, not only in its last
  // component.
  if (!S_ISDIR(st.st_mode)) return std::strstr(direct, filter) ? 1 : 0;
  dir_ptr d(opendir(direct));
  if (!d) return 0;
  int count = 0;
  while (const struct dirent* e = readdir(d.get()))
    if (e->d_name[0] != '.' && std::strstr(e->d_name, filter)) ++count;
  return count;
}

int kivo_file_read(const char* path, char** target) {
  if (!path || !target) {
    KIVO_LOGW("path or target is NULL\n");
    return -1;
  }
  kivo_fd_t fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    KIVO_LOGW("%s open failed!\n", path);
    return -1;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return -1;
  std::string content;
  if (read_all(fd.get(), &content) != 0) return -1;
  // A failed allocation ends the process instead of returning; the extra byte terminates the text,
  // so C-string readers see a file that holds zero bytes as shorter.
  char* buf = static_cast<char*>(kivo_malloc_or_die(content.size() + 1));
  std::memcpy(buf, content.data(), content.size());
  buf[content.size()] = '\0';
  *target = buf;
  // Success is 1 here, while kivo_file_read_string returns 0; on any failure *target is left
  // untouched.
  return 1;
}

int kivo_file_read_string(const char* path, std::string* out) {
  if (!path || !out) {
    KIVO_LOG_INVALID_ARG(!path ? "path" : "out");
    return -1;
  }
  kivo_fd_t fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return -1;
  // read_all clears `out` first, so after a read error it holds only what was read before the
  // error.
  return read_all(fd.get(), out);
}

namespace {

// Syncs the directory that holds `path`, so a rename in it is durable. 0 or -1.
int fsync_parent_dir(const std::string& path) {
  const size_t slash = path.rfind('/');
  // "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".".
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  kivo_fd_t fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return -1;
  if (fsync(fd.get()) != 0) return -1;
  // The descriptor is released before close so that a close error is reported; fd alone would
  // close it and ignore the result.
  return close(fd.release()) == 0 ? 0 : -1;
}

}  // namespace

int kivo_file_write_atomic(const char* path, const void* data, size_t len) {
  if (!path || !*path || (!data && len > 0)) {
    KIVO_LOG_INVALID_ARG(!path || !*path ? "path" : "data");
    return -1;
  }
  // The new content goes to a temporary file beside the target; only a fully
  // written and synced file is renamed over it, so a power cut leaves either
  // the old file or the new one.
  std::string tmp = std::string(path) + kTempSuffix + "XXXXXX";
  // mkostemp fills in the six X characters in place, so tmp afterwards names the file it created.
  kivo_fd_t fd(mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd.valid()) {
    KIVO_LOGW("%s create temporary failed (%s)\n", path, std::strerror(errno));
    return -1;
  }
  struct stat old {};
  // The target's permission bits, setuid and sticky included, carry over to the new file; a target
  // that does not exist yet gets 0644.
  const mode_t mode = stat(path, &old) == 0 ? (old.st_mode & 07777) : 0644;
  const char* step = nullptr;
  if (fchmod(fd.get(), mode) != 0)
    step = "chmod";
  else if (write_all(fd.get(), data, len) != 0)
    step = "write";
  else if (fsync(fd.get()) != 0)
    step = "fsync";
  else if (close(fd.release()) != 0)
    step = "close";
  else if (rename(tmp.c_str(), path) != 0)
    step = "rename";
  if (step) {
    KIVO_LOGW("%s %s failed (%s)\n", path, step, std::strerror(errno));
    // Closes the temporary if a step before close failed; errno was already logged, so the unlink
    // cannot change the message.
    fd.reset();
    unlink(tmp.c_str());
    return -1;
  }
  // The rename has already happened, so -1 here means the new content is in place but may not yet
  // survive a power cut.
  if (fsync_parent_dir(path) != 0) {
    KIVO_LOGW("%s directory fsync failed (%s)\n", path, std::strerror(errno));
    return -1;
  }
  return 0;
}

int kivo_file_remove_stale_temporaries(const char* path) {
  if (!path || !*path) {
    KIVO_LOG_INVALID_ARG("path");
    return -1;
  }
  const std::string full(path);
  const size_t slash = full.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : full.substr(0, slash));
  // For "/data/p.json" this scans "/data" for names that are "p.json.tmp." followed by exactly six
  // characters.
  const std::string prefix = (slash == std::string::npos ? full : full.substr(slash + 1)) + kTempSuffix;
  dir_ptr d(opendir(dir.c_str()));
  if (!d) return -1;
  int removed = 0;
  while (const struct dirent* e = readdir(d.get())) {
    const std::string name = e->d_name;
    if (name.size() != prefix.size() + kTempRandomChars || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (!is_regular(dir, e)) continue;
    const std::string victim = dir + "/" + name;
    if (unlink(victim.c_str()) == 0) {
      KIVO_LOGI("stale temporary file %s removed\n", victim.c_str());
      ++removed;
    } else {
      KIVO_LOGW("stale temporary file %s could not be removed (%s)\n", victim.c_str(), std::strerror(errno));
    }
  }
  return removed;
}

int kivo_remove_tree(const char* path) {
  if (!path || !*path) {
    KIVO_LOG_INVALID_ARG("path");
    return -2;
  }
  std::error_code ec;
  (void)std::filesystem::remove_all(path, ec);  // does not follow links
  if (ec) {
    KIVO_LOGW("%s could not be removed (%s)\n", path, ec.message().c_str());
    return -1;
  }
  return 0;
}

int kivo_remove_matching(const char* dir, const char* pattern) {
  if (!dir || !pattern || !*pattern) {
    KIVO_LOG_INVALID_ARG(!dir ? "dir" : "pattern");
    return -2;
  }
  DIR* d = opendir(dir);
  if (!d) return -1;
  std::vector<std::string> victims;
  while (const dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    // FNM_PERIOD stops wildcards from matching a leading dot, so "*" skips hidden entries; paths
    // are collected first and removed after closedir, so the deletions cannot disturb readdir.
    if (fnmatch(pattern, e->d_name, FNM_PERIOD) == 0) victims.push_back(std::string(dir) + "/" + e->d_name);
  }
  closedir(d);
  int removed = 0;
  bool failed = false;
  for (const std::string& v : victims) {
    if (kivo_remove_tree(v.c_str()) == 0)
      ++removed;
    else
      failed = true;
  }
  // One failed removal makes the result -1 even though the other matches were removed.
  return failed ? -1 : removed;
}

int kivo_record_log(const char* path, const char* record, size_t size) {
  if (!path || !record) {
    KIVO_LOG_INVALID_ARG(!path ? "path" : "record");
    return -2;
  }
  kivo_fd_t fd(open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    KIVO_LOGW("%s open fail!\n", path);
    return -1;
  }
  time_t now = kivo_clock_wall();
  char stamp[64] = {};
  // ctime_r ends its text with a newline, so the closing bracket and the record start on the next
  // line; when it fails, the brackets stay empty.
  if (!ctime_r(&now, stamp)) stamp[0] = '\0';
  std::string line = "[";
  line += stamp;
  line += "]";
  // strnlen stops at the first zero byte or at `size`, whichever comes first, so the record need
  // not be terminated within `size` bytes.
  line.append(record, strnlen(record, size));
  line += "\n";
  const char* p = line.data();
  size_t left = line.size();
  // O_APPEND places every write at the current end of the file, and a partial write is continued
  // from where it stopped.
  while (left > 0) {
    ssize_t n = write(fd.get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      KIVO_LOGW("%s write fail!\n", path);
      return -1;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}
