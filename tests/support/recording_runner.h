// A command runner for tests: records every command and answers from a script.
#pragma once

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "runtime/kivo_shell.h"

class RecordingRunner final : public kivo_command_runner_t {
 public:
  struct Answer {
    int status = 0;
    std::string output;
  };

  kivo_cmd_result_t run_shell(const std::string& command, int timeout_ms) override;
  kivo_cmd_result_t run_argv(const std::vector<std::string>& argv, int timeout_ms) override;
  // Recorded like run_argv; a passed-through command gets its input.
  kivo_cmd_result_t run_argv_input(const std::vector<std::string>& argv, const std::string& input,
                                   int timeout_ms) override;

  // The first rule whose regular expression matches the command (argv joined
  // by single spaces) gives the answer; without a match the answer is status 0
  // and no output.
  void answer(const std::string& pattern, int status, const std::string& output = "");
  // Commands matching `pattern` are passed to the real runner (for harmless
  // tools such as md5sum, tar or openssl on files inside the test root).
  void pass_through(const std::string& pattern);

  std::vector<std::string> commands() const;
  // Index of the first recorded command matching `pattern`, or -1.
  int find(const std::string& pattern) const;
  void clear();

 private:
  struct Rule {
    std::regex re;
    bool real = false;
    Answer answer;
  };
  kivo_cmd_result_t respond(const std::string& line, const std::vector<std::string>* argv, bool shell, int timeout_ms,
                            const std::string* input = nullptr);

  mutable std::mutex lock_;
  std::vector<Rule> rules_;
  std::vector<std::string> commands_;
};

// The runner installed by the shared test main.
RecordingRunner& test_runner();
// The board root of this test process (a fresh temporary directory).
const std::string& test_board_root();
