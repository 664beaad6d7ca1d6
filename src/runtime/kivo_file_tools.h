// File, directory and whole-file helpers.
#pragma once

#include <cstddef>
#include <string>

// 0 when `path` exists or was made (mkdir -p semantics, no shell). -1 otherwise.
int file_create(const char* path);
// 0 when `dir` exists or was made with mode 0755; -1 otherwise.
int create_directory(const char* dir);
// Creates every missing component of `path`; -1 at the first failure.
int create_directories(const char* path);
// Number of regular files in `directory` whose name contains `filter`; -1.
int count_files_in_directory(const char* directory, const char* filter);
// Same count as the shell listing "ls dir | grep filter | wc -l"; -1 for null arguments.
int file_counters(const char* direct, const char* filter);
// Reads the whole file into a new zero-terminated buffer in `*target` (caller
// frees); returns 1 on success, -1 on failure.
int kivo_file_read(const char* path, char** target);
// Replaces the file with `len` bytes of `data` so that a power cut leaves
// either the old or the new content: temporary file, fsync, rename, fsync of
// the directory. 0 or -1.
[[nodiscard]] int kivo_file_write_atomic(const char* path, const void* data, size_t len);
// Removes the temporary files that kivo_file_write_atomic leaves beside
// `path` when the writer is killed between creating and renaming them
// ("<name>.tmp.XXXXXX"). Call only while no writer of `path` runs. Returns the
// number removed, or -1 when the directory cannot be read.
int kivo_file_remove_stale_temporaries(const char* path);
// Reads the whole file into `out`. 0 or -1.
int kivo_file_read_string(const char* path, std::string* out);

// Removes the entries of the directory `dir` whose names match the shell
// pattern `pattern` (fnmatch; a directory with everything under it, a link as
// the link, never what it points to). Returns the number removed, or -1 when
// `dir` cannot be read or an entry cannot be removed.
int kivo_remove_matching(const char* dir, const char* pattern);
// Removes `path` with everything under it (a link as the link). 0 when it is
// gone (or was not there), -1 otherwise.
int kivo_remove_tree(const char* path);

// Appends "[" + ctime(now) + "]" + the first `size` bytes of `record` + "\n"
// to the operation log `path`. 0 or -1.
int kivo_record_log(const char* path, const char* record, size_t size);
