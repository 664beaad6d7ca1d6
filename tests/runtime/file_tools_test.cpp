// File and directory helpers, done in-process: no helper may run a command.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "runtime/kivo_file_tools.h"
#include "support/recording_runner.h"
#include "support/test_env.h"

namespace fs = std::filesystem;

namespace {

// Returns an empty directory under the test board root. Removing it first clears leftovers from an
// earlier run, so exact counts such as the two entries in the atomic-write test hold.
std::string scratch(const std::string& name) {
  std::string dir = test_board_root() + "/files/" + name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

}  // namespace

TEST(FileTools, CreatesDirectoriesWithoutAShell) {
  std::string base = scratch("mk");
  // The doubled slash, trailing slash, space, semicolon and $(...) would be split or run by a
  // shell. The test expects one directory with that literal last name, and no recorded command at
  // the end.
  std::string nested = base + "/a//b/c d;$(touch x)/";
  EXPECT_EQ(file_create(nested.c_str()), 0);
  EXPECT_TRUE(fs::is_directory(base + "/a/b/c d;$(touch x)"));
  // Creating a path that already exists still returns 0.
  EXPECT_EQ(file_create(nested.c_str()), 0);  // exists already
  EXPECT_EQ(create_directories((base + "/p/q").c_str()), 0);
  EXPECT_EQ(create_directory((base + "/p/q/r").c_str()), 0);
  struct stat st {};
  ASSERT_EQ(stat((base + "/p/q/r").c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and restored at once. With a mask of
  // 022 the expected mode stays 0755; with 027 it becomes 0750.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
  EXPECT_TRUE(test_runner().commands().empty());
}

TEST(FileTools, CreateFailsUnderAFile) {
  std::string base = scratch("mkfail");
  // A regular file in the middle of the path makes creating any child fail with -1 and the two log
  // lines below.
  write_file(base + "/plain", "x");
  std::string path = base + "/plain/sub";
  EXPECT_EQ(file_create(path.c_str()), -1);
  EXPECT_TRUE(test_log().contains("[file_create]" + path + " create fail!"));
  EXPECT_TRUE(test_log().contains("Error creating directory"));
  EXPECT_EQ(create_directory(path.c_str()), -1);
  EXPECT_EQ(file_create(nullptr), -1);
  EXPECT_TRUE(test_log().contains("[file_create]path is null"));
}

TEST(FileTools, CountsFilesByName) {
  std::string dir = scratch("count");
  for (const char* name : {"a.so", "b.so", "c.txt", ".hidden.so", "so_notes"}) write_file(dir + "/" + name, "x");
  // dir.so is a directory: the regular-file count skips it and the listing count includes it.
  fs::create_directories(dir + "/dir.so");
  // Regular files only, hidden ones included.
  EXPECT_EQ(count_files_in_directory(dir.c_str(), ".so"), 3);
  // An empty filter matches all five regular files, hidden one included.
  EXPECT_EQ(count_files_in_directory(dir.c_str(), ""), 5);
  // The listing count: visible entries of any kind.
  EXPECT_EQ(file_counters(dir.c_str(), ".so"), 3);
  // "so" adds so_notes: a.so, b.so, dir.so and so_notes make 4.
  EXPECT_EQ(file_counters(dir.c_str(), "so"), 4);
  // The filter is matched as plain text, so quotes and a command find nothing and run nothing.
  EXPECT_EQ(file_counters(dir.c_str(), "\"; rm -rf x; \""), 0);
  // A missing directory counts 0 here but -1 in count_files_in_directory below.
  EXPECT_EQ(file_counters((dir + "/missing").c_str(), "so"), 0);
  // A path naming a file rather than a directory counts as one entry when the filter matches its
  // name.
  EXPECT_EQ(file_counters((dir + "/a.so").c_str(), "a.so"), 1);
  EXPECT_TRUE(test_runner().commands().empty());

  EXPECT_EQ(count_files_in_directory((dir + "/missing").c_str(), "so"), -1);
  EXPECT_TRUE(test_log().contains("Couldn't open directory"));
  EXPECT_EQ(file_counters(nullptr, "so"), -1);
  EXPECT_TRUE(test_log().contains("direct or  filter is null"));
}

TEST(FileTools, ReadsWholeFiles) {
  std::string dir = scratch("read");
  std::string big(70000, 'z');
  // The zero byte at 100 checks that the read goes by file length and does not stop at the first
  // zero. The 70000 bytes exceed one 64 KiB block.
  big[100] = '\0';
  write_file(dir + "/big", big);
  write_file(dir + "/empty", "");

  char* text = nullptr;
  ASSERT_EQ(kivo_file_read((dir + "/big").c_str(), &text), 1);
  EXPECT_EQ(std::string(text, 70000), big);
  // The buffer holds one terminating zero past the content.
  EXPECT_EQ(text[70000], '\0');
  // The result is heap memory owned by the caller and released with free.
  std::free(text);
  ASSERT_EQ(kivo_file_read((dir + "/empty").c_str(), &text), 1);
  EXPECT_STREQ(text, "");
  std::free(text);

  EXPECT_EQ(kivo_file_read((dir + "/none").c_str(), &text), -1);
  EXPECT_TRUE(test_log().contains(dir + "/none open failed!"));
  EXPECT_EQ(kivo_file_read(nullptr, &text), -1);
  EXPECT_TRUE(test_log().contains("path or target is NULL"));

  std::string s;
  // The string form returns 0 on success, where kivo_file_read returns 1.
  EXPECT_EQ(kivo_file_read_string((dir + "/big").c_str(), &s), 0);
  EXPECT_EQ(s, big);
  EXPECT_EQ(kivo_file_read_string((dir + "/none").c_str(), &s), -1);
}

TEST(FileTools, AtomicWriteReplacesTheFileAndLeavesNoTemporary) {
  std::string dir = scratch("atomic");
  std::string path = dir + "/kivo_params.json";
  write_file(path, "{\"old\":1}");
  // The replaced file must keep this 0640 mode, not take the default of a new file.
  chmod(path.c_str(), 0640);
  const std::string next = "{\"new\":2}";
  ASSERT_EQ(kivo_file_write_atomic(path.c_str(), next.data(), next.size()), 0);
  EXPECT_EQ(read_file_text(path), next);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Zero bytes to a path that does not exist yet creates an empty file.
  ASSERT_EQ(kivo_file_write_atomic((dir + "/fresh").c_str(), "", 0), 0);
  EXPECT_EQ(read_file_text(dir + "/fresh"), "");
  // Only kivo_params.json and fresh remain, so no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

TEST(FileTools, AtomicWriteFailuresKeepTheOldState) {
  std::string dir = scratch("atomicfail");
  // A missing parent directory fails before anything is written.
  EXPECT_EQ(kivo_file_write_atomic((dir + "/missing/f").c_str(), "x", 1), -1);
  // The target is a directory: the rename fails and the temporary is removed.
  fs::create_directories(dir + "/target");
  write_file(dir + "/target/inner", "keep");
  EXPECT_EQ(kivo_file_write_atomic((dir + "/target").c_str(), "x", 1), -1);
  EXPECT_EQ(read_file_text(dir + "/target/inner"), "keep");
  // Only the target directory is left in dir: the temporary was removed after the failed rename.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  EXPECT_TRUE(test_log().contains("rename failed"));
  EXPECT_EQ(kivo_file_write_atomic(nullptr, "x", 1), -1);
  // Null data is refused even with a nonzero length.
  EXPECT_EQ(kivo_file_write_atomic((dir + "/f").c_str(), nullptr, 1), -1);
}
