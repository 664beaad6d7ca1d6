// Gzip-compressed tar archives on libarchive. See kivo_archive.h.
//
// Extraction writes every member itself (not libarchive's disk writer) so
// that the rules are ours and visible here: member names are normalised and
// refused when absolute or climbing with "..", only regular files and
// directories are made, files are opened with O_EXCL|O_NOFOLLOW inside a
// staging directory that holds no links, and the bytes are counted as they
// come out of the decompressor.
#include "runtime/transfer/kivo_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "runtime/kivo_fd.h"
#include "runtime/kivo_log.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kMaxPathLen = 1024;
constexpr size_t kMaxNameLen = 255;

struct archive_read_deleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct archive_write_deleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct archive_entry_deleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using archive_read_ptr = std::unique_ptr<archive, archive_read_deleter>;
using archive_write_ptr = std::unique_ptr<archive, archive_write_deleter>;
using archive_entry_ptr = std::unique_ptr<archive_entry, archive_entry_deleter>;

// The member name as a relative path of plain components ("" for the top
// directory itself), or false when it is absolute, climbs with "..", or is
// too long.
bool member_path(const char* name, std::string* rel) {
  // Null names and names starting with '/' are refused. strnlen stops at kMaxPathLen + 1, so a
  // name of exactly 1024 bytes is accepted and a longer one is refused without scanning it to the
  // end.
  if (!name || name[0] == '/' || strnlen(name, kMaxPathLen + 1) > kMaxPathLen) return false;
  rel->clear();
  std::string_view rest(name);
  // Splits on '/' and drops empty and "." components. For example "./a//b/" gives the components
  // ".", "a", "", "b" and yields "a/b", while "." alone yields "" (the top directory). Any ".." is
  // refused, even one such as "a/../b" that would stay inside the target.
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view comp = rest.substr(0, slash);
    // With no slash left, the rest becomes empty, so the last component ends the loop.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (comp.empty() || comp == ".") continue;
    if (comp == ".." || comp.size() > kMaxNameLen) return false;
    if (!rel->empty()) rel->push_back('/');
    rel->append(comp);
  }
  return true;
}

// Makes the directory `rel` and its parents inside `root` (which holds no links).
bool make_dirs(const std::string& root, const std::string& rel) {
  // Makes each prefix of rel in turn: for "a/b" it makes root/a and then root/a/b. After the last
  // component, slash equals rel.size(), so pos passes the end and the loop stops.
  size_t pos = 0;
  while (pos <= rel.size()) {
    size_t slash = rel.find('/', pos);
    if (slash == std::string::npos) slash = rel.size();
    const std::string path = root + "/" + rel.substr(0, slash);
    if (mkdir(path.c_str(), 0755) != 0) {
      struct stat st{};
      // An existing entry counts only if lstat shows a real directory. A file, or a symbolic link
      // even to a directory, makes the call fail, so nothing is written through a link.
      if (errno != EEXIST || lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    }
    pos = slash + 1;
  }
  return true;
}

// Holds the state that extract_members and write_member share for one extraction. limits is a
// reference, so the caller's limits must outlive it. stats counts the bytes that really came out,
// not the sizes in the headers.
struct Extraction {
  const kivo_archive_limits_t& limits;
  kivo_archive_stats_t stats;
  std::string why;     // reason of a refusal
  std::string member;  // the member it concerns
};

// Writes one regular file member. False (with `why`) on refusal or error.
bool write_member(archive* a, archive_entry* e, const std::string& root, const std::string& rel, Extraction& x) {
  // Refuses early on the header's claimed size, before any file is made. The real bound is still
  // enforced below on the counted bytes, because the header may understate the size.
  if (archive_entry_size_is_set(e) && archive_entry_size(e) > x.limits.max_member_bytes) {
    x.why = "member over the size bound";
    return false;
  }
  // Parent directories are made even when no directory member came first.
  const size_t slash = rel.rfind('/');
  if (slash != std::string::npos && !make_dirs(root, rel.substr(0, slash))) {
    x.why = "cannot make its directory";
    return false;
  }
  // Keeps only the read and execute bits plus owner write, and always adds owner read and write.
  // For example 04777 becomes 0755, 0444 becomes 0644 and 0222 becomes 0600.
  const mode_t mode = (archive_entry_perm(e) & 0755) | 0600;
  // O_EXCL makes a second member with the same name fail with EEXIST, which becomes "member
  // appears twice". O_NOFOLLOW refuses a link at the last component.
  kivo_fd_t fd(open((root + "/" + rel).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) {
    x.why = errno == EEXIST ? "member appears twice" : "cannot create the file";
    return false;
  }
  std::unique_ptr<char[]> buf(new char[kChunk]);
  int64_t size = 0;
  for (;;) {
    // Returns the member's decompressed bytes, and 0 at the end of the member.
    const la_ssize_t n = archive_read_data(a, buf.get(), kChunk);
    if (n == 0) break;
    if (n < 0) {
      x.why = archive_error_string(a) ? archive_error_string(a) : "read error";
      return false;
    }
    // Both counts are raised before the write, so a chunk that crosses a bound is never written.
    // total_bytes carries over from earlier members, so it bounds the whole archive.
    size += n;
    x.stats.total_bytes += n;
    if (size > x.limits.max_member_bytes || x.stats.total_bytes > x.limits.max_total_bytes) {
      x.why = size > x.limits.max_member_bytes ? "member over the size bound" : "archive over the size bound";
      return false;
    }
    // Handles short writes and retries on EINTR. A return of 0 counts as a failure so the loop
    // cannot spin.
    for (la_ssize_t done = 0; done < n;) {
      const ssize_t w = write(fd.get(), buf.get() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        x.why = "write failed";
        return false;
      }
      done += w;
    }
  }
  // Success is reported only after fsync and a checked close, because a failed close can mean lost
  // data.
  if (fsync(fd.get()) != 0 || close(fd.release()) != 0) {
    x.why = "write failed";
    return false;
  }
  return true;
}

// Reads every member of the open archive into `root`. False (with `why`).
bool extract_members(archive* a, const std::string& root, Extraction& x) {
  archive_entry* e = nullptr;
  for (;;) {
    // A header with ARCHIVE_WARN is still used. Any other status except EOF ends the extraction.
    const int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) return true;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      x.why = archive_error_string(a) ? archive_error_string(a) : "broken archive";
      return false;
    }
    const char* name = archive_entry_pathname(e);
    // The name is recorded before the checks, so the refusal log line can name the member.
    x.member = name ? name : "(no name)";
    std::string rel;
    if (!member_path(name, &rel)) {
      x.why = "member name leads out of the target";
      return false;
    }
    // Directories are counted too, the top directory entry included. The count is raised before
    // the type check.
    if (++x.stats.members > x.limits.max_members) {
      x.why = "too many members";
      return false;
    }
    const mode_t type = archive_entry_filetype(e);
    // Hard links are refused whatever type they claim. Symbolic links, devices and fifos are
    // refused by their type.
    if (archive_entry_hardlink(e) || (type != AE_IFREG && type != AE_IFDIR)) {
      x.why = "member is not a regular file or directory";
      return false;
    }
    if (type == AE_IFDIR) {
      // An empty rel is the top directory, which the staging directory already is.
      if (!rel.empty() && !make_dirs(root, rel)) {
        x.why = "cannot make the directory";
        return false;
      }
      continue;
    }
    // A file named "." or "/" would normalise to "", which would be the staging directory itself.
    if (rel.empty()) {
      x.why = "file member without a name";
      return false;
    }
    if (!write_member(a, e, root, rel, x)) return false;
  }
}

// Makes a rename in dir durable. A failure here is ignored.
void fsync_dir(const std::string& dir) {
  kivo_fd_t fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) (void)fsync(fd.get());
}

// Removes staging directories of `base` that a killed extraction left in `parent`.
void remove_stale_staging(const std::string& parent, const std::string& base) {
  // The prefix matches the mkdtemp template in kivo_archive_extract and the ".old" name in
  // swap_into_place. For target "/data/pkg" it removes every "/data/.pkg.staging.*", which is why
  // only one extraction per target may run at a time.
  const std::string prefix = "." + base + ".staging.";
  std::error_code ec;
  for (const auto& d : fs::directory_iterator(parent, ec)) {
    const std::string name = d.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) == 0) fs::remove_all(d.path(), ec);
  }
}

// Puts the finished `staging` in the place of `target`. True on success.
bool swap_into_place(const std::string& staging, const std::string& target) {
  // A plain rename works when the target does not exist (or, on Linux, is an empty directory).
  if (rename(staging.c_str(), target.c_str()) == 0) return true;
  // Only errors meaning "target is in the way" lead on to the exchange. Anything else fails at
  // once.
  if (errno != EEXIST && errno != ENOTEMPTY && errno != EISDIR && errno != ENOTDIR) return false;
  std::error_code ec;
  // One exchange: the target is either the old or the new tree at any moment.
  if (renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    // After the exchange the staging path holds the old tree.
    fs::remove_all(staging, ec);
    return true;
  }
  // A file system without the exchange: old tree aside, new one in.
  const std::string old = staging + ".old";
  // From here until the next rename, the target path does not exist.
  if (rename(target.c_str(), old.c_str()) != 0) return false;
  if (rename(staging.c_str(), target.c_str()) != 0) {
    (void)rename(old.c_str(), target.c_str());
    // The old tree has been put back, so the target is as before.
    return false;
  }
  // If removal fails or the process dies, the ".staging.XXXXXX.old" leftover matches the stale
  // prefix and is removed by the next extraction.
  fs::remove_all(old, ec);
  return true;
}

}  // namespace

int kivo_archive_extract(const std::string& archive_path, const std::string& target_dir,
                         const kivo_archive_limits_t& limits, kivo_archive_stats_t* stats) {
  if (archive_path.empty() || target_dir.empty()) {
    KIVO_LOG_INVALID_ARG(archive_path.empty() ? "archive_path" : "target_dir");
    return -2;
  }
  // Normalising drops a trailing slash or ".": "/data/pkg/" and "pkg/." have no filename, so their
  // parent_path "/data/pkg" or "pkg" is used.
  fs::path target = fs::path(target_dir).lexically_normal();
  if (!target.has_filename()) target = target.parent_path();
  const std::string parent = target.parent_path().empty() ? "." : target.parent_path().string();
  const std::string base = target.filename().string();
  std::error_code ec;
  // Errors are ignored here, since mkdtemp below reports a parent it cannot use.
  fs::create_directories(parent, ec);
  // This runs before this call's own staging directory exists, so it cannot remove it.
  remove_stale_staging(parent, base);
  std::string tmpl = parent + "/." + base + ".staging.XXXXXX";
  // The staging directory sits beside the target, so the final rename stays on one file system.
  if (!mkdtemp(tmpl.data())) {
    KIVO_LOGW("cannot make a staging directory beside %s: %s\n", target_dir.c_str(), std::strerror(errno));
    return -1;
  }
  const std::string staging = tmpl;
  Extraction x{limits, {}, {}, {}};
  archive_read_ptr a(archive_read_new());
  // Only the gzip filter and the tar format are registered, so zip or other formats fail at open.
  bool ok = a && archive_read_support_filter_gzip(a.get()) == ARCHIVE_OK &&
            archive_read_support_format_tar(a.get()) == ARCHIVE_OK;
  bool gzip = false;
  if (!ok) x.why = "libarchive set-up failed";
  if (ok && archive_read_open_filename(a.get(), archive_path.c_str(), kChunk) != ARCHIVE_OK) {
    ok = false;
    x.why = archive_error_string(a.get()) ? archive_error_string(a.get()) : "cannot open";
  }
  // The filter is known once the first header was read; a plain tar has none.
  if (ok) gzip = archive_filter_count(a.get()) >= 2 && archive_filter_code(a.get(), 0) == ARCHIVE_FILTER_GZIP;
  // A plain tar is taken only when accept_plain_tar is set and the base filter is the only one.
  if (ok && !gzip && !(limits.accept_plain_tar && archive_filter_count(a.get()) == 1)) {
    ok = false;
    x.why = "not a gzip archive";
  }
  ok = ok && extract_members(a.get(), staging, x);
  if (ok && archive_read_close(a.get()) != ARCHIVE_OK) {
    ok = false;
    x.why = "broken archive";
  }
  // The chmod opens up mkdtemp's 0700 before the swap, so the target appears with its final mode.
  if (ok && (chmod(staging.c_str(), 0755) != 0 || !swap_into_place(staging, target.string()))) {
    ok = false;
    // errno comes from whichever of chmod or the renames failed.
    x.why = std::string("cannot move into place: ") + std::strerror(errno);
  }
  if (!ok) {
    // On any refusal only the staging tree is removed. The target keeps its old contents.
    fs::remove_all(staging, ec);
    KIVO_LOGW("archive %s refused: %s%s%s\n", archive_path.c_str(), x.why.c_str(), x.member.empty() ? "" : " at ",
              x.member.c_str());
    return -1;
  }
  // Makes the rename into place durable. stats is filled only on success.
  fsync_dir(parent);
  if (stats) *stats = x.stats;
  return 0;
}

namespace {

// Adds one file or directory (`rel` inside the archive) to `a`. True on success.
bool add_member(archive* a, const fs::path& path, const std::string& rel, const struct stat& st,
                kivo_archive_stats_t& stats, const std::function<bool()>& keep_going) {
  // Builds the header from the stat given. Callers pass only directories and regular files, so
  // other types never reach here.
  archive_entry_ptr e(archive_entry_new());
  if (!e) return false;
  archive_entry_set_pathname(e.get(), rel.c_str());
  archive_entry_set_filetype(e.get(), S_ISDIR(st.st_mode) ? AE_IFDIR : AE_IFREG);
  archive_entry_set_perm(e.get(), st.st_mode & 0777);
  archive_entry_set_mtime(e.get(), st.st_mtime, 0);
  // The header's size is fixed now, so exactly st_size bytes must follow.
  archive_entry_set_size(e.get(), S_ISDIR(st.st_mode) ? 0 : st.st_size);
  if (archive_write_header(a, e.get()) != ARCHIVE_OK) return false;
  // The member is counted once its header is written, before its data.
  ++stats.members;
  if (S_ISDIR(st.st_mode)) return true;
  // If the path became a symbolic link after the lstat, O_NOFOLLOW makes the open fail.
  kivo_fd_t fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return false;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  int64_t left = st.st_size;  // the size in the header is what must follow
  while (left > 0) {
    // keep_going is asked before each chunk, so a large file can be abandoned midway.
    if (keep_going && !keep_going()) return false;
    const ssize_t n = read(fd.get(), buf.get(), static_cast<size_t>(std::min<int64_t>(left, kChunk)));
    if (n < 0 && errno == EINTR) continue;
    // A file that grew is cut to st_size bytes by left. A file that shrank fails here.
    if (n <= 0) return false;  // the file shrank while being read
    // A short count from archive_write_data is treated as failure.
    if (archive_write_data(a, buf.get(), static_cast<size_t>(n)) != n) return false;
    left -= n;
    stats.total_bytes += n;
  }
  return true;
}

}  // namespace

int kivo_archive_create(const std::string& src_dir, const std::string& archive_path, kivo_archive_stats_t* stats) {
  // Default options: gzip, no prefix, every file included, never abandoned.
  return kivo_archive_create_with(src_dir, archive_path, kivo_archive_create_opts_t{}, stats);
}

int kivo_archive_create_with(const std::string& src_dir, const std::string& archive_path,
                             const kivo_archive_create_opts_t& opts, kivo_archive_stats_t* stats) {
  if (src_dir.empty() || archive_path.empty()) {
    KIVO_LOG_INVALID_ARG(src_dir.empty() ? "src_dir" : "archive_path");
    return -2;
  }
  std::error_code ec;
  std::vector<fs::path> paths;
  // Paths are collected first and sorted later. Any listing error sets ec, which ends the loop and
  // fails the call.
  for (fs::recursive_directory_iterator it(src_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (opts.include) {
      std::error_code dec;
      // A link to a directory counts as not a directory, so it is not walked into.
      const bool is_dir = it->is_directory(dec) && !it->is_symlink(dec);
      if (!opts.include(it->path().lexically_relative(src_dir).string(), is_dir)) {
        // Skips everything below the left-out directory.
        if (is_dir) it.disable_recursion_pending();
        continue;
      }
    }
    paths.push_back(it->path());
  }
  if (ec) {
    KIVO_LOGW("cannot list %s: %s\n", src_dir.c_str(), ec.message().c_str());
    return -1;
  }
  // path comparison is component-wise, so a directory sorts before its contents and the order does
  // not depend on listing order.
  std::sort(paths.begin(), paths.end());
  // The temporary file sits beside the archive for a same-file-system rename. mkstemp makes it
  // with mode 0600.
  std::string tmp = archive_path + ".tmp.XXXXXX";
  kivo_fd_t fd(mkstemp(tmp.data()));
  if (!fd.valid()) {
    KIVO_LOGW("cannot create %s: %s\n", tmp.c_str(), std::strerror(errno));
    return -1;
  }
  kivo_archive_stats_t st_out;
  archive_write_ptr a(archive_write_new());
  // The gzip or none filter, then the restricted pax format, written straight to the temporary
  // descriptor.
  bool ok = a && (opts.gzip ? archive_write_add_filter_gzip(a.get()) : archive_write_add_filter_none(a.get())) == ARCHIVE_OK &&
            archive_write_set_format_pax_restricted(a.get()) == ARCHIVE_OK &&
            archive_write_open_fd(a.get(), fd.get()) == ARCHIVE_OK;
  // Turns opts.prefix into a relative path without trailing slashes: "/a/b/" becomes "a/b" and ""
  // stays "".
  std::string prefix = fs::path(opts.prefix).lexically_normal().relative_path().string();
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (ok && !prefix.empty()) {
    struct stat st{};
    // The prefix's directory entry takes src_dir's stat, which follows a link.
    ok = stat(src_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && add_member(a.get(), src_dir, prefix, st, st_out, opts.keep_going);
  }
  // Lets an archive written inside src_dir leave itself and its temporary file out. A failure of
  // fs::absolute only makes these compares miss.
  const fs::path self = fs::absolute(archive_path, ec).lexically_normal();
  const fs::path self_tmp = fs::absolute(tmp, ec).lexically_normal();
  std::string failed;
  for (const fs::path& p : paths) {
    if (!ok) break;
    const fs::path abs = fs::absolute(p, ec).lexically_normal();
    if (abs == self || abs == self_tmp) continue;  // the archive itself, when written inside the tree
    if (opts.keep_going && !opts.keep_going()) {
      ok = false;
      failed = p.string() + " (time bound passed)";
      break;
    }
    struct stat st{};
    const std::string rel = p.lexically_relative(src_dir).string();
    // lstat does not follow links, so a link is logged and left out in the else branch, and ok
    // stays true.
    if (lstat(p.c_str(), &st) != 0) {
      ok = false;
    } else if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
      ok = add_member(a.get(), p, prefix.empty() ? rel : prefix + "/" + rel, st, st_out, opts.keep_going);
    } else {
      KIVO_LOGW("%s left out of the archive: not a regular file or directory\n", p.c_str());
    }
    // Records the path for the failure log line. The keep_going branch above sets its own text.
    if (!ok) failed = p.string();
  }
  // Closing writes the gzip trailer. The fsync and close come before the rename, so the archive
  // path only ever names a complete file.
  ok = ok && archive_write_close(a.get()) == ARCHIVE_OK && fsync(fd.get()) == 0 && close(fd.release()) == 0 &&
       rename(tmp.c_str(), archive_path.c_str()) == 0;
  if (!ok) {
    KIVO_LOGW("cannot archive %s into %s%s%s\n", src_dir.c_str(), archive_path.c_str(), failed.empty() ? "" : " at ",
              failed.c_str());
    (void)unlink(tmp.c_str());
    return -1;
  }
  // Makes the rename durable, using "." when archive_path has no directory part.
  fsync_dir(fs::path(archive_path).parent_path().empty() ? "." : fs::path(archive_path).parent_path().string());
  if (stats) *stats = st_out;
  return 0;
}
