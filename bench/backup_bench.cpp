// Time and peak resident growth of backing up and restoring a full home's
// data directory (999 registry entries, the parameter file with its ten
// copies, radio databases, plug-in libraries, the broker's database), without
// the network: the package is built as for an upload, then installed as a
// downloaded one (unpack, checksum, decryption, unpack, checks, swap).
// Usage: bench_backup   (prints one line per step)
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "home_identity.h"
#include "platform/kivo_paths.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_shell.h"
#include "update/kivo_backup.h"

namespace fs = std::filesystem;

namespace {

// Runs nothing: the bench touches only its own board root.
class NullRunner final : public kivo_command_runner_t {
 public:
  kivo_cmd_result_t run_shell(const std::string&, int) override { return {0, false, ""}; }
  kivo_cmd_result_t run_argv(const std::vector<std::string>&, int) override { return {0, false, ""}; }
};

long max_rss_kb() {
  struct rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void put(const std::string& rel, const std::string& content) {
  const fs::path p = fs::path(kivo_path(KIVO_PATH_DATA_DIR)) / rel;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

void make_full_home() {
  std::string params = R"({"t":"params","homeKey":"HomeKey123456789","activation":1,"active":1})";
  put("data/kivo_params.json", params);
  for (int i = 0; i < 10; ++i) put("data/params_file_bk_" + std::to_string(i), params);
  std::string devs = "{\"t\":\"devList\",\"list\":[";
  for (int i = 0; i < 999; ++i) {
    char mac[13];
    snprintf(mac, sizeof mac, "f0f0f0%06x", i);
    devs += std::string(i ? "," : "") + "{\"mac\":\"" + mac + "\",\"mid\":\"70001\",\"name\":\"device " +
            std::to_string(i) + "\",\"room\":" + std::to_string(i % 40) +
            ",\"key\":\"Ac0nitKey0000001\",\"ip\":\"192.0.2.10\",\"status\":\"" + std::string(256, 'A') + "\"}";
  }
  put("data/kivo_devlist.json", devs + "]}");
  put("data/fastcon_info.db", random_bytes(2 << 20, 1));
  put("data/fastcon_scene_info.db", random_bytes(512 << 10, 2));
  put("data/fastcon_limit_set_info.db", random_bytes(64 << 10, 3));
  put("data/fastcon_delete_info.db", random_bytes(64 << 10, 4));
  put("data/mosquitto.db", random_bytes(1 << 20, 5));
  for (int i = 0; i < 10; ++i) put("data/lib/lib7000" + std::to_string(i) + ".so", random_bytes(200 << 10, 10 + i));
  put("init/start.sh", "#!/bin/sh\n");
  put("configs/redis.conf", std::string(2000, '#'));
  put("host.lua", "-- host\n");
}

long rss_now_kb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Runs `step` in a child process, so that its peak is its own: prints the
// time and the peak resident size above the child's size at its start.
template <typename F>
bool in_child(const char* what, F step) {
  fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const long start = rss_now_kb();
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = step();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (what) printf("%s: %s, %.0f ms, peak RSS growth %ld KiB\n", what, rc == 0 ? "ok" : "FAILED", ms, max_rss_kb() - start);
    fflush(stdout);
    _exit(rc == 0 ? 0 : 1);
  }
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main() {
  char root[] = "/tmp/bench-backup.XXXXXX";
  if (!mkdtemp(root)) return 1;
  kivo_board_root_set(root);
  (void)kivo_runner_install(std::make_shared<NullRunner>());
  kivo_log_level_set(KIVO_LOG_ERROR);
  (void)home_identity_setup(false);
  // The home is made in a child of its own: its buffers stay out of the peaks.
  bool ok = in_child(nullptr, [] {
    make_full_home();
    return 0;
  });
  size_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(kivo_path(KIVO_PATH_DATA_DIR)))
    if (e.is_regular_file()) bytes += e.file_size();
  printf("data directory: %.1f MiB\n", bytes / 1048576.0);
  ok = ok && in_child("backup package built", [] { return host_file_compress("1000_backup.tar"); });
  const std::string pkg = std::string(kivo_path(KIVO_PATH_BACKUP_DIR)) + "/1000_backup.tar";
  fs::create_directories(kivo_path(KIVO_PATH_RESTORE_DIR));
  if (ok) fs::rename(pkg, std::string(kivo_path(KIVO_PATH_RESTORE_DIR)) + "/1000_backup.tar");
  ok = ok && in_child("package restored", [] { return host_restore_oper("1000_backup.tar", 0); });
  fs::remove_all(root);
  return ok ? 0 : 1;
}
