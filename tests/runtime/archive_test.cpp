// Archive layer: a directory archived and extracted comes back the same, and
// hostile or broken archives (built here member by member, as an attacker
// would) install nothing: the target stays as it was, nothing appears beside
// it, no staging directory is left.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "runtime/transfer/kivo_archive.h"
#include "support/recording_runner.h"
#include "support/test_env.h"
#include "support/test_https.h"

namespace fs = std::filesystem;

namespace {

// By default a Member is a regular file. The same `link` field serves as the symlink target for
// AE_IFLNK and as the hardlink source for a regular member.
struct Member {
  Member(std::string n, std::string c = "", mode_t t = AE_IFREG, std::string l = "")
      : name(std::move(n)), content(std::move(c)), type(t), link(std::move(l)) {}
  std::string name;
  std::string content;
  mode_t type;
  std::string link;  // symlink target or hardlink source
};

// Writes an archive of `members`; gzip unless `plain`.
void build(const std::string& path, const std::vector<Member>& members, bool plain = false) {
  // The pax-restricted format is gzip-filtered unless `plain` is set, which is how the "not gzip"
  // case gets a bare tar.
  archive* a = archive_write_new();
  if (!plain) archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const Member& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_filetype(e, m.type);
    archive_entry_set_perm(e, 0644);
    if (m.type == AE_IFLNK) archive_entry_set_symlink(e, m.link.c_str());
    if (m.type == AE_IFREG && !m.link.empty()) archive_entry_set_hardlink(e, m.link.c_str());
    if (m.type == AE_IFCHR) archive_entry_set_rdev(e, makedev(1, 3));
    // Only regular members that are not hardlinks declare a size. Links, directories and special
    // files carry no data.
    archive_entry_set_size(e, m.type == AE_IFREG && m.link.empty() ? static_cast<la_int64_t>(m.content.size()) : 0);
    archive_write_header(a, e);
    // Data is written only for non-empty content, which matches the zero size declared for the
    // other members.
    if (!m.content.empty()) archive_write_data(a, m.content.data(), m.content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

class Archive : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test rebuilds dir_ from scratch, so listings never include files from an earlier test.
    dir_ = test_board_root() + "/arc";
    fs::remove_all(dir_);
    fs::create_directories(dir_ + "/work");
    target_ = dir_ + "/work/lib";
    // An installed target that a refused archive must leave alone.
    write_file(target_ + "/libold.so", "old library");
    // The member cap is 1 MiB and the total is 1.5 MiB. The "total over bound" case uses two 1 MiB
    // members: each is within the member cap, but together they pass the total.
    limits_.max_member_bytes = 1024 * 1024;
    limits_.max_total_bytes = 3 * 512 * 1024;
  }
  // Names of every entry under dir_/work, sorted.
  std::vector<std::string> listing() const {
    // The listing covers the target and everything under it, so comparing it before and after
    // reveals any stray file or staging directory.
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_ + "/work")) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string dir_;
  std::string target_;
  kivo_archive_limits_t limits_;
};

TEST_F(Archive, DirectoryRoundTripReplacesTheTargetWhole) {
  const std::string src = dir_ + "/src";
  const std::string big = test_pattern_bytes(200 * 1024, 3);
  write_file(src + "/lib70001.so", big);
  const std::string cfg = "{\"70001\":{\"ver\":\"1.0.2\"}}";
  write_file(src + "/cfg/so_config.json", cfg);
  write_file(src + "/cfg/empty", "");
  fs::create_directories(src + "/emptydir");
  chmod((src + "/lib70001.so").c_str(), 0755);
  fs::create_symlink("/etc/passwd", src + "/link");
  kivo_archive_stats_t made;
  ASSERT_EQ(kivo_archive_create(src, dir_ + "/pkg.tar.gz", &made), 0);
  // The source holds lib70001.so, cfg, cfg/so_config.json, cfg/empty, emptydir and the link.
  // Leaving out the link leaves 5.
  EXPECT_EQ(made.members, 5);  // the link is left out
  EXPECT_TRUE(test_log().contains("link left out of the archive"));

  kivo_archive_stats_t got;
  ASSERT_EQ(kivo_archive_extract(dir_ + "/pkg.tar.gz", target_, limits_, &got), 0) << test_log().text();
  EXPECT_EQ(got.members, 5);
  // Only file contents count toward the total: 200 KiB plus the config text. Directories and empty
  // files add nothing.
  EXPECT_EQ(got.total_bytes, static_cast<int64_t>(big.size() + cfg.size()));
  EXPECT_EQ(read_file_text(target_ + "/lib70001.so"), big);
  EXPECT_EQ(read_file_text(target_ + "/cfg/so_config.json"), cfg);
  EXPECT_TRUE(file_exists(target_ + "/cfg/empty"));
  EXPECT_TRUE(fs::is_directory(target_ + "/emptydir"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(target_ + "/link")));
  EXPECT_FALSE(file_exists(target_ + "/libold.so")) << "the old tree was replaced, not merged";
  struct stat st{};
  ASSERT_EQ(stat((target_ + "/lib70001.so").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Six entries: work/lib itself plus the five members.
  EXPECT_EQ(listing().size(), 6u) << "the target and its five members, no staging left";

  // The system's tar reads what we write (the board's tools open our backups).
  test_runner().pass_through("^tar ");
  std::string out;
  ASSERT_EQ(kivo_run_argv({"tar", "-tzf", dir_ + "/pkg.tar.gz"}, &out), 0);
  EXPECT_NE(out.find("cfg/so_config.json"), std::string::npos) << out;
}

TEST_F(Archive, ArchiveWrittenInsideItsOwnTreeLeavesItselfOut) {
  const std::string src = dir_ + "/src";
  write_file(src + "/a.txt", "a");
  // The output file lies inside the tree being archived, so creating it must skip that file.
  ASSERT_EQ(kivo_archive_create(src, src + "/self.tar.gz"), 0);
  ASSERT_EQ(kivo_archive_extract(src + "/self.tar.gz", target_, limits_), 0);
  EXPECT_EQ(read_file_text(target_ + "/a.txt"), "a");
  EXPECT_FALSE(file_exists(target_ + "/self.tar.gz"));
}

TEST_F(Archive, DotSlashNamesAndTheTopDirectoryEntryAreAccepted) {
  // The top "./" entry, "./" prefixes and a doubled slash are all normalized; "y//z" lands as y/z.
  build(dir_ + "/p.tar.gz", {{"./", "", AE_IFDIR}, {"./sub/", "", AE_IFDIR}, {"./sub/x.so", "x"}, {"y//z", "z"}});
  ASSERT_EQ(kivo_archive_extract(dir_ + "/p.tar.gz", target_, limits_), 0) << test_log().text();
  EXPECT_EQ(read_file_text(target_ + "/sub/x.so"), "x");
  EXPECT_EQ(read_file_text(target_ + "/y/z"), "z");
}

TEST_F(Archive, HostileOrBrokenArchivesInstallNothing) {
  const std::string abs = dir_ + "/abs-evil";
  struct Case {
    const char* what;
    std::vector<Member> members;
    bool plain = false;
  };
  // This is one byte more than the member cap.
  const std::string over(limits_.max_member_bytes + 1, 'b');
  const std::vector<Case> cases = {
      {"absolute path", {{"ok.so", "x"}, {abs, "evil"}}},
      {"dot-dot", {{"ok.so", "x"}, {"../evil", "evil"}}},
      {"dot-dot inside", {{"a/../../evil", "evil"}}},
      {"symlink out", {{"link", "", AE_IFLNK, "/"}, {"link/evil", "evil"}}},
      {"symlink alone", {{"lib.so", "", AE_IFLNK, "/etc/passwd"}}},
      {"hardlink", {{"lib.so", "", AE_IFREG, "/etc/passwd"}}},
      {"device", {{"null", "", AE_IFCHR}}},
      {"fifo", {{"fifo", "", AE_IFIFO}}},
      {"member over bound", {{"ok.so", "x"}, {"big.so", over}}},
      {"total over bound",
       {{"a.so", std::string(limits_.max_member_bytes, 'a')}, {"b.so", std::string(limits_.max_member_bytes, 'b')},
        {"c.so", "c"}}},
      {"same member twice", {{"a.so", "1"}, {"a.so", "2"}}},
      {"file over a file's directory", {{"a", "1"}, {"a/b", "2"}}},
      {"not gzip", {{"ok.so", "x"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every hostile case must return -1 and leave the listing exactly as this snapshot. Each one
    // must also log "refused".
    const std::vector<std::string> before = listing();
    build(dir_ + "/h.tar.gz", c.members, c.plain);
    EXPECT_EQ(kivo_archive_extract(dir_ + "/h.tar.gz", target_, limits_), -1);
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(read_file_text(target_ + "/libold.so"), "old library");
    EXPECT_FALSE(file_exists(abs));
    EXPECT_FALSE(file_exists(dir_ + "/work/evil"));
    EXPECT_FALSE(file_exists(dir_ + "/evil"));
    EXPECT_TRUE(test_log().contains("refused"));
  }
}

TEST_F(Archive, TooManyMembersTruncatedAndGarbageInstallNothing) {
  const std::vector<std::string> before = listing();
  kivo_archive_limits_t few;
  // Four members against a cap of 3.
  few.max_members = 3;
  build(dir_ + "/many.tar.gz", {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}});
  EXPECT_EQ(kivo_archive_extract(dir_ + "/many.tar.gz", target_, few), -1);

  build(dir_ + "/whole.tar.gz", {{"a.so", test_pattern_bytes(300 * 1024, 5)}, {"b.so", "b"}});
  const std::string whole = read_file_text(dir_ + "/whole.tar.gz");
  // The archive is cut at half its length, 30 bytes short of its end, and after its first 10
  // bytes. All three must fail.
  for (size_t cut : {whole.size() / 2, whole.size() - 30, size_t{10}}) {
    write_file(dir_ + "/cut.tar.gz", whole.substr(0, cut));
    EXPECT_EQ(kivo_archive_extract(dir_ + "/cut.tar.gz", target_, limits_), -1) << cut;
  }
  write_file(dir_ + "/junk.tar.gz", "this is not an archive at all");
  EXPECT_EQ(kivo_archive_extract(dir_ + "/junk.tar.gz", target_, limits_), -1);
  // A missing file also fails, and none of these failures changes the listing.
  EXPECT_EQ(kivo_archive_extract(dir_ + "/missing.tar.gz", target_, limits_), -1);
  EXPECT_EQ(listing(), before);
}

TEST_F(Archive, StagingLeftByAKilledExtractionIsCleared) {
  // A staging directory beside the target, as a killed run would leave it. A successful extraction
  // must remove it.
  fs::create_directories(dir_ + "/work/.lib.staging.abc123/half");
  build(dir_ + "/p.tar.gz", {{"x.so", "x"}});
  ASSERT_EQ(kivo_archive_extract(dir_ + "/p.tar.gz", target_, limits_), 0);
  EXPECT_FALSE(fs::exists(dir_ + "/work/.lib.staging.abc123"));
  EXPECT_EQ(read_file_text(target_ + "/x.so"), "x");
}

}  // namespace

namespace {

// A plain tar under a prefix, with a choice of members: what the backup
// writes. Extraction takes a plain tar only when asked to; a time bound that
// passes leaves no archive.
TEST_F(Archive, PlainTarUnderAPrefixWithChosenMembers) {
  const std::string src = dir_ + "/home";
  write_file(src + "/top.json", "{}");
  write_file(src + "/data/a.db", test_pattern_bytes(5000, 7));
  write_file(src + "/logs/big.log", "left out");
  kivo_archive_create_opts_t o;
  o.gzip = false;
  // Every member path is put under the prefix, so after extraction the files sit below target_
  // plus the prefix.
  o.prefix = "home/root/backup/hestora";
  // The filter receives the relative path and a directory flag. Returning false for the "logs"
  // directory keeps logs/big.log out.
  o.include = [](const std::string& rel, bool is_dir) { return !(is_dir && rel == "logs"); };
  ASSERT_EQ(kivo_archive_create_with(src, dir_ + "/plain.tar", o), 0);
  test_runner().pass_through("^tar ");
  std::string out;
  ASSERT_EQ(kivo_run_argv({"tar", "-tf", dir_ + "/plain.tar"}, &out), 0);
  EXPECT_NE(out.find("home/root/backup/hestora/data/a.db"), std::string::npos) << out;
  EXPECT_EQ(out.find("logs"), std::string::npos) << out;

  // Under default limits a plain tar is refused, and the target keeps its old contents.
  EXPECT_EQ(kivo_archive_extract(dir_ + "/plain.tar", target_, limits_), -1) << "plain tar refused by default";
  EXPECT_EQ(read_file_text(target_ + "/libold.so"), "old library");
  kivo_archive_limits_t plain = limits_;
  plain.accept_plain_tar = true;
  ASSERT_EQ(kivo_archive_extract(dir_ + "/plain.tar", target_, plain), 0);
  EXPECT_EQ(read_file_text(target_ + "/home/root/backup/hestora/data/a.db"), test_pattern_bytes(5000, 7));
  EXPECT_EQ(read_file_text(target_ + "/home/root/backup/hestora/top.json"), "{}");

  // When keep_going returns false, creation fails with -1 and leaves neither the output file nor a
  // temporary file.
  o.keep_going = [] { return false; };
  EXPECT_EQ(kivo_archive_create_with(src, dir_ + "/late.tar", o), -1);
  EXPECT_FALSE(file_exists(dir_ + "/late.tar"));
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename().string().find("late.tar.tmp"), std::string::npos) << e.path();
}

}  // namespace
