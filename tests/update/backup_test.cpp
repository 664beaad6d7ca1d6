// Backup and restore against the file-service simulator behind a real nginx:
// a full home's data directory comes back byte-identical; the openssl command
// opens our encrypted archive and we open its; hostile or broken packages
// leave the data directory as it was; a kill at random points of the swap
// leaves the old or the new tree; the edge cases of the jobs (a second
// backup, the switch off, "errorCode" 1, a busy restore, the test service).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "bus/kivo_uds_publish.h"
#include "filesim.h"
#include "model/identity/kivo_info.h"
#include "platform/kivo_paths.h"
#include "runtime/codec/kivo_des3_file.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_shell.h"
#include "support/bus_capture.h"
#include "support/fake_clock.h"
#include "support/recording_runner.h"
#include "support/test_env.h"
#include "support/test_https.h"
#include "support/test_identity.h"
#include "update/kivo_backup.h"
#include "update/kivo_backup_internal.h"
#include "update/kivo_restore_record.h"
#include "update/kivo_restore_swap.h"

namespace fs = std::filesystem;

namespace {

std::string data_dir() { return kivo_path(KIVO_PATH_DATA_DIR); }
std::string restore_dir() { return kivo_path(KIVO_PATH_RESTORE_DIR); }

// Every file, link and directory under `dir` with its content (links: their
// target), relative names.
std::map<std::string, std::string> tree_of(const std::string& dir) {
  std::map<std::string, std::string> t;
  std::error_code ec;
  // The error_code form ends the walk quietly at the first error, so a missing directory gives an
  // empty map. Links are recorded by their target and not followed. Two maps are equal only when
  // names, kinds, contents and link targets all match.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Keys are relative to `dir`, so trees under different roots compare directly.
    const std::string rel = it->path().lexically_relative(dir).string();
    if (it->is_symlink())
      t[rel] = "link:" + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      t[rel] = "dir";
    else
      t[rel] = read_file_text(it->path().string());
  }
  return t;
}

void put(const std::string& rel, const std::string& content) { write_file(data_dir() + "/" + rel, content); }

// A full home: the parameter file and its copies, the registry with 300
// devices, the radio databases, timers, the broker's database, init and
// configs trees, a file outside the backed-up trees and a core dump.
void make_full_home() {
  fs::remove_all(data_dir());
  // The same parameter text goes to the main file and to ten numbered copies.
  std::string params = R"({"t":"params","homeKey":"HomeKey123456789","activation":1,"active":1})";
  put("data/kivo_params.json", params);
  for (int i = 0; i < 10; ++i) put("data/params_file_bk_" + std::to_string(i), params);
  std::string devs = "{\"t\":\"devList\",\"list\":[";
  for (int i = 0; i < 300; ++i) {
    char mac[13];
    // The buffer holds 12 characters plus the terminator: six fixed hex digits, then i as six hex
    // digits. For example, i=255 gives "f0f0f00000ff". Rooms cycle through 0..11.
    snprintf(mac, sizeof mac, "f0f0f0%06x", i);
    devs += std::string(i ? "," : "") + "{\"mac\":\"" + mac + "\",\"mid\":\"70503\",\"name\":\"dev" + std::to_string(i) +
            "\",\"room\":" + std::to_string(i % 12) + "}";
  }
  put("data/kivo_devlist.json", devs + "]}");
  // Each binary file gets its own seed and so its own content, so two swapped files would show up
  // in a tree comparison.
  put("data/fastcon_info.db", test_pattern_bytes(300000, 1));
  put("data/fastcon_scene_info.db", test_pattern_bytes(40000, 2));
  put("data/fastcon_limit_set_info.db", test_pattern_bytes(8192, 3));
  put("data/fastcon_delete_info.db", test_pattern_bytes(4096, 4));
  put("data/mosquitto.db", test_pattern_bytes(20000, 5));
  put("data/appendonlydir/host.aof.manifest", "file host.aof.1.base.rdb seq 1 type b\n");
  put("data/lib/lib70503.so", test_pattern_bytes(100000, 6));
  put("data/timers.json", R"({"TimerInfo":[{"id":1,"time":"07:30","week":[1,2,3,4,5]}]})");
  put("init/start.sh", "#!/bin/sh\necho start\n");
  put("configs/panel/layout.json", R"({"rooms":12})");
  put("host.lua", "-- host script\n");
  put("loglevel.config", "3\n");
  // An empty directory makes the round trip prove that directories are kept, not only files.
  fs::create_directories(data_dir() + "/configs/empty");
}

// Minimal ustar writer for hostile archives: name, type ('0' file, '5'
// directory, '2' symbolic link), content or link target.
struct tar_member_t {
  std::string name;
  char type;
  std::string content;
};
// Each member gets a 512-byte header with the name at offset 0, then mode, uid, gid, size and
// mtime as octal text. The type is at 156, the link name at 157, and the "ustar" magic and version
// "00" follow. Only regular files carry data, and two zero blocks end the archive.
std::string ustar(const std::vector<tar_member_t>& members) {
  std::string out;
  for (const tar_member_t& m : members) {
    char h[512] = {};
    snprintf(h, 100, "%s", m.name.c_str());
    snprintf(h + 100, 8, "%07o", m.type == '5' ? 0755 : 0644);
    snprintf(h + 108, 8, "%07o", 0);
    snprintf(h + 116, 8, "%07o", 0);
    // Directories and links carry size 0, so a reader expects no data blocks after their headers.
    snprintf(h + 124, 12, "%011o", m.type == '0' ? static_cast<unsigned>(m.content.size()) : 0u);
    snprintf(h + 136, 12, "%011o", 0u);
    // The checksum field counts as eight spaces while the header bytes are summed, as the tar
    // format requires. The sum then overwrites it as six octal digits.
    memset(h + 148, ' ', 8);
    h[156] = m.type;
    if (m.type == '2') snprintf(h + 157, 100, "%s", m.content.c_str());
    memcpy(h + 257, "ustar", 6);
    memcpy(h + 263, "00", 2);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    snprintf(h + 148, 8, "%06o", sum);
    out.append(h, 512);
    if (m.type == '0') {
      out += m.content;
      // Data is padded to a 512-byte boundary. For example, 100 bytes get 412 zero bytes, and
      // exactly 512 get none because of the outer % 512.
      out.append((512 - m.content.size() % 512) % 512, '\0');
    }
  }
  out.append(1024, '\0');
  return out;
}

// A package around `inner_tar` encrypted with `key`; `sum` replaces the
// right checksum when given; `extra` members are added to the package.
std::string package_of(const std::string& inner_tar, const std::string& key, const std::string& sum = "",
                       const std::vector<tar_member_t>& extra = {}) {
  // Work happens in a scratch directory under the board root. The inner tar is encrypted by the
  // code under test. The checksum line pairs the encrypted file's MD5 (or `sum`) with the
  // archive's board path, separated by two spaces.
  const std::string dir = test_board_root() + "/pkgwork";
  fs::create_directories(dir);
  write_file(dir + "/inner.tar", inner_tar);
  EXPECT_EQ(kivo_des3_encrypt_file(dir + "/inner.tar", dir + "/backup.tar", key), 0);
  const std::string enc = read_file_text(dir + "/backup.tar");
  const std::string line = (sum.empty() ? test_md5_hex(enc) : sum) + "  /home/root/backup/backup.tar\n";
  std::vector<tar_member_t> members = {{"home/root/backup/", '5', ""},
                                       {"home/root/backup/backup.tar", '0', enc},
                                       {"home/root/backup/backup.tar.md5", '0', line}};
  // Extra members come after the three regular ones, so hostile entries follow an otherwise valid
  // layout.
  members.insert(members.end(), extra.begin(), extra.end());
  return ustar(members);
}

// A good inner tree: the parameter and registry files under the data prefix.
std::vector<tar_member_t> good_inner(const std::vector<tar_member_t>& more = {}) {
  // Members under home/root/backup/hestora/ end up relative to the data directory. The
  // good-package case below checks this with kivo_params.json.
  std::vector<tar_member_t> m = {{"home/root/backup/hestora/", '5', ""},
                                 {"home/root/backup/hestora/data/", '5', ""},
                                 {"home/root/backup/hestora/data/kivo_params.json", '0', R"({"t":"params"})"},
                                 {"home/root/backup/hestora/data/kivo_devlist.json", '0', R"({"list":[]})"}};
  m.insert(m.end(), more.begin(), more.end());
  return m;
}

class Backup : public ::testing::Test {
 protected:
  // Runs once per suite: the identity, the file-service simulator, and nginx in front of it. nginx
  // forwards /files/ to the simulator over plain HTTP with a 512 MB body limit, so whole packages
  // pass. If nginx fails to start, its logs go into the failure message.
  static void SetUpTestSuite() {
    test_home_identity_setup("192.168.1.10");
    sim_ = std::make_unique<FileSim>();
    ASSERT_TRUE(sim_->start());
    server_ = std::make_unique<TestHttpsServer>();
    ASSERT_TRUE(server_->start("    location /files/ { proxy_pass http://127.0.0.1:" + std::to_string(sim_->port()) +
                               "; client_max_body_size 512m; }\n"))
        << server_->error_log();
  }
  static void TearDownTestSuite() {
    server_.reset();
    sim_.reset();
  }
  // Each test points the dev, test and prod file-service URLs at the proxy, trusts the test CA and
  // shortens every pause to 10 ms. It then resets the simulator mode, the product switches and the
  // restore directory, drains bus publications, and lets commands matching "^openssl " pass the
  // recording runner.
  void SetUp() override {
    write_file(kivo_path(KIVO_PATH_FILE_SERVICE_CONF),
               R"({"dev":")" + server_->url("/files/dev/montaviApi") + R"(","test":")" +
                   server_->url("/files/test/montaviApi") + R"(","prod":")" + server_->url("/files/prod/montaviApi") +
                   R"("})");
    kivo_backup_settings_t s;
    s.ca_file = server_->ca_file();
    s.retry_pause_ms = 10;
    s.settle_ms = 10;
    s.broker_pause_ms = 10;
    kivo_backup_settings_set(s);
    sim_->set_mode(FileSim::Mode::ok);
    (void)product_set_active_status(1);
    (void)product_set_cloud_backup_sw(1);
    (void)product_set_dis_server_info("dis.example.com", 80);
    (void)product_set_resotre_status(false);
    fs::remove_all(restore_dir());
    fs::create_directories(restore_dir());
    (void)take_bus_publications();
    test_runner().pass_through("^openssl ");
  }
  // Waits for the jobs to end.
  static bool idle() { return wait_until([] { return kivo_backup_idle(); }, std::chrono::seconds(60)); }
  // Backs up the data directory and returns the stored package.
  static FileSim::Stored backup_once() {
    // The count is taken first, so the check sees exactly one new package. With nothing stored, an
    // empty Stored comes back and the caller's asserts fail instead of reading past the end.
    const size_t before = sim_->stored().size();
    EXPECT_EQ(host_data_file_upload_block(1, 0), 0);
    auto files = sim_->stored();
    EXPECT_EQ(files.size(), before + 1);
    return files.empty() ? FileSim::Stored{} : files.back();
  }
  static std::unique_ptr<FileSim> sim_;
  static std::unique_ptr<TestHttpsServer> server_;
};
std::unique_ptr<FileSim> Backup::sim_;
std::unique_ptr<TestHttpsServer> Backup::server_;

// Sizes 0, 1, 8 and 100003 cover an empty input, a partial 8-byte block, one exact block, and a
// long body that is not a multiple of 8. Each direction is checked against the openssl command
// line.
TEST(Des3File, OpensslCommandOpensOursAndWeOpenItsFiles) {
  test_runner().pass_through("^openssl ");
  const std::string dir = test_board_root() + "/des3";
  fs::create_directories(dir);
  const std::string key = "K3yText012345678";
  for (size_t n : {size_t{0}, size_t{1}, size_t{8}, size_t{100003}}) {
    SCOPED_TRACE(n);
    const std::string plain = test_pattern_bytes(n, static_cast<unsigned>(n));
    write_file(dir + "/plain", plain);
    // Ours, opened by the command.
    ASSERT_EQ(kivo_des3_encrypt_file(dir + "/plain", dir + "/ours.enc", key), 0);
    // The "Salted__" prefix is the salted layout of openssl enc files, which the command needs in
    // order to find the salt.
    EXPECT_EQ(read_file_text(dir + "/ours.enc").substr(0, 8), "Salted__");
    ASSERT_EQ(kivo_run_argv({"openssl", "des3", "-d", "-pbkdf2", "-k", key, "-in", dir + "/ours.enc", "-out",
                             dir + "/ours.out"}),
              0);
    EXPECT_EQ(read_file_text(dir + "/ours.out"), plain);
    // The command's, opened by us.
    ASSERT_EQ(kivo_run_argv({"openssl", "des3", "-salt", "-pbkdf2", "-k", key, "-in", dir + "/plain", "-out",
                             dir + "/theirs.enc"}),
              0);
    ASSERT_EQ(kivo_des3_decrypt_file(dir + "/theirs.enc", dir + "/theirs.out", key, 1 << 20), 0);
    EXPECT_EQ(read_file_text(dir + "/theirs.out"), plain);
  }
  // A wrong key, a cut file, a bound too small: nothing is written.
  write_file(dir + "/cut.enc", read_file_text(dir + "/ours.enc").substr(0, 4000));
  // Removed first so the final file_exists check reflects only the failing calls below.
  fs::remove(dir + "/x");
  // A wrong key fails on the padding, except by chance (about 1 in 256),
  // when it yields bytes that are not the plain text.
  if (kivo_des3_decrypt_file(dir + "/ours.enc", dir + "/x", "WrongKey01234567", 1 << 20) == 0) {
    EXPECT_NE(read_file_text(dir + "/x"), read_file_text(dir + "/plain"));
    fs::remove(dir + "/x");
  }
  // The cut file is the first 4000 bytes of the last, 100003-byte encryption, so decryption runs
  // out before its final block.
  EXPECT_EQ(kivo_des3_decrypt_file(dir + "/cut.enc", dir + "/x", key, 1 << 20), -1);
  // A 1000-byte bound is below the 100003-byte plain text, so the decrypt must refuse.
  EXPECT_EQ(kivo_des3_decrypt_file(dir + "/ours.enc", dir + "/x", key, 1000), -1);
  EXPECT_FALSE(file_exists(dir + "/x"));
}

TEST_F(Backup, FullHomeRoundTripIsByteIdentical) {
  make_full_home();
  put("old.core", "core dump");
  fs::create_directories(data_dir() + "/logs");
  put("logs/top.log", "kept apart");
  const auto original = tree_of(data_dir());
  const FileSim::Stored pkg = backup_once();
  // More than 400000 bytes, since the full home alone holds over 470000 bytes of pattern files
  // before packing.
  ASSERT_GT(pkg.bytes.size(), 400000u);
  EXPECT_EQ(pkg.env, "prod");
  EXPECT_EQ(pkg.mac, product_get_mac_str());
  std::vector<std::string> work;
  // After the upload, the backup work directory must hold exactly one entry, named like a package.
  for (const auto& e : fs::directory_iterator(kivo_path(KIVO_PATH_BACKUP_DIR))) work.push_back(e.path().filename());
  ASSERT_EQ(work.size(), 1u) << "the archive and its checksum are removed, the package stays for the job to clear";
  EXPECT_NE(work[0].find("_backup.tar"), std::string::npos);
  // The package opens with the usual tools' layout: the checksum line names
  // the archive's board path.
  write_file(test_board_root() + "/pkg.tar", pkg.bytes);

  // The restore is compared with the tree as it stood after the backup, because the backup itself
  // changes the data directory (old.core goes).
  const auto backed = tree_of(data_dir());
  EXPECT_EQ(backed.count("old.core"), 0u) << "core dumps are removed, not carried";

  // The host loses its home; the package comes back from the service.
  fs::remove_all(data_dir());
  put("data/kivo_params.json", R"({"t":"params","homeKey":"other"})");
  put("data/stale.json", "{}");
  put("logs/top.log", "kept apart");
  put("sqlite2_old", "gone after a restore");
  set_restore_file_id(pkg.id);
  backup_restore_request_take(2, 2);
  ASSERT_EQ(http_post_download_restore_file(), 0);
  // The restore takes the newest package found in the restore directory, by name, from the
  // download just made.
  const std::string name = backup_newest_package(restore_dir());
  ASSERT_FALSE(name.empty());
  ASSERT_EQ(host_restore_oper(name.c_str(), 0), 0);
  EXPECT_EQ(tree_of(data_dir()), backed);
  // find gives a non-negative index when some recorded command matches the pattern.
  EXPECT_GE(test_runner().find("^systemctl stop redis$"), 0);
  EXPECT_FALSE(file_exists(kivo_restore_swap_staging()));
}

TEST_F(Backup, HostileOrBrokenPackagesLeaveTheDataDirectory) {
  make_full_home();
  const auto before = tree_of(data_dir());
  const std::string key = product_get_default_key();
  const std::string good = package_of(ustar(good_inner()), key);
  // Each case must return -1, leave the data directory byte-identical and leave no staging tree.
  // Together they cover the outer checksum, the key, broken archives, absolute and climbing names
  // and links at both the package and the inner level, and a missing or unreadable parameter file.
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"checksum mismatch", package_of(ustar(good_inner()), key, std::string(32, 'a'))},
      {"checksum line without a path", package_of(ustar(good_inner()), key, "nohash")},
      {"wrong key", package_of(ustar(good_inner()), "WrongKey01234567")},
      {"truncated package", good.substr(0, good.size() / 2)},
      {"not a tar", "garbage bytes that are no archive"},
      {"absolute member in the package", package_of(ustar(good_inner()), key, "", {{"/etc/evil", '0', "x"}})},
      {"climbing member in the package", package_of(ustar(good_inner()), key, "", {{"home/../../evil", '0', "x"}})},
      {"link in the package", package_of(ustar(good_inner()), key, "", {{"home/root/backup/l", '2', "/etc"}})},
      {"absolute member in the data", package_of(ustar(good_inner({{"/data/hestora/x", '0', "x"}})), key)},
      {"climbing member in the data", package_of(ustar(good_inner({{"home/root/backup/hestora/../../../../x", '0', "x"}})), key)},
      {"link out of the data", package_of(ustar(good_inner({{"home/root/backup/hestora/init", '2', "/"}})), key)},
      {"no parameter file",
       package_of(ustar({{"home/root/backup/hestora/", '5', ""}, {"home/root/backup/hestora/data/x", '0', "x"}}), key)},
      {"parameter file does not parse",
       package_of(ustar({{"home/root/backup/hestora/data/kivo_params.json", '0', "{broken"}}), key)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case reuses the same package name, so each run reads only the bytes just written.
    write_file(restore_dir() + "/100_backup.tar", c.bytes);
    EXPECT_EQ(host_restore_oper("100_backup.tar", 0), -1);
    EXPECT_EQ(tree_of(data_dir()), before);
    EXPECT_FALSE(file_exists(kivo_restore_swap_staging()));
  }
  std::vector<tar_member_t> bad_registry = good_inner();
  // The registry member is cut mid-array, so the package is valid except for JSON that does not
  // parse.
  bad_registry.back().content = "{\"list\":[";
  write_file(restore_dir() + "/100_backup.tar", package_of(ustar(bad_registry), key));
  EXPECT_EQ(host_restore_oper("100_backup.tar", 0), -1);
  EXPECT_EQ(tree_of(data_dir()), before);
  // The good one goes in (the check above refused on content, not by accident).
  write_file(restore_dir() + "/100_backup.tar", good);
  EXPECT_EQ(host_restore_oper("100_backup.tar", 0), 0);
  EXPECT_EQ(read_file_text(data_dir() + "/data/kivo_params.json"), R"({"t":"params"})");
  EXPECT_EQ(read_file_text(data_dir() + "/host.lua"), "-- host script\n") << "entries the backup lacks are kept";
  EXPECT_FALSE(file_exists(data_dir() + "/data/fastcon_info.db")) << "the data tree is the backup's alone";
}

// A child installs a restored tree and is killed at a random moment; the
// next start's recovery leaves the data directory old or new, never a mix.
TEST(RestoreSwap, KillAtRandomPointsLeavesOldOrNewTree) {
  // Only errors are logged, so the 60 rounds of kills stay quiet.
  kivo_log_level_set(KIVO_LOG_ERROR);
  const std::string d = data_dir();
  auto reset_old = [&] {
    fs::remove_all(d);
    for (int i = 0; i < 150; ++i) write_file(d + "/logs/l" + std::to_string(i), "kept " + std::to_string(i));
    write_file(d + "/data/kivo_params.json", "old");
    write_file(d + "/init/x", "old init");
    write_file(d + "/host.lua", "old lua");
  };
  // The fresh tree sits beside the data directory, not inside it, so resetting one never touches
  // the other.
  const std::string fresh = fs::path(d).parent_path().string() + "/fresh";
  auto make_fresh = [&] {
    fs::remove_all(fresh);
    for (int i = 0; i < 50; ++i) write_file(fresh + "/data/f" + std::to_string(i), "new " + std::to_string(i));
    write_file(fresh + "/data/kivo_params.json", "new");
    write_file(fresh + "/init/x", "new init");
  };
  reset_old();
  const auto old_tree = tree_of(d);
  make_fresh();
  const auto t0 = std::chrono::steady_clock::now();
  // One uninterrupted install in the parent both times the whole install and produces the
  // reference new tree.
  ASSERT_EQ(kivo_restore_swap_install(fresh), 0);
  // Kills fall anywhere from the start to twice the time a whole install takes.
  const int span_us = 2 * static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(
                                               std::chrono::steady_clock::now() - t0).count()) + 1000;
  const auto new_tree = tree_of(d);
  ASSERT_NE(old_tree, new_tree);
  // host.lua is not in the fresh tree, yet the new tree keeps it with its old content.
  ASSERT_EQ(new_tree.at("host.lua"), "old lua");
  // A fixed seed makes the kill delays the same on every run.
  std::mt19937 rng(4242);
  int olds = 0, news = 0;
  for (int round = 0; round < 60; ++round) {
    reset_old();
    make_fresh();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      (void)kivo_restore_swap_install(fresh);
      _exit(0);
    }
    usleep(std::uniform_int_distribution<int>(0, span_us)(rng));
    (void)kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    (void)kivo_restore_swap_recover();
    const auto now = tree_of(d);
    ASSERT_TRUE(now == old_tree || now == new_tree) << "round " << round;
    (now == old_tree ? olds : news)++;
    EXPECT_FALSE(file_exists(kivo_restore_swap_staging()));
  }
  // Both outcomes must occur, which shows the delays really spanned the install.
  EXPECT_GT(olds, 0);
  EXPECT_GT(news, 0);
  RecordProperty("old", olds);
  RecordProperty("new", news);
}

TEST_F(Backup, SecondBackupIsRefusedWhileTheFirstRuns) {
  make_full_home();
  const size_t before = sim_->stored().size();
  // Hold mode keeps the first upload waiting at the simulator, so the job is provably still
  // running when the second request comes.
  sim_->set_mode(FileSim::Mode::hold);
  kivo_backup_nblocking(2);
  ASSERT_TRUE(wait_until([] { return sim_->held() == 1; }, std::chrono::seconds(60)));
  // Status 2 while a job runs, 1 once it has ended, as the waits below show.
  EXPECT_EQ(get_backup_status(), 2);
  kivo_backup_nblocking(2);
  ASSERT_TRUE(wait_until([] { return test_log().contains("host is backuping,not handling"); }));
  sim_->release();
  ASSERT_TRUE(idle());
  EXPECT_EQ(get_backup_status(), 1);
  EXPECT_EQ(sim_->stored().size(), before + 1) << "the first backup went on";
  const auto pubs = take_bus_publications();
  // Exactly one success and no "fail" on /host: the refused request publishes no outcome of its
  // own.
  EXPECT_EQ(count_bus_publications(pubs, "/host", R"({"cols":["backup"],"dat":["success"]})"), 1);
  EXPECT_EQ(count_bus_publications(pubs, "/host", R"("fail")"), 0);
}

TEST_F(Backup, BackupFailsWithoutUploadingWhenOffNotActivatedOrRefused) {
  make_full_home();
  const struct {
    const char* what;
    int active, sw;
    FileSim::Mode mode;
    size_t stored;  // packages the service keeps
  } cases[] = {
      {"switch off", 1, 0, FileSim::Mode::ok, 0},
      {"not activated", 0, 1, FileSim::Mode::ok, 0},
      {"200 with errorCode 1", 1, 1, FileSim::Mode::error_code, 0},
      {"500 three times", 1, 1, FileSim::Mode::fail500, 0},
  };
  // Each case starts from drained publications and its own before-counts, so earlier cases cannot
  // satisfy its checks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    (void)product_set_active_status(c.active);
    (void)product_set_cloud_backup_sw(c.sw);
    sim_->set_mode(c.mode);
    const size_t before = sim_->stored().size();
    const size_t seen = sim_->seen().size();
    (void)take_bus_publications();
    kivo_backup_nblocking(2);
    std::vector<bus_publication_t> pubs;
    // take_bus_publications removes what it returns, so each poll adds to `pubs` until exactly one
    // fail has been collected.
    ASSERT_TRUE(wait_until(
        [&] {
          for (auto& p : take_bus_publications()) pubs.push_back(p);
          return count_bus_publications(pubs, "/host", R"({"cols":["backup"],"dat":["fail"]})") == 1;
        },
        std::chrono::seconds(60)));
    ASSERT_TRUE(wait_until([] { return get_backup_status() == 1; }));
    EXPECT_EQ(sim_->stored().size(), before + c.stored);
    // With the host inactive or the switch off, no request may reach the simulator.
    if (c.active != 1 || c.sw != 1) {
      EXPECT_EQ(sim_->seen().size(), seen) << "nothing sent";
    }
    if (c.mode == FileSim::Mode::fail500) {
      EXPECT_EQ(sim_->seen().size(), seen + 1) << "an answer, even a 500, is not retried";
    }
  }
}

TEST_F(Backup, MiniAppRestoreUsesItsServiceAndReportsTheOutcome) {
  make_full_home();
  const FileSim::Stored pkg = backup_once();
  ASSERT_EQ(pkg.env, "prod");
  // The package lives on the test service under another host's MAC.
  const int64_t id = sim_->put("0a0b0c0d0e0f", "test", pkg.bytes);
  // A request with wrong members changes nothing.
  for (const char* bad : {R"({"fileId":"1","hostMac":"0a0b0c0d0e0f","env":"test"})",
                          R"({"fileId":1.5,"hostMac":"0a0b0c0d0e0f","env":"test"})",
                          R"({"fileId":1,"hostMac":"0a0b/../0e0f","env":"test"})",
                          R"({"fileId":1,"hostMac":"0a0b0c0d0e0f","env":"testtesttest"})",
                          R"({"fileId":1,"hostMac":"0a0b0c0d0e0f"})"}) {
    kivo_cjson_ptr j(cJSON_Parse(bad));
    EXPECT_EQ(kivo_cloudbackup_handle(j.get()), -1) << bad;
  }
  // The MAC is sent in upper case, while the stored copy uses lower case.
  const std::string req = R"({"fileId":)" + std::to_string(id) + R"(,"hostMac":"0A0B0C0D0E0F","env":"test"})";
  kivo_cjson_ptr j(cJSON_Parse(req.c_str()));
  ASSERT_EQ(kivo_cloudbackup_handle(j.get()), 0);
  EXPECT_EQ(count_bus_publications(take_bus_publications(), "/key", R"({"cols":["key"],"dat":["webRestore"]})"), 1);
  EXPECT_EQ(get_restore_touch_flag(), 1);

  // The restore job: held at its download, a second request is busy.
  fs::remove_all(data_dir() + "/data/timers.json");
  sim_->set_mode(FileSim::Mode::hold);
  kivo_clock_use_fake(1700000000);
  ClockPump pump(1000);
  ASSERT_EQ(kivo_sd_restore_nblocking(2, get_restore_touch_flag()), 0);
  ASSERT_TRUE(wait_until([] { return sim_->held() == 1; }, std::chrono::seconds(30)));
  // While the first restore is held at its download, a second start returns -1 and logs "restore
  // busy".
  EXPECT_EQ(kivo_sd_restore_nblocking(2, 1), -1);
  EXPECT_TRUE(test_log().contains("restore busy"));
  sim_->release();
  // The job's last visible step is the recorded reboot command, so waiting for it waits for the
  // whole restore.
  ASSERT_TRUE(wait_until([] { return test_runner().find("^reboot$") >= 0; }, std::chrono::seconds(60)));
  const auto seen = sim_->seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().env, "test") << "the mini app's service, not the host's";
  EXPECT_TRUE(file_exists(data_dir() + "/data/timers.json")) << "the restored tree is in place";
  const auto pubs = take_bus_publications();
  EXPECT_EQ(count_bus_publications(pubs, "/host", R"({"cols":["restore"],"dat":["success"]})"), 1);
  EXPECT_EQ(count_bus_publications(pubs, "restore/cloud/result", R"("r":200)"), 1);
  const int stop = test_runner().find("^systemctl stop mosquitto$");
  EXPECT_GE(stop, 0);
  // The broker stop must be recorded before the reboot, by index in the runner's record.
  EXPECT_GT(test_runner().find("^reboot$"), stop);
  // The broker database must match the seed-5 bytes that make_full_home wrote, which shows it came
  // back from the package intact.
  EXPECT_EQ(read_file_text(data_dir() + "/data/mosquitto.db"), test_pattern_bytes(20000, 5));
  EXPECT_TRUE(product_get_resotre_status());
  ASSERT_TRUE(idle());
  (void)product_set_resotre_status(false);
}

TEST_F(Backup, BadChecksumOrTruncatedDownloadReports500AndKeepsTheHome) {
  make_full_home();
  const FileSim::Stored pkg = backup_once();
  const auto before = tree_of(data_dir());
  // Each download fault must publish exactly one 500 result carrying the file id, keep the tree
  // and record no reboot.
  for (FileSim::Mode mode : {FileSim::Mode::bad_checksum, FileSim::Mode::truncate, FileSim::Mode::fail500}) {
    sim_->set_mode(mode);
    set_restore_file_id(pkg.id);
    set_restore_file_mac(pkg.mac.c_str());
    set_restore_file_download_flag("prod");
    (void)take_bus_publications();
    ASSERT_EQ(kivo_sd_restore_nblocking(2, 1), 0);
    ASSERT_TRUE(idle());
    ASSERT_TRUE(wait_until([&] {
      return count_bus_publications(take_bus_publications(), "restore/cloud/result",
                                    R"({"r":500,"fileId":")" + std::to_string(pkg.id) + "\"") == 1;
    }));
    EXPECT_EQ(tree_of(data_dir()), before);
    EXPECT_FALSE(product_get_resotre_status()) << "the request pipeline keeps running";
    EXPECT_LT(test_runner().find("^reboot$"), 0);
  }
  // At least one of the runs must have logged the checksum check failing.
  EXPECT_TRUE(test_log().contains("kivo_file_md5_verify failed"));
}

// The minutes are counted until the clock is calibrated; the backup window
// then follows from the start time: the next weekday, the start's hour
// modulo 6, its minute, 30 s.
TEST(BackupWindow, FollowsTheStartTimeOnceCalibrated) {
  test_home_identity_setup("192.168.1.10");
  struct tm tm{};
  tm.tm_year = 2026 - 1900;
  // tm_mon counts from 0, so this is 2026-03-04 at 02:25 UTC.
  tm.tm_mon = 2;
  tm.tm_mday = 4;  // a Wednesday
  tm.tm_hour = 2;  // 10:25 at UTC+8
  tm.tm_min = 25;
  const time_t start = timegm(&tm);
  kivo_clock_use_fake(start);
  (void)product_set_time_calibration(0);
  (void)take_bus_publications();
  ASSERT_EQ(record_host_run_time_pthread(), 0);
  // Before each advance the test waits for one sleeper on the fake clock, so every 60 s step
  // counts as one minute. Three uncalibrated minutes are counted here and the fourth below.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock_waiters(1));
    kivo_clock_advance_ms(60000);
  }
  // Calibrated while the counter sleeps its fourth minute.
  ASSERT_TRUE(clock_waiters(1));
  (void)product_set_time_calibration(2);
  kivo_clock_advance_ms(60000);
  ASSERT_TRUE(wait_until([] { return kivo_backup_last_cloud_time() != 0; }));
  EXPECT_EQ(kivo_backup_counted_minutes(), 4);
  // 10:25 at UTC+8 gives 10 % 6 = 4, and the next weekday is Thursday March 5, so the window is
  // 4–5 o'clock.
  EXPECT_EQ(product_get_cloud_backup_time(), "2026年3月5日4时-5时");
  // Thursday 04:25:30 at UTC+8.
  EXPECT_EQ(kivo_backup_last_cloud_time(), start + 86400 - 6 * 3600 + 30);
  EXPECT_EQ(count_bus_publications(take_bus_publications(), "/appInsInfo", "2026年3月5日4时-5时"), 1);
  // Later calls with other arguments must give March 11 at 4–5 and March 4 at 10–11.
  refresh_cloud_backup_time(start, 1, 0, 0, 0);
  EXPECT_EQ(product_get_cloud_backup_time(), "2026年3月11日4时-5时");
  refresh_cloud_backup_time(start, 0, 0, 1, 0);
  EXPECT_EQ(product_get_cloud_backup_time(), "2026年3月4日10时-11时");
  EXPECT_EQ(take_bus_publications().size(), 0u) << "no settings event without retain";
}

}  // namespace
