// The parameter file: first use, repair from copies, the save rules, number
// narrowing, the size limit, concurrent savers and power cuts during saves.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "identity_fixture.h"
#include "runtime/kivo_clock.h"

using ParamFileTest = IdentityTest;

namespace {

// Passes the address and size of a 32-bit value, so every number saved through this helper is an
// int32_t, whatever field it is later loaded into.
int save_number(const char* key, int32_t v) { return kivo_info_save(key, &v, sizeof v, TYPE_NUMBER); }
int save_text(const char* key, const char* v) {
  // The length comes from strlen, so the terminating NUL is not part of the saved text.
  return kivo_info_save(key, v, static_cast<int>(std::strlen(v)), TYPE_STRING);
}

}  // namespace

// With no file yet, the start-up check only creates an empty one. The first save then builds the
// whole document: "t":"params", the saved member, and a "ts" read from the clock. It writes the
// same text to every numbered copy and to the outside copy.
TEST_F(ParamFileTest, FirstUseCreatesEmptyFileThenFirstSaveWritesDocumentAndAllCopies) {
  ASSERT_EQ(kivo_params_config_file_comfirm(), 0);
  ASSERT_TRUE(file_exists(param_path()));
  EXPECT_EQ(read_file_text(param_path()), "");

  // The fake clock fixes "ts" at 1700000000, so the stored value can be compared exactly.
  kivo_clock_use_fake(1700000000);
  ASSERT_EQ(save_number("homeId", 1234), 0);
  kivo_cjson_ptr doc = parse(param_path());
  ASSERT_TRUE(doc);
  EXPECT_STREQ(cJSON_GetObjectItem(doc.get(), "t")->valuestring, "params");
  EXPECT_EQ(cJSON_GetObjectItem(doc.get(), "homeId")->valueint, 1234);
  EXPECT_EQ(cJSON_GetObjectItem(doc.get(), "ts")->valuedouble, 1700000000.0);
  EXPECT_TRUE(test_log().contains("first-time use the parameter file"));

  const std::string text = read_file_text(param_path());
  // Each copy must match the main file byte for byte, not just parse.
  for (int i = 0; i < KIVO_PARAMS_BACKUP_COUNT; ++i) EXPECT_EQ(read_file_text(backup(i)), text) << i;
  EXPECT_EQ(read_file_text(outside()), text);
}

// Copies 0 to 2 do not parse, while copy 3 and the outside copy both do but hold different
// homeKeys. Getting copy 3's text back shows that the numbered copies are tried in order, before
// the outside copy.
TEST_F(ParamFileTest, StartupCheckRestoresDamagedFileFromFirstValidCopy) {
  const std::string good = "{\"t\":\"params\",\"homeKey\":\"fromcopy3\"}";
  struct Case {
    const char* name;
    const char* content;  // null: file missing
  } cases[] = {{"empty", ""}, {"garbage", "{\"t\":\"par"}, {"missing", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty board root, so a file restored in one case cannot carry into
    // the next.
    wipe_board_root();
    if (c.content) write_file(param_path(), c.content);
    write_file(backup(0), "{");
    write_file(backup(1), "");
    write_file(backup(2), "not json");
    write_file(backup(3), good);
    write_file(outside(), "{\"t\":\"params\",\"homeKey\":\"outside\"}");
    ASSERT_EQ(kivo_params_config_file_comfirm(), 0);
    EXPECT_EQ(read_file_text(param_path()), good);
    // The damaged copies are left as they were: nothing unparsable is copied around.
    EXPECT_EQ(read_file_text(backup(0)), "{");
  }
}

// A save killed between writing its temporary file and renaming it leaves
// "<name>.tmp.XXXXXX" behind; the start-up check removes those of the
// parameter file and of every copy, and nothing else.
TEST_F(ParamFileTest, StartupCheckRemovesTemporariesLeftByKilledSaves) {
  write_file(param_path(), "{\"t\":\"params\"}");
  // The stale names are the parameter file, copy 0, copy 9 and the outside copy, each followed by
  // ".tmp." and exactly six characters. Each kept name breaks one of those rules: only five
  // characters after ".tmp.", no dot before the suffix, or a file that is neither the parameter
  // file nor a copy.
  const std::vector<std::string> stale = {param_path() + ".tmp.Ab3xYz", backup(0) + ".tmp.000000",
                                          backup(9) + ".tmp.q1w2e3", outside() + ".tmp.zzzzzz"};
  const std::vector<std::string> kept = {param_path() + ".tmp.short", param_path() + ".tmpAb3xYz",
                                         kivo_path_join(KIVO_PATH_CONF_DIR, "/other.json.tmp.Ab3xYz")};
  // The temporaries hold a cut document, as a killed save would leave.
  for (const auto& path : stale) write_file(path, "{\"t\":\"par");
  for (const auto& path : kept) write_file(path, "x");
  ASSERT_EQ(kivo_params_config_file_comfirm(), 0);
  for (const auto& path : stale) EXPECT_FALSE(file_exists(path)) << path;
  for (const auto& path : kept) EXPECT_TRUE(file_exists(path)) << path;
  // Removing temporaries leaves the main file's text untouched.
  EXPECT_EQ(read_file_text(param_path()), "{\"t\":\"params\"}");
}

// The file holds keys and passwords: a document that does not parse is
// reported by its size, never quoted.
TEST_F(ParamFileTest, DamagedFilesAreNeverQuotedInTheLog) {
  // The secret sits inside a document cut mid-string, and every copy holds the same cut text.
  // Nothing can be restored, so a quote of the damaged text would be the only way the secret could
  // reach the log.
  const std::string secret = "psw-Secret-7781";
  const std::string cut = "{\"t\":\"params\",\"mqttPsw\":\"" + secret + "\",\"homeKey\":\"k";
  write_file(param_path(), cut);
  for (int i = 0; i < KIVO_PARAMS_BACKUP_COUNT; ++i) write_file(backup(i), cut);
  write_file(outside(), cut);
  ASSERT_EQ(kivo_params_config_file_comfirm(), 0);
  char value[32] = {0};
  // Load and member read both return -1 while the document stays damaged.
  EXPECT_EQ(kivo_info_load("mqttPsw", value, sizeof value, TYPE_STRING), -1);
  kivo_cjson_ptr member;
  EXPECT_EQ(kivo_params_read_member("mqttPsw", &member), -1);
  EXPECT_TRUE(test_log().contains("bytes that are not a JSON object"));
  EXPECT_FALSE(test_log().contains(secret)) << test_log().text();
}

// Copies 0, 1 and 2 are garbage, empty and an open array; copy 3 is the first JSON object. The
// save therefore starts from copy 3's members and adds "city".
TEST_F(ParamFileTest, SaveOnDamagedFileStartsFromFirstValidCopyAndNeverSpreadsTheDamage) {
  write_file(param_path(), "{\"homeKey\": \"cut in the mid");
  write_file(backup(0), "garbage");
  write_file(backup(1), "");
  write_file(backup(2), "[");
  write_file(backup(3), "{\"t\":\"params\",\"homeKey\":\"k3\",\"homeId\":7}");
  ASSERT_EQ(save_text("city", "Lyon"), 0);
  // After the save, the main file, the damaged copies, the untouched copies and the outside copy
  // all carry copy 3's members plus the new one.
  for (const std::string& path : {param_path(), backup(0), backup(2), backup(3), backup(9), outside()}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(parse(path));
    EXPECT_EQ(member_string(path, "homeKey"), "k3");
    EXPECT_EQ(member_string(path, "city"), "Lyon");
    EXPECT_EQ(member_string(path, "t"), "params");
  }
}

// With no usable copy, the save starts from an empty document: "t" comes first, then the saved
// member, then "ts" last.
TEST_F(ParamFileTest, SaveOnDamagedFileWithoutAnyCopyStartsANewDocument) {
  write_file(param_path(), "{{{{");
  ASSERT_EQ(save_text("city", "Oslo"), 0);
  EXPECT_EQ(member_names(param_path()), (std::vector<std::string>{"t", "city", "ts"}));
  // Copy 4 stands as a sample of the copies written after such a save.
  EXPECT_EQ(read_file_text(backup(4)), read_file_text(param_path()));
}

TEST_F(ParamFileTest, EqualValueKeepsMemberInPlaceAndChangedValueMovesItToTheEnd) {
  // Three members are saved at fake time 1000 s, with "z" as the last one.
  kivo_clock_use_fake(1000);
  ASSERT_EQ(save_text("dishost", "dis.example"), 0);
  ASSERT_EQ(save_number("disport", 8080), 0);
  ASSERT_EQ(save_text("z", "last"), 0);
  const std::vector<std::string> before = member_names(param_path());

  // Advancing 5000 ms puts the clock at 1005 s, the "ts" expected below.
  kivo_clock_advance_ms(5000);
  ASSERT_EQ(save_text("dishost", "dis.example"), 0);
  ASSERT_EQ(save_number("disport", 8080), 0);
  // Saving equal values keeps the member order, while "ts" still moves to 1005. The document is
  // rewritten with only its stamp changed.
  EXPECT_EQ(member_names(param_path()), before);
  kivo_cjson_ptr doc = parse(param_path());
  EXPECT_EQ(cJSON_GetObjectItem(doc.get(), "ts")->valuedouble, 1005.0);

  // A changed value is dropped and added again, so "dishost" ends up after "z".
  ASSERT_EQ(save_text("dishost", "other.example"), 0);
  std::vector<std::string> after = member_names(param_path());
  EXPECT_GT(index_of(after, "dishost"), index_of(after, "z"));
  EXPECT_EQ(member_string(param_path(), "dishost"), "other.example");
}

TEST_F(ParamFileTest, MemberOfAnotherTypeIsLeftAlone) {
  // An array member named "list" already exists; saving text under that key returns 0 but leaves
  // the array in place.
  write_file(param_path(), "{\"t\":\"params\",\"list\":[1,2]}");
  ASSERT_EQ(save_text("list", "text"), 0);
  kivo_cjson_ptr doc = parse(param_path());
  EXPECT_TRUE(cJSON_IsArray(cJSON_GetObjectItem(doc.get(), "list")));
  char buf[8] = "keep";
  // Loading that member as text also returns 0 and leaves the caller's "keep" as it was.
  EXPECT_EQ(kivo_info_load("list", buf, sizeof buf, TYPE_STRING), 0);
  EXPECT_STREQ(buf, "keep");
  // A number member is not written into a text field, nor a text into a number.
  write_file(param_path(), "{\"t\":\"params\",\"mac\":4294967295,\"port\":\"1883\"}");
  char text[17];
  // The 17-byte buffer is filled with 'x', so any byte the load wrote would show in the
  // comparison.
  std::memset(text, 'x', sizeof text);
  EXPECT_EQ(kivo_info_load("mac", text, sizeof text, TYPE_STRING), 0);
  EXPECT_EQ(std::string(text, sizeof text), std::string(sizeof text, 'x'));
  // The number field starts at 7; the text member "1883" must leave it unchanged.
  uint16_t port = 7;
  EXPECT_EQ(kivo_info_load("port", &port, sizeof port, TYPE_NUMBER), 0);
  EXPECT_EQ(port, 7);
}

TEST_F(ParamFileTest, LoadNarrowsNumbersToTheFieldAndCutsTexts) {
  // disport is above 65535, homeId is negative and name has ten characters, to check narrowing,
  // sign and cutting in turn.
  write_file(param_path(), "{\"t\":\"params\",\"disport\":70000,\"homeId\":-5,\"name\":\"abcdefghij\"}");
  uint16_t port = 0;
  ASSERT_EQ(kivo_info_load("disport", &port, sizeof port, TYPE_NUMBER), 0);
  // 70000 kept in a 16-bit field is 70000 - 65536 = 4464, its low two bytes.
  EXPECT_EQ(port, 70000 & 0xFFFF);
  int32_t wide = 0;
  // The same member loaded into a 4-byte field keeps its full value.
  ASSERT_EQ(kivo_info_load("disport", &wide, sizeof wide, TYPE_NUMBER), 0);
  EXPECT_EQ(wide, 70000);
  int32_t id = 0;
  ASSERT_EQ(kivo_info_load("homeId", &id, sizeof id, TYPE_NUMBER), 0);
  EXPECT_EQ(id, -5);
  // A 5-byte field takes four characters and the NUL, so "abcdefghij" becomes "abcd".
  char small[5];
  ASSERT_EQ(kivo_info_load("name", small, sizeof small, TYPE_STRING), 0);
  EXPECT_STREQ(small, "abcd");
  char untouched[5] = "same";
  // An absent key returns -1 and does not touch the buffer.
  EXPECT_EQ(kivo_info_load("absent", untouched, sizeof untouched, TYPE_STRING), -1);
  EXPECT_STREQ(untouched, "same");
}

TEST_F(ParamFileTest, LoadFailsOnMissingEmptyAndDamagedFile) {
  // v starts at 9, so the final check shows that no failed load wrote to it.
  int32_t v = 9;
  EXPECT_EQ(kivo_info_load("homeId", &v, sizeof v, TYPE_NUMBER), -1);
  write_file(param_path(), "");
  EXPECT_EQ(kivo_info_load("homeId", &v, sizeof v, TYPE_NUMBER), -1);
  write_file(param_path(), "{\"homeId\":");
  EXPECT_EQ(kivo_info_load("homeId", &v, sizeof v, TYPE_NUMBER), -1);
  EXPECT_EQ(v, 9);
  // A null key on load and a null value on save are both refused with -1.
  EXPECT_EQ(kivo_info_load(nullptr, &v, sizeof v, TYPE_NUMBER), -1);
  EXPECT_EQ(kivo_info_save("k", nullptr, 0, TYPE_STRING), -1);
}

TEST_F(ParamFileTest, DocumentAboveTheLimitIsRefusedAndTheFileKept) {
  // 1500 characters of 'a' fit. Adding 600 characters of 'b' goes past the document limit, so that
  // save returns -1 and neither the main file nor copy 0 changes.
  ASSERT_EQ(save_text("a", std::string(1500, 'a').c_str()), 0);
  const std::string before = read_file_text(param_path());
  EXPECT_EQ(save_text("b", std::string(600, 'b').c_str()), -1);
  EXPECT_EQ(read_file_text(param_path()), before);
  EXPECT_EQ(read_file_text(backup(0)), before);
  // A document just below the limit is written.
  EXPECT_EQ(save_text("b", std::string(2047 - before.size() - 16, 'b').c_str()), 0);
  EXPECT_LT(read_file_text(param_path()).size(), KIVO_PARAMS_MAX_DOC);
}

TEST_F(ParamFileTest, ConcurrentSaversKeepEveryKey) {
  // Only warnings are logged, so the twenty saves do not fill the test log.
  kivo_log_level_set(KIVO_LOG_WARN);
  // Each thread saves ten keys under its own prefix. Return codes are ignored because the final
  // document is what is checked.
  auto saver = [](const char* prefix) {
    for (int i = 0; i < 10; ++i) {
      std::string key = std::string(prefix) + std::to_string(i);
      (void)save_number(key.c_str(), i);
    }
  };
  std::thread a(saver, "a"), b(saver, "b");
  a.join();
  b.join();
  // All twenty keys must be present, so no save may drop a member the other thread had written.
  std::vector<std::string> names = member_names(param_path());
  for (int i = 0; i < 10; ++i) {
    EXPECT_GE(index_of(names, "a" + std::to_string(i)), 0) << i;
    EXPECT_GE(index_of(names, "b" + std::to_string(i)), 0) << i;
  }
}

// A child saves in a loop and is killed at a random moment; the file must
// always parse and keep every member it had before the child started.
TEST_F(ParamFileTest, PowerCutDuringSavesLeavesOldOrNewDocument) {
  // Only errors are logged, since the child process saves in a tight loop.
  kivo_log_level_set(KIVO_LOG_ERROR);
  // These four members exist before any child runs, so every round can check that they survive.
  for (const char* k : {"randomkey", "mqttUser", "mqttPsw", "redisPsw"}) ASSERT_EQ(save_text(k, "value"), 0);
  // The fixed seed keeps the kill delays the same on every run.
  std::mt19937 rng(12345);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int rounds = 0;
  int32_t last_counter = -1;
  // Rounds stop at 200 or after five seconds, whichever comes first.
  for (; rounds < 200 && std::chrono::steady_clock::now() < deadline; ++rounds) {
    // These are the member names before the fork; the kill must not lose any of them.
    const std::vector<std::string> before = member_names(param_path());
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Counter values are rounds * 100000 + i. In round 3, for example, i = 12 gives 300012,
      // above anything round 2 writes while i stays under 100000. This is what makes the
      // non-decreasing check below valid.
      for (int32_t i = 0;; ++i) {
        (void)save_number("counter", rounds * 100000 + i);
        // The extra key cycles through k0 to k19 by round, so new members keep appearing across
        // rounds.
        std::string key = "k" + std::to_string(rounds % 20);
        (void)save_text(key.c_str(), std::to_string(i).c_str());
      }
      _exit(0);
    }
    // The child is killed after a random delay of 0 to 25 ms, at an arbitrary point in some save.
    usleep(std::uniform_int_distribution<int>(0, 25000)(rng));
    // SIGKILL cannot be caught, so the child gets no chance to finish the save it is in.
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);

    kivo_cjson_ptr doc = parse(param_path());
    ASSERT_TRUE(doc) << "round " << rounds << ": " << read_file_text(param_path());
    std::vector<std::string> after = member_names(param_path());
    for (const std::string& name : before) ASSERT_GE(index_of(after, name), 0) << name << " lost in round " << rounds;
    const cJSON* counter = cJSON_GetObjectItem(doc.get(), "counter");
    if (counter) {
      // A counter lower than the last one seen would mean an older document had replaced a newer
      // one.
      ASSERT_GE(counter->valueint, last_counter);
      last_counter = counter->valueint;
    }
    // A missing copy is allowed, but any copy that exists must parse.
    for (int i = 0; i < KIVO_PARAMS_BACKUP_COUNT; ++i) {
      if (file_exists(backup(i))) {
        ASSERT_TRUE(parse(backup(i))) << "copy " << i << " round " << rounds;
      }
    }
  }
  // At least 50 rounds must run, and at least one child save must have completed.
  EXPECT_GE(rounds, 50);
  EXPECT_GE(last_counter, 0) << "no save ever completed";
}

TEST_F(ParamFileTest, BackupRefusesToCopyAnUnparsableFile) {
  // A good save first, so copy 0 holds a valid document.
  ASSERT_EQ(save_text("homeKey", "abc"), 0);
  const std::string good = read_file_text(backup(0));
  write_file(param_path(), "{broken");
  // With the main file broken, backing up returns -1 and copy 0 keeps its good text.
  EXPECT_EQ(kivo_info_backup(), -1);
  EXPECT_EQ(read_file_text(backup(0)), good);
  char out[256];
  // The path of the first valid copy is written into out; here that is copy 0.
  ASSERT_EQ(get_backup_right_file_name(out), 0);
  EXPECT_EQ(std::string(out), backup(0));
}

TEST_F(ParamFileTest, FileHelpers) {
  // Reading a missing file gives an allocated empty string rather than null, and the caller frees
  // it.
  const std::string missing = kivo_path_join(KIVO_PATH_CONF_DIR, "/nothing");
  char* text = read_file(missing.c_str());
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "");
  std::free(text);

  const std::string path = kivo_path_join(KIVO_PATH_CONF_DIR, "/x.txt");
  // A null path or null text is refused with -1.
  EXPECT_EQ(save_file(nullptr, "a"), -1);
  EXPECT_EQ(save_file(path.c_str(), nullptr), -1);
  write_file(path, "");
  ASSERT_EQ(save_file(path.c_str(), "hello"), 0);
  text = read_file(path.c_str());
  EXPECT_STREQ(text, "hello");
  std::free(text);

  // The fake clock at 0 fixes the stamp that each log line gets.
  kivo_clock_use_fake(0);
  const std::string log = kivo_path(KIVO_PATH_SYSTEM_OPER_LOG);
  // The length argument limits the text: 5 characters of "reset by key" keeps only "reset".
  ASSERT_EQ(kivo_record_log(log.c_str(), "reset by key", 5), 0);
  ASSERT_EQ(kivo_record_log(log.c_str(), "two", 3), 0);
  time_t zero = 0;
  char stamp[64];
  // The expected stamp is built with ctime_r for the same instant, so it follows the local time
  // zone just as the log does. ctime's text already ends in a newline, which lands before the
  // closing bracket.
  ASSERT_NE(ctime_r(&zero, stamp), nullptr);
  EXPECT_EQ(read_file_text(log), "[" + std::string(stamp) + "]reset\n" + "[" + std::string(stamp) + "]two\n");
}
