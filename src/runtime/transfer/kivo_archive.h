// Gzip-compressed tar archives on libarchive: plug-in packages, the host's
// update packages and backups. No tar or md5sum process, no shell.
//
// Archives come from outside, so extraction is all-or-nothing and confined:
// only regular files and directories are accepted (no links, devices or
// fifos), no member may name an absolute path or a ".." component, a member
// may not appear twice, and the member count, each member's size and their
// total are bounded (counted on the bytes that really come out, not the sizes
// the headers claim). Everything is written into a staging directory beside
// the target, on the same file system, and renamed into place only when the
// whole archive was read; a failure leaves the target as it was.
//
// One extraction per target at a time (the callers' workers run one job of a
// kind at a time); a staging directory left by a killed extraction is removed
// by the next extraction into the same target.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct kivo_archive_limits_t {
  int64_t max_total_bytes = 64 * 1024 * 1024;   // sum of the members' contents
  int64_t max_member_bytes = 32 * 1024 * 1024;  // one member's contents
  int max_members = 4096;                        // files and directories
  bool accept_plain_tar = false;                 // an uncompressed tar is accepted too
};

struct kivo_archive_stats_t {
  int members = 0;        // files and directories written
  int64_t total_bytes = 0;
};

// Extracts the .tar.gz `archive_path` so that `target_dir` ends up holding
// exactly its members (an existing target_dir is replaced as a whole, by one
// exchange of directories). File modes keep their permission bits less the
// set-id and group/other write bits; owners and times are not restored.
// 0 on success; -1 on a refused or broken archive or a file error (one log
// line naming the reason and the member); -2 on empty arguments.
[[nodiscard]] int kivo_archive_extract(const std::string& archive_path, const std::string& target_dir,
                                       const kivo_archive_limits_t& limits, kivo_archive_stats_t* stats = nullptr);

// Choices of an archive written by kivo_archive_create_with().
struct kivo_archive_create_opts_t {
  bool gzip = true;    // false: a plain tar
  // Member names start with this relative directory ("a/b": "a/b/", then
  // "a/b/file"), which gets a member of its own; empty: names as in src_dir.
  std::string prefix;
  // Decides for each file or directory (relative to src_dir) whether it goes
  // in; a directory left out is left out with everything below it. Null: all.
  std::function<bool(const std::string& rel, bool is_dir)> include;
  // Asked before each member and each chunk; false abandons the archive
  // (a time bound of the caller). Null: never abandoned.
  std::function<bool()> keep_going;
};

// Writes a .tar.gz of the contents of `src_dir` (its files and directories,
// relative names, sorted; symbolic links and special files are left out with a
// log line) to `archive_path`, through a temporary file renamed into place.
// 0 or -1; -2 on empty arguments.
[[nodiscard]] int kivo_archive_create(const std::string& src_dir, const std::string& archive_path,
                                      kivo_archive_stats_t* stats = nullptr);
// The same with the choices above.
[[nodiscard]] int kivo_archive_create_with(const std::string& src_dir, const std::string& archive_path,
                                           const kivo_archive_create_opts_t& opts,
                                           kivo_archive_stats_t* stats = nullptr);
