// The health snapshot: counters nested by name, the registry by kind and
// on-line state, the recent warnings, and the root-only socket that serves it.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "daemon/kivo_health.h"
#include "platform/kivo_paths.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_stats.h"
#include "support/test_devices.h"

namespace {

// These stats are globals registered by dotted name; the snapshot nests each name segment as an
// object level. Their values persist across tests in the process.
kivo_stat g_test_count("test_health.group.count");
kivo_stat g_test_high("test_health.group.high_water");
uint64_t read_seven() { return 7; }
// This stat takes a reader function, called when the snapshot is built, so it shows 7 without any
// add.
kivo_stat g_test_read("test_health.read", read_seven);

// Owns the parsed document. cJSON_Parse yields null on bad text, and cJSON_Delete accepts null.
struct json_doc {
  cJSON* doc;
  explicit json_doc(const std::string& text) : doc(cJSON_Parse(text.c_str())) {}
  ~json_doc() { cJSON_Delete(doc); }
  double num(std::initializer_list<const char*> path) const {
    const cJSON* at = doc;
    // A missing key makes the lookup null, and each later lookup on null stays null. num then
    // returns -1, which no expected value here equals.
    for (const char* key : path) at = cJSON_GetObjectItemCaseSensitive(at, key);
    return cJSON_IsNumber(at) ? at->valuedouble : -1;
  }
  const cJSON* item(const char* key) const { return cJSON_GetObjectItemCaseSensitive(doc, key); }
};

TEST(Health, CountersNestByNameAndKeepTheirHighWater) {
  g_test_count.add(3);
  // add with no argument adds one, so 3 then 1 makes 4.
  g_test_count.add();
  g_test_high.raise_to(9);
  g_test_high.raise_to(4);  // lower: the mark stays
  json_doc snap(kivo_health_snapshot());
  ASSERT_TRUE(cJSON_IsObject(snap.doc));
  EXPECT_EQ(snap.num({"test_health", "group", "count"}), 4);
  EXPECT_EQ(snap.num({"test_health", "group", "high_water"}), 9);
  EXPECT_EQ(snap.num({"test_health", "read"}), 7);
  // The daemon's own counters are there from the start, at zero.
  EXPECT_EQ(snap.num({"queues", "bus_rx", "drops"}), 0);
  EXPECT_EQ(snap.num({"mqtt", "cloud", "connects"}), 0);
  EXPECT_EQ(snap.num({"udp", "junk_dropped"}), 0);
  EXPECT_EQ(snap.num({"tcp", "refused"}), 0);
  EXPECT_EQ(snap.num({"radio", "rings", "general", "drops"}), 0);
  EXPECT_GE(snap.num({"threads"}), 1);
  EXPECT_GE(snap.num({"uptime_s"}), 0);
  EXPECT_TRUE(cJSON_IsString(snap.item("version")));
}

TEST(Health, RegistryByKindAndOnlineState) {
  product_host_list_reset();
  for (const char* mac : {"a1b2c3d4e5f00001", "a1b2c3d4e5f00002", "a1b2c3d4e5f00003"}) {
    kivo_subdev_list_t rec = test_subdev_record(mac, DEV_TYPE_UDP);
    // mac[15] is the last character: the records ending in 1 and 2 are online and the one ending
    // in 3 is not, giving 2 of 3 UDP devices online.
    rec.online = mac[15] != '3';
    ASSERT_NE(test_subdev_add(rec), nullptr);
  }
  // This record goes in through the other overload; the expectations below show it as offline.
  ASSERT_NE(test_subdev_add("a1b2c3d4e5f00004", DEV_TYPE_FASTCON), nullptr);
  json_doc snap(kivo_health_snapshot());
  EXPECT_EQ(snap.num({"registry", "devices"}), 4);
  EXPECT_EQ(snap.num({"registry", "online"}), 2);
  EXPECT_EQ(snap.num({"registry", "kinds", "UDP", "devices"}), 3);
  EXPECT_EQ(snap.num({"registry", "kinds", "UDP", "online"}), 2);
  EXPECT_EQ(snap.num({"registry", "kinds", "FASTCON", "devices"}), 1);
  EXPECT_EQ(snap.num({"registry", "kinds", "FASTCON", "online"}), 0);
  // Resets the registry again so these four devices do not reach later tests.
  product_host_list_reset();
}

TEST(Health, KeepsTheLastSixteenWarningsOnly) {
  // A sink that drops every line keeps the flood of output quiet; the recent-warning ring is still
  // filled.
  kivo_log_set_sink([](std::string_view) {});
  kivo_log_recent_warnings_clear();
  // 20 warnings plus one error make 21 entries. Only the last 16 stay: warnings 5 to 19, which is
  // 15 lines, then the error.
  for (int i = 0; i < 20; ++i) {
    KIVO_LOGW("warning number %d\n", i);
    KIVO_LOGI("information %d\n", i);
  }
  KIVO_LOGE("an error of %zu bytes: %s\n", size_t{300}, std::string(300, 'x').c_str());
  // An empty sink restores the default output.
  kivo_log_set_sink({});
  const auto lines = kivo_log_recent_warnings();
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_NE(lines.front().find("warning number 5"), std::string::npos) << lines.front();
  EXPECT_NE(lines[14].find("warning number 19"), std::string::npos);
  EXPECT_NE(lines.back().find("an error of 300 bytes"), std::string::npos);
  EXPECT_EQ(lines.back().size(), 200u);  // cut to its slot
  // Info lines never enter the warning ring.
  for (const std::string& l : lines) EXPECT_EQ(l.find("information"), std::string::npos) << l;
  json_doc snap(kivo_health_snapshot());
  const cJSON* w = snap.item("warnings");
  ASSERT_TRUE(cJSON_IsArray(w));
  EXPECT_EQ(cJSON_GetArraySize(w), 16);
}

// Reads what the health socket answers one connection.
std::string ask(const char* path) {
  // Reads until end of stream, so the answer is complete only once the server closes the
  // connection. A failed connect returns an empty string, which then fails to parse.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf keeps the path within sun_path, truncating a longer one.
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
  std::string text;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

TEST(Health, ServedOnARootOnlySocketUnderTheRunFolder) {
  // A socket left by an earlier run is replaced.
  const std::string run = kivo_board_root() + "/run";
  (void)mkdir(run.c_str(), 0755);
  // The run folder must not exist yet; the expected 0700 below therefore comes from the server
  // start, not from this 0755 mkdir.
  ASSERT_EQ(mkdir(kivo_path(KIVO_PATH_RUN_DIR), 0755), 0);
  // A plain file at the socket path stands for a stale socket, which the start must replace with a
  // real one.
  FILE* stale = fopen(kivo_path(KIVO_PATH_HEALTH_SOCK), "w");
  ASSERT_NE(stale, nullptr);
  fclose(stale);
  ASSERT_EQ(kivo_health_server_start(), 0);
  struct stat dir{}, sock{};
  ASSERT_EQ(stat(kivo_path(KIVO_PATH_RUN_DIR), &dir), 0);
  ASSERT_EQ(stat(kivo_path(KIVO_PATH_HEALTH_SOCK), &sock), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  EXPECT_TRUE(S_ISSOCK(sock.st_mode));
  EXPECT_EQ(sock.st_mode & 0777, 0600u);
  for (int i = 0; i < 2; ++i) {  // one snapshot per connection, again and again
    json_doc snap(ask(kivo_path(KIVO_PATH_HEALTH_SOCK)));
    ASSERT_TRUE(cJSON_IsObject(snap.doc));
    EXPECT_TRUE(cJSON_IsObject(snap.item("queues")));
  }
  kivo_health_server_stop_for_test();
  // Stopping removes the socket file.
  EXPECT_NE(access(kivo_path(KIVO_PATH_HEALTH_SOCK), F_OK), 0);
}

}  // namespace
