// The health snapshot and its socket. See kivo_health.h.
#include "daemon/kivo_health.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "kivo_build_info.h"
#include "model/registry/kivo_devlist.h"
#include "platform/kivo_paths.h"
#include "runtime/kivo_fd.h"
#include "runtime/kivo_file_tools.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_stats.h"
#include "runtime/kivo_thread.h"

namespace {

// Seconds since the process started: its start time in clock ticks after
// boot (field 22 of /proc/self/stat) against the time since boot.
long uptime_seconds() {
  char stat[1024] = {0};
  FILE* f = fopen("/proc/self/stat", "re");
  if (!f) return -1;
  const size_t n = fread(stat, 1, sizeof stat - 1, f);
  fclose(f);
  stat[n] = '\0';
  const char* p = strrchr(stat, ')');  // the name may hold blanks
  if (!p) return -1;
  unsigned long long start_ticks = 0;
  // After ") " come fields 3..; the start time is field 22.
  if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
             &start_ticks) != 1)
    return -1;
  double since_boot = 0;
  f = fopen("/proc/uptime", "re");
  if (!f) return -1;
  const int got = fscanf(f, "%lf", &since_boot);
  fclose(f);
  if (got != 1) return -1;
  const long hz = sysconf(_SC_CLK_TCK);
  if (hz <= 0) return -1;
  const double up = since_boot - static_cast<double>(start_ticks) / static_cast<double>(hz);
  return up < 0 ? 0 : static_cast<long>(up);
}

int thread_count() {
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  int n = 0;
  while (const dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

// Devices by kind and on-line state, counted in one pass under the registry
// lock into fixed tables (no allocation per device).
struct registry_counts {
  uint32_t devices[DEV_TYPE_ALL_MAX + 1] = {};
  uint32_t online[DEV_TYPE_ALL_MAX + 1] = {};
};

cJSON* registry_json() {
  registry_counts c;
  product_subdev_for_each([&c](kivo_subdev_list* dev) {
    const int t = dev->dev_type >= 0 && dev->dev_type <= DEV_TYPE_ALL_MAX ? dev->dev_type : 0;
    ++c.devices[t];
    if (dev->online) ++c.online[t];
    return true;
  });
  cJSON* reg = cJSON_CreateObject();
  cJSON* kinds = cJSON_CreateObject();
  uint32_t total = 0, online = 0;
  for (int t = 0; t <= DEV_TYPE_ALL_MAX; ++t) {
    if (c.devices[t] == 0) continue;
    total += c.devices[t];
    online += c.online[t];
    char name[48];
    snprintf(name, sizeof name, "%s", product_get_subdev_type_str(t));
    // Kinds without a name of their own share the unknown one: add them up.
    cJSON* kind = cJSON_GetObjectItemCaseSensitive(kinds, name);
    if (!kind) {
      kind = cJSON_AddObjectToObject(kinds, name);
      cJSON_AddNumberToObject(kind, "devices", 0);
      cJSON_AddNumberToObject(kind, "online", 0);
    }
    cJSON* d = cJSON_GetObjectItemCaseSensitive(kind, "devices");
    cJSON* o = cJSON_GetObjectItemCaseSensitive(kind, "online");
    cJSON_SetNumberValue(d, d->valuedouble + c.devices[t]);
    cJSON_SetNumberValue(o, o->valuedouble + c.online[t]);
  }
  cJSON_AddNumberToObject(reg, "devices", total);
  cJSON_AddNumberToObject(reg, "online", online);
  cJSON_AddItemToObject(reg, "kinds", kinds);
  return reg;
}

// Puts `value` at the dotted `name` inside `root`, making the objects on the way.
void put_dotted(cJSON* root, const char* name, uint64_t value) {
  cJSON* at = root;
  const char* part = name;
  for (const char* dot; (dot = strchr(part, '.')) != nullptr; part = dot + 1) {
    char key[64];
    const size_t len = std::min(static_cast<size_t>(dot - part), sizeof key - 1);
    memcpy(key, part, len);
    key[len] = '\0';
    cJSON* next = cJSON_GetObjectItemCaseSensitive(at, key);
    if (!cJSON_IsObject(next)) {
      if (next) cJSON_DeleteItemFromObjectCaseSensitive(at, key);
      next = cJSON_AddObjectToObject(at, key);
    }
    at = next;
  }
  cJSON_DeleteItemFromObjectCaseSensitive(at, part);
  cJSON_AddNumberToObject(at, part, static_cast<double>(value));
}

std::atomic<bool> g_running{false};
std::atomic<int> g_listen_fd{-1};
// The server thread is alive; a stop waits on g_alive_cv until it ends. The
// condition lives for the process: the detached thread may still be
// signalling it while the process exits.
std::mutex g_alive_lock;
std::condition_variable& g_alive_cv = *new std::condition_variable;
bool g_thread_alive = false;  // guarded by g_alive_lock
int g_wake[2] = {-1, -1};  // a stop writes here (made once, never closed)

// Answers one connection: root or the daemon's user gets the snapshot.
void answer(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || (cred.uid != 0 && cred.uid != geteuid())) {
    KIVO_LOGW("health socket: a peer of uid %u refused\n", static_cast<unsigned>(cred.uid));
    return;
  }
  timeval tv{2, 0};
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string text = kivo_health_snapshot();
  text += '\n';
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = send(fd, p, left, MSG_NOSIGNAL);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void* health_server_task(void*) noexcept {
  while (g_running.load()) {
    const int lfd = g_listen_fd.load();
    // Sleeps until a peer comes (or a stop).
    pollfd p[2] = {{lfd, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
    if (poll(p, 2, -1) <= 0 || p[1].revents != 0) continue;
    kivo_fd_t conn(accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() >= 0) answer(conn.get());
  }
  std::lock_guard<std::mutex> g(g_alive_lock);
  g_thread_alive = false;
  g_alive_cv.notify_all();
  return nullptr;
}

}  // namespace

std::string kivo_health_snapshot() {
  cJSON* root = cJSON_CreateObject();
  cJSON_AddStringToObject(root, "version", KIVO_BUILD_VERSION);
  cJSON_AddStringToObject(root, "commit", KIVO_BUILD_COMMIT);
  cJSON_AddNumberToObject(root, "uptime_s", static_cast<double>(uptime_seconds()));
  cJSON_AddNumberToObject(root, "threads", thread_count());
  cJSON_AddItemToObject(root, "registry", registry_json());
  // The counters, in name order so the snapshot reads the same every time.
  std::vector<const kivo_stat*> stats;
  kivo_stat::for_each(
      [](const kivo_stat& s, void* ctx) { static_cast<std::vector<const kivo_stat*>*>(ctx)->push_back(&s); }, &stats);
  std::sort(stats.begin(), stats.end(),
            [](const kivo_stat* a, const kivo_stat* b) { return strcmp(a->name(), b->name()) < 0; });
  for (const kivo_stat* s : stats) put_dotted(root, s->name(), s->value());
  cJSON* warnings = cJSON_AddArrayToObject(root, "warnings");
  for (const std::string& line : kivo_log_recent_warnings())
    cJSON_AddItemToArray(warnings, cJSON_CreateString(line.c_str()));
  char* text = cJSON_PrintUnformatted(root);
  cJSON_Delete(root);
  std::string out = text ? text : "{}";
  cJSON_free(text);
  return out;
}

int kivo_health_server_start() {
  if (g_running.load()) return 0;
  const char* dir = kivo_path(KIVO_PATH_RUN_DIR);
  const char* path = kivo_path(KIVO_PATH_HEALTH_SOCK);
  // The folder is root's alone; one made by someone else is not trusted.
  std::string parent(dir);
  parent.erase(parent.find_last_of('/'));
  if (!parent.empty()) (void)create_directories(parent.c_str());
  if (mkdir(dir, 0700) != 0 && errno != EEXIST) {
    KIVO_LOGW("health socket: %s cannot be made: %s\n", dir, strerror(errno));
    return -1;
  }
  struct stat st{};
  if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    KIVO_LOGW("health socket: %s is not a folder of ours\n", dir);
    return -1;
  }
  (void)chmod(dir, 0700);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof addr.sun_path) {
    KIVO_LOGW("health socket: path too long: %s\n", path);
    return -1;
  }
  memcpy(addr.sun_path, path, strlen(path) + 1);
  kivo_fd_t fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return -1;
  (void)unlink(path);  // left by an earlier run
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || chmod(path, 0600) != 0 ||
      listen(fd.get(), 4) != 0) {
    KIVO_LOGW("health socket: %s cannot be served: %s\n", path, strerror(errno));
    (void)unlink(path);
    return -1;
  }
  if (g_wake[0] < 0 && pipe2(g_wake, O_NONBLOCK | O_CLOEXEC) != 0) {
    (void)unlink(path);
    return -1;
  }
  char drain[16];
  while (read(g_wake[0], drain, sizeof drain) > 0) {
  }
  g_listen_fd.store(fd.release());
  g_running.store(true);
  {
    std::lock_guard<std::mutex> g(g_alive_lock);
    g_thread_alive = true;
  }
  pthread_t tid;
  const int rc = kivo_pthread_create_detach(&tid, nullptr, health_server_task, nullptr, "health_server");
  if (rc != 0) {
    g_running.store(false);
    {
      std::lock_guard<std::mutex> g(g_alive_lock);
      g_thread_alive = false;
    }
    close(g_listen_fd.exchange(-1));
    (void)unlink(path);
    return -1;
  }
  KIVO_LOGI("health snapshot served on %s\n", path);
  return 0;
}

void kivo_health_server_stop_for_test() {
  if (!g_running.exchange(false)) return;
  const char b = 1;
  (void)!write(g_wake[1], &b, 1);
  {
    std::unique_lock<std::mutex> lk(g_alive_lock);
    g_alive_cv.wait(lk, [] { return !g_thread_alive; });
  }
  const int fd = g_listen_fd.exchange(-1);
  if (fd >= 0) close(fd);
  (void)unlink(kivo_path(KIVO_PATH_HEALTH_SOCK));
}
