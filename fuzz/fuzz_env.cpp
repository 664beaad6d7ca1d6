// Shared fuzz set-up: temporary board root and a command runner that runs
// nothing (every command "succeeds" with no output).
#include "fuzz_env.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/kivo_paths.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_shell.h"

namespace {

// Runs nothing: every command gives status 0 and no output, except the
// canned outputs a target registered (the identity set-up reads the board's
// MAC and address through ifconfig).
class NullRunner final : public kivo_command_runner_t {
 public:
  kivo_cmd_result_t run_shell(const std::string& command, int) override { return answer(command); }
  kivo_cmd_result_t run_argv(const std::vector<std::string>& argv, int) override {
    return answer(argv.empty() ? std::string() : argv[0]);
  }
  void add(const std::string& prefix, const std::string& output) {
    std::lock_guard<std::mutex> g(lock_);
    canned_.emplace_back(prefix, output);
  }

 private:
  kivo_cmd_result_t answer(const std::string& command) {
    kivo_cmd_result_t r;
    r.status = 0;
    std::lock_guard<std::mutex> g(lock_);
    for (const auto& [prefix, output] : canned_)
      if (command.compare(0, prefix.size(), prefix) == 0) r.output = output;
    return r;
  }
  std::mutex lock_;
  std::vector<std::pair<std::string, std::string>> canned_;
};

std::shared_ptr<NullRunner> g_runner;

std::string g_root;

void remove_root() {
  std::error_code ec;
  if (!g_root.empty()) std::filesystem::remove_all(g_root, ec);
}

}  // namespace

void kivo_fuzz_env_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    char tmpl[] = "/tmp/kivo-fuzz-root-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    g_root = tmpl;
    setenv("KIVO_BOARD_ROOT", g_root.c_str(), 1);
    kivo_board_root_set(g_root);
    g_runner = std::make_shared<NullRunner>();
    kivo_runner_install(g_runner);
    kivo_log_level_set(KIVO_LOG_NONE);
    std::atexit(remove_root);
  });
}

void kivo_fuzz_runner_answer(const std::string& prefix, const std::string& output) {
  kivo_fuzz_env_init();
  g_runner->add(prefix, output);
}

std::string kivo_fuzz_text(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}
