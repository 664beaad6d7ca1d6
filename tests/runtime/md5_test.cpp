// MD5 helpers. md5sum runs for real on files of the test board root (the
// recording runner passes it through) and is always run without a shell.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "runtime/codec/kivo_md5.h"
#include "support/recording_runner.h"
#include "support/test_env.h"

TEST(Md5, HexOfStrings) {
  char out[33];
  // The plain helper gives uppercase hex and the _small helper lowercase; both use the standard
  // MD5 values for "" and "abc".
  md5_to_hex_string("", out);
  EXPECT_STREQ(out, "D41D8CD98F00B204E9800998ECF8427E");
  md5_to_hex_string_small("abc", out);
  EXPECT_STREQ(out, "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5, FileStringStopsAtTheFirstZero) {
  const std::string path = test_board_root() + "/md5/zero.bin";
  // Seven bytes with a zero after "abc". The uppercase "abc" digest below shows the file content
  // is hashed only up to that zero.
  write_file(path, std::string("abc\0def", 7));
  // The result is heap memory released with free; null on a missing file or null path.
  char* hex = md5_compute_file_string(path.c_str());
  ASSERT_NE(hex, nullptr);
  EXPECT_STREQ(hex, "900150983CD24FB0D6963F7D28E17F72");
  std::free(hex);

  EXPECT_EQ(md5_compute_file_string((test_board_root() + "/md5/none").c_str()), nullptr);
  EXPECT_TRUE(test_log().contains("Error: Failed to open file"));
  EXPECT_EQ(md5_compute_file_string(nullptr), nullptr);
  EXPECT_TRUE(test_log().contains("parameters illegal"));
}

TEST(Md5, FileMd5sumRunsWithoutAShell) {
  // Lets real md5sum calls through the recording runner while still recording them.
  test_runner().pass_through("^md5sum");
  // A name that a shell would act on.
  const std::string path = test_board_root() + "/md5/a b;$(touch pwned)'.bin";
  // The name has a space, a semicolon, $(...) and a quote; the test checks that none of it is run
  // and that no pwned file appears.
  write_file(path, "abc");
  char out[33] = {};
  ASSERT_EQ(file_md5sum_get(path.c_str(), out), 0);
  EXPECT_STREQ(out, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_FALSE(file_exists(test_board_root() + "/pwned"));
  EXPECT_FALSE(file_exists("pwned"));
  ASSERT_EQ(test_runner().commands().size(), 1u);
  // The recorded command has "--" before the path, so a name starting with "-" cannot be taken as
  // an option.
  EXPECT_EQ(test_runner().commands()[0], "md5sum -- " + path);

  EXPECT_EQ(file_md5sum_get((test_board_root() + "/md5/none").c_str(), out), -1);
  EXPECT_TRUE(test_log().contains("file is not exist!"));
}

TEST(Md5, FileMd5sumRejectsShortOutput) {
  const std::string path = test_board_root() + "/md5/short.bin";
  write_file(path, "abc");
  char out[33] = {};
  // A faked answer with only 16 hex digits is refused, as is a nonzero exit below.
  test_runner().answer("^md5sum", 0, "900150983cd24fb0  short.bin\n");
  EXPECT_EQ(file_md5sum_get(path.c_str(), out), -1);
  test_runner().clear();
  test_runner().answer("^md5sum", 1, "");
  EXPECT_EQ(file_md5sum_get(path.c_str(), out), -1);
}

TEST(Md5, VerifyPassesOnlyWhenEveryFileMatches) {
  test_runner().pass_through("^md5sum");
  const std::string dir = test_board_root() + "/md5/verify";
  write_file(dir + "/one.tar", "one");
  write_file(dir + "/two.tar", "two");
  std::string list;
  for (const char* name : {"one.tar", "two.tar"}) {
    char out[33] = {};
    ASSERT_EQ(file_md5sum_get((dir + "/" + name).c_str(), out), 0);
    // Each line is in md5sum -c form: digest, two spaces, path.
    list += std::string(out) + "  " + dir + "/" + name + "\n";
  }
  write_file(dir + "/good.md5", list);
  EXPECT_EQ(kivo_file_md5_verify((dir + "/good.md5").c_str()), 0);
  EXPECT_TRUE(test_log().contains(dir + "/good.md5 modify pass"));

  // One file changed: md5sum still prints "OK" for the other one, but fails.
  write_file(dir + "/two.tar", "tampered");
  // Clears the log so the earlier "modify pass" line cannot satisfy the check below.
  test_log().clear();
  EXPECT_EQ(kivo_file_md5_verify((dir + "/good.md5").c_str()), -1);
  EXPECT_TRUE(test_log().contains(dir + "/good.md5 modify failed"));
  EXPECT_FALSE(test_log().contains("modify pass"));
}

TEST(Md5, VerifyJudgesByExitStatus) {
  // Faked answers: bad.md5 prints an OK line yet exits 1, so the result follows the exit status,
  // not the printed lines.
  test_runner().answer("^md5sum -c -- /x/bad.md5", 1, "/x/a: OK\n/x/b: FAILED\n");
  test_runner().answer("^md5sum -c -- /x/none.md5", 1, "");
  test_runner().answer("^md5sum -c -- /x/good.md5", 0, "/x/a: OK\n");
  EXPECT_EQ(kivo_file_md5_verify("/x/bad.md5"), -1);
  EXPECT_EQ(kivo_file_md5_verify("/x/none.md5"), -1);
  EXPECT_TRUE(test_log().contains("md5sum -c failed"));
  EXPECT_EQ(kivo_file_md5_verify("/x/good.md5"), 0);
  EXPECT_EQ(kivo_file_md5_verify(nullptr), -1);
}
