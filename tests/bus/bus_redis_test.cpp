// The scene and room store against a real redis-server of the test: scans
// over several cursor pages, the room reload, expected statuses of fastcon
// lights on the fake clock, refused and missing servers, replies of another
// shape, and the check and repair of the append-only file.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bus/handlers/kivo_uds_handle.h"
#include "bus/store/kivo_redis.h"
#include "bus_fixture.h"
#include "model/identity/kivo_info.h"
#include "model/registry/kivo_devlist.h"
#include "platform/kivo_paths.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_event_loop.h"
#include "runtime/kivo_queue.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_timer.h"
#include "support/bus_capture.h"
#include "support/recording_runner.h"
#include "support/test_devices.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;

// The scan script: one SCAN page of three keys, the JSON arrays they hold
// joined into one array.
constexpr const char* kScript = R"(local r = redis.call('SCAN', ARGV[2], 'MATCH', ARGV[3], 'COUNT', 3)
local out = {}
for _, k in ipairs(r[2]) do
  local v = redis.call('GET', k)
  local ok, t = pcall(cjson.decode, v or '')
  if ok and type(t) == 'table' then for _, e in ipairs(t) do table.insert(out, e) end end
end
if #out == 0 then return {r[1], '[]'} end
return {r[1], cjson.encode(out)}
)";

// A redis-server of this test on a free loopback port, with a password.
class TestRedis {
 public:
  // mkdtemp rewrites the X's in place, hence the writable array; if it fails, dir_ stays empty.
  explicit TestRedis(std::string password) : psw_(std::move(password)) {
    char tmpl[] = "/tmp/rds.XXXXXX";
    if (mkdtemp(tmpl)) dir_ = tmpl;
  }
  // SIGKILL, then waitpid reaps the child; remove_all with an error_code does not throw.
  ~TestRedis() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Up to five ports are tried; the loop stops as soon as a server answers.
  bool start() {
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
      // Shared by every TestRedis in the process, so a second server (as in
      // RefusedMissingOrOddServersEndTheLookup) starts on another port.
      static int next = 0;  // each server of the process on its own port
      // Below the kernel's ephemeral range, where outgoing connections live.
      port_ = 20000 + (getpid() * 7 + (next++) * 131 + attempt * 17) % 12000;
      // --save "" and --appendonly no turn off persistence; dir_ holds only the log.
      std::vector<std::string> args = {"redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1",
                                       "--requirepass", psw_, "--save", "", "--appendonly", "no", "--dir", dir_,
                                       "--logfile", dir_ + "/redis.log"};
      std::vector<char*> argv;
      // argv points into the strings of args, which must live until posix_spawnp returns.
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      if (posix_spawnp(&pid_, "redis-server", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
      // A spawned server counts only once redis-cli PING prints "PONG\n" within 5 s; otherwise it
      // is killed, reaped and the next port tried.
      if (pid_ > 0 && !wait_until([&] { return cli({"PING"}) == "PONG\n"; }, 5s)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
      }
    }
    return pid_ > 0;
  }
  int port() const { return port_; }
  // Runs redis-cli against this server; its output.
  std::string cli(std::vector<std::string> args) const {
    // --no-auth-warning keeps the -a warning out of the output, so replies compare exactly, e.g.
    // "OK\n".
    std::vector<std::string> full = {"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(port_), "-a", psw_,
                                     "--no-auth-warning"};
    full.insert(full.end(), args.begin(), args.end());
    std::string out;
    (void)kivo_runner_real()->run_argv(full, 5000).output.swap(out);
    return out;
  }

 private:
  std::string psw_, dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// g_lock guards g_room_texts, which the event-loop handler appends to and the tests read.
std::mutex g_lock;
std::vector<std::string> g_room_texts;
// Handler given to kivo_event_loop_init: ctx is freed for every event, so each posted ctx must
// come from malloc, and only room-info texts are recorded.
int record_event(kivo_event_loop_t e, void* ctx) {
  if (e == KIVO_BUS_EVENT_HTTP_ROOM_INFO) {
    std::lock_guard<std::mutex> g(g_lock);
    g_room_texts.emplace_back(static_cast<char*>(ctx));
  }
  free(ctx);
  return 0;
}

// kLight is the fastcon light; kUdp is a UDP device that expected statuses must ignore.
const std::string kLight = "0000ffff00000001";
const std::string kUdp = "a1b2c3d4e5f6";

class BusRedis : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_identity_setup();
    psw_ = product_get_redispsw();
    // A fallback so the server always has a password; tests that need the identity's own password
    // skip.
    if (psw_.empty()) psw_ = "RedisTest000001";  // a server with a password all the same
    redis_ = std::make_unique<TestRedis>(psw_);
    ASSERT_TRUE(redis_->start());
    kivo_redis_set_server_for_test("127.0.0.1", redis_->port());
    // The scan script is read from this path, which RefusedMissingOrOddServersEndTheLookup
    // overwrites and removes.
    write_file(kivo_path(KIVO_PATH_HOST_LUA), kScript);
    product_host_list_reset();
    kivo_queue_reset_all();
    ASSERT_EQ(kivo_event_loop_init(record_event), 0);
    std::lock_guard<std::mutex> g(g_lock);
    g_room_texts.clear();
  }
  void TearDown() override {
    // On failure, the last 40 log lines (or fewer) are printed.
    if (HasFailure()) {
      const auto lines = test_log().lines();
      for (size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i) printf("%s", lines[i].c_str());
    }
    // Worker threads stop first, then the clock, registry, store target and captured publications
    // are reset, so the next test starts clean.
    false_status_stop_for_test();
    kivo_event_loop_shutdown();
    kivo_timer_shutdown();
    kivo_queue_reset_all();
    kivo_clock_use_real();
    product_host_list_reset();
    kivo_redis_set_server_for_test(nullptr, 0);
    (void)take_bus_publications();
  }
  std::string psw_;
  std::unique_ptr<TestRedis> redis_;
};

TEST_F(BusRedis, RoomReloadReadsEveryPageAndKeepsTwoHundred) {
  // Skipped without an identity password, since the server then runs with the fixture's fallback.
  if (product_get_redispsw().empty()) GTEST_SKIP() << "the identity has no Redis password";
  // 26 keys of 10 rooms each (and a malformed one), read three keys a page.
  for (int k = 0; k < 26; ++k) {
    std::string v = "[";
    for (int i = 0; i < 10; ++i) {
      // n runs 1..260 across the keys; e.g. k 2, i 0 gives "room 21", fake_id 21, room_id 1021.
      const int n = k * 10 + i + 1;
      v += (i ? "," : "") + (R"({"room_name":"room )" + std::to_string(n) + R"(","fake_id":)" + std::to_string(n) +
                             R"(,"room_id":)" + std::to_string(1000 + n) + "}");
    }
    // fake_id is a string here, so each key adds one rejected entry, logged as checked below.
    v += R"(,{"room_name":"broken","fake_id":"x","room_id":1}])";
    ASSERT_EQ(redis_->cli({"SET", "room" + std::to_string(k), v}), "OK\n");
  }
  // Holds an empty array, so it adds no rooms whether the scan matches it or not.
  ASSERT_EQ(redis_->cli({"SET", "other", "[]"}), "OK\n");
  ASSERT_EQ(get_roomlist_from_reids(), 0);
  int rows = 0;
  {
    auto lock = product_registry_lock();
    // Counts filled slots by non-empty name: 260 valid rooms come in, and the list stops at
    // KIVO_ROOM_MAX.
    for (const auto& r : product_get_host_list()->roomlist) rows += r.name[0] ? 1 : 0;
  }
  EXPECT_EQ(rows, KIVO_ROOM_MAX);
  EXPECT_TRUE(test_log().contains("json_name or json_id or json_sid is null"));
  // The room text reaches record_event on the event-loop thread, hence the wait.
  ASSERT_TRUE(wait_until([] {
    std::lock_guard<std::mutex> g(g_lock);
    return !g_room_texts.empty();
  }));
  kivo_cjson_ptr posted(cJSON_Parse(g_room_texts[0].c_str()));
  EXPECT_EQ(cJSON_GetArraySize(posted.get()), KIVO_ROOM_MAX);
}

TEST_F(BusRedis, SceneTouchPublishesTheLastExpectedStatusOfEachFastconLight) {
  if (product_get_redispsw().empty()) GTEST_SKIP() << "the identity has no Redis password";
  kivo_subdev_list_t light = test_subdev_record(kLight, DEV_TYPE_FASTCON);
  test_set_text(light.mid, "80001");
  ASSERT_NE(test_subdev_add(light), nullptr);
  ASSERT_NE(test_subdev_add(kUdp, DEV_TYPE_UDP), nullptr);
  // One scene with FakeId id: the light gets Pow pow, the UDP device Pow 1; the second entry has
  // malformed sub_scenes.
  auto scene = [](int id, int pow) {
    return R"([{"sub_scenes":[{"FakeId":)" + std::to_string(id) + R"(,"SceneItems":[{"CmdPlaintext":{"sub":")" + kLight +
           R"(","opt":["Pow"],"p":[)" + std::to_string(pow) + R"(]}},{"CmdPlaintext":{"sub":")" + kUdp +
           R"(","opt":["Pow"],"p":[1]}}]}]},{"sub_scenes":"bad"}])";
  };
  // Padding keys, so the lookup has several three-key pages to scan.
  for (int k = 0; k < 7; ++k) ASSERT_EQ(redis_->cli({"SET", "scene" + std::to_string(k), "[]"}), "OK\n");
  ASSERT_EQ(redis_->cli({"SET", "sceneA", scene(7, 1)}), "OK\n");
  ASSERT_EQ(redis_->cli({"SET", "sceneB", scene(8, 0)}), "OK\n");
  // From here on the clock moves only through kivo_clock_advance_ms.
  kivo_clock_use_fake(1700000000);
  ASSERT_EQ(false_status_push_thread(), 0);
  (void)take_bus_publications();
  kivo_cjson_ptr two(cJSON_Parse(R"({"subSceneID":2})"));
  EXPECT_EQ(scene_touch_status_push_handle(two.get()), 0);  // a default scene
  EXPECT_EQ(fastcon_false_status_count(), 0);
  kivo_cjson_ptr seven(cJSON_Parse(R"({"subSceneID":7})")), eight(cJSON_Parse(R"({"linksceneid":8})"));
  // Touches happen at t and t+2000 ms.
  ASSERT_EQ(scene_touch_status_push_handle(seven.get()), 0);
  EXPECT_EQ(fastcon_false_status_count(), 1);  // the UDP device is not a fastcon light
  kivo_clock_advance_ms(2000);
  ASSERT_EQ(scene_touch_status_push_handle(eight.get()), 0);
  // Scene 8 replaces scene 7's entry, so the published Pow is 0.
  EXPECT_EQ(fastcon_false_status_count(), 1);  // replaced
  kivo_clock_advance_ms(2000);                 // 3 s after the first touch, 2 s after the second
  // 2900 ms after the second touch the entry is still held.
  kivo_clock_advance_ms(900);
  EXPECT_EQ(fastcon_false_status_count(), 1);
  // Reaching 3000 ms after the second touch releases it; the publication arrives from another
  // thread, so they are gathered until one appears.
  kivo_clock_advance_ms(100);
  std::vector<bus_publication_t> pubs;
  ASSERT_TRUE(wait_until([&] {
    for (auto& p : take_bus_publications()) pubs.push_back(p);
    return !pubs.empty();
  }));
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_EQ(pubs[0].topic, "/fakeStatus/" + product_get_mac_str() + "/" + kLight);
  EXPECT_EQ(pubs[0].body, R"({"cols":["Pow"],"dat":[0],"mac":")" + kLight +
                              R"(","mid":"80001","r":200,"t":"dat","fakeStatus":1})");
  // The entry is dropped once published.
  EXPECT_EQ(fastcon_false_status_count(), 0);
  kivo_cjson_ptr missing(cJSON_Parse(R"({"subSceneID":99})"));
  // An unknown scene id still returns 0, and it is only logged.
  EXPECT_EQ(scene_touch_status_push_handle(missing.get()), 0);
  EXPECT_TRUE(test_log().contains("99 sceneId  not found"));
}

TEST_F(BusRedis, RefusedMissingOrOddServersEndTheLookup) {
  TestRedis other("AnotherPassword1");
  ASSERT_TRUE(other.start());
  // A server with another password yields no connection.
  EXPECT_EQ(connect_local_redis_service("127.0.0.1", other.port()), nullptr);  // wrong password
  kivo_redis_set_server_for_test("127.0.0.1", 1);                             // nothing listens
  test_log().clear();
  // Connection failure makes the lookup return -1 and log "Connection error".
  EXPECT_EQ(get_roomlist_from_reids(), -1);
  EXPECT_TRUE(test_log().contains("Connection error"));
  if (product_get_redispsw().empty()) return;
  // A script answering another shape is an error, not a crash.
  kivo_redis_set_server_for_test("127.0.0.1", redis_->port());
  // A script reply that is not a pair is an error; so is a pair whose cursor is 'x', and so is a
  // missing script file.
  write_file(kivo_path(KIVO_PATH_HOST_LUA), "return 5");
  EXPECT_EQ(get_roomlist_from_reids(), -1);
  write_file(kivo_path(KIVO_PATH_HOST_LUA), "return {'x', '[]'}");
  EXPECT_EQ(get_roomlist_from_reids(), -1);
  std::filesystem::remove(kivo_path(KIVO_PATH_HOST_LUA));
  EXPECT_EQ(get_roomlist_from_reids(), -1);
  EXPECT_TRUE(test_log().contains("script is null"));
}

TEST(BusAof, CheckRepairsADamagedFileWithoutAShell) {
  const std::string manifest = kivo_path(KIVO_PATH_REDIS_AOF_MANIFEST);
  // With the manifest's directory removed, the first call finds nothing to check.
  std::filesystem::remove_all(std::filesystem::path(manifest).parent_path());
  test_runner().clear();
  EXPECT_EQ(redis_checking(), 0);  // no manifest: nothing to check
  EXPECT_TRUE(test_runner().commands().empty());
  // A real damaged file, checked and repaired by the real tool.
  const std::string dir = std::filesystem::path(manifest).parent_path();
  // The last bulk string announces 5 bytes but only 3 follow, so the file is truncated
  // mid-command.
  write_file(dir + "/host.aof.1.incr.aof",
             std::string("*2\r\n$6\r\nSELECT\r\n$1\r\n0\r\n*3\r\n$3\r\nset\r\n$1\r\nb\r\n$5\r\nbro"));
  write_file(manifest, "file host.aof.1.incr.aof seq 1 type i\n");
  // Commands matching this pattern run the real redis-check-aof instead of a scripted answer.
  test_runner().pass_through("^redis-check-aof ");
  EXPECT_EQ(redis_checking(), 0);
  EXPECT_TRUE(test_log().contains("redis  aof  file is error!!!"));
  EXPECT_TRUE(test_log().contains("fix successful"));
  // The check runs first, and the --fix run follows, both on the manifest path and as plain argv.
  EXPECT_EQ(test_runner().commands(),
            (std::vector<std::string>{"redis-check-aof " + manifest, "redis-check-aof --fix " + manifest}));
  test_runner().clear();
  // Once repaired, only the check runs.
  EXPECT_EQ(redis_checking(), 0);  // repaired: valid now
  EXPECT_EQ(test_runner().commands().size(), 1u);
  // A repair that does not succeed is reported.
  test_runner().clear();
  // Scripted answers make the check report the file invalid and the --fix run exit 1;
  // redis_checking then returns -1 and logs "fix failure".
  test_runner().answer("--fix", 1, "Aborting...");
  test_runner().answer("^redis-check-aof ", 1, "AOF host.aof.1.incr.aof is not valid");
  EXPECT_EQ(redis_checking(), -1);
  EXPECT_TRUE(test_log().contains("fix failure"));
  // Cleared so later tests start with an empty runner.
  test_runner().clear();
}

}  // namespace
