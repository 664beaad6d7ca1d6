// Recording command runner for tests. See recording_runner.h.
// gcc 12 reports a false "may be used uninitialized" inside std::regex when
// optimising with the sanitizers; the warning is about library code.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "support/recording_runner.h"

kivo_cmd_result_t RecordingRunner::respond(const std::string& line, const std::vector<std::string>* argv, bool shell,
                                           int timeout_ms, const std::string* input) {
  bool real = false;
  Answer a;
  {
    std::lock_guard<std::mutex> g(lock_);
    // The command is recorded and its rule chosen under the lock. The real command runs after the
    // lock is released, so a slow real tool does not hold up recording on other threads.
    commands_.push_back(line);
    for (const Rule& r : rules_) {
      // regex_search matches anywhere in the line unless the pattern is anchored, as "^reboot$"
      // is. Rules are tried in the order added, so an earlier rule shadows a later one.
      if (std::regex_search(line, r.re)) {
        real = r.real;
        a = r.answer;
        break;
      }
    }
  }
  if (real) {
    auto runner = kivo_runner_real();
    if (shell) return runner->run_shell(line, timeout_ms);
    // argv is set on every non-shell call, so it is never null here.
    return input ? runner->run_argv_input(*argv, *input, timeout_ms) : runner->run_argv(*argv, timeout_ms);
  }
  // Without a matching rule, `a` keeps its defaults: status 0 and no output.
  kivo_cmd_result_t res;
  res.status = a.status;
  res.output = a.output;
  return res;
}

kivo_cmd_result_t RecordingRunner::run_shell(const std::string& command, int timeout_ms) {
  return respond(command, nullptr, true, timeout_ms);
}

namespace {
// No quoting is added, so one argument "a b" is recorded the same as two arguments "a" and "b".
std::string joined(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& a : argv) {
    if (!line.empty()) line += ' ';
    line += a;
  }
  return line;
}
}  // namespace

kivo_cmd_result_t RecordingRunner::run_argv(const std::vector<std::string>& argv, int timeout_ms) {
  return respond(joined(argv), &argv, false, timeout_ms);
}

kivo_cmd_result_t RecordingRunner::run_argv_input(const std::vector<std::string>& argv, const std::string& input,
                                                  int timeout_ms) {
  return respond(joined(argv), &argv, false, timeout_ms, &input);
}

void RecordingRunner::answer(const std::string& pattern, int status, const std::string& output) {
  std::lock_guard<std::mutex> g(lock_);
  rules_.push_back(Rule{std::regex(pattern), false, Answer{status, output}});
}

void RecordingRunner::pass_through(const std::string& pattern) {
  std::lock_guard<std::mutex> g(lock_);
  rules_.push_back(Rule{std::regex(pattern), true, Answer{}});
}

std::vector<std::string> RecordingRunner::commands() const {
  std::lock_guard<std::mutex> g(lock_);
  return commands_;
}

int RecordingRunner::find(const std::string& pattern) const {
  // The pattern is compiled before the lock is taken. The earliest match is returned, so comparing
  // two finds orders first occurrences.
  std::regex re(pattern);
  std::lock_guard<std::mutex> g(lock_);
  for (size_t i = 0; i < commands_.size(); ++i)
    if (std::regex_search(commands_[i], re)) return static_cast<int>(i);
  return -1;
}

void RecordingRunner::clear() {
  std::lock_guard<std::mutex> g(lock_);
  // Rules go too, so a test that clears must script its answers again.
  rules_.clear();
  commands_.clear();
}
