// The one command runner of the daemon.
//
// Every external command goes through here, each with a timeout and its child
// reaped. Commands whose arguments can carry outside text (network, cloud,
// BLE, files) must use kivo_run_argv(), which runs the program without a shell.
// Tests install a recording runner that logs every command and answers from a
// script, so no unit test runs a real board command.
#pragma once

#include <memory>
#include <string>
#include <vector>

struct kivo_cmd_result_t {
  int status = -1;          // exit status; -1 when the command could not be started or was killed
  bool timed_out = false;   // killed because the timeout passed
  std::string output;       // everything the command wrote to standard output
};

// The transport of commands. The default runs them for real.
class kivo_command_runner_t {
 public:
  virtual ~kivo_command_runner_t() = default;
  virtual kivo_cmd_result_t run_shell(const std::string& command, int timeout_ms) = 0;
  virtual kivo_cmd_result_t run_argv(const std::vector<std::string>& argv, int timeout_ms) = 0;
  // run_argv with `input` on the program's standard input (a runner that
  // does not feed input runs it as run_argv).
  virtual kivo_cmd_result_t run_argv_input(const std::vector<std::string>& argv, const std::string& input,
                                           int timeout_ms) {
    (void)input;
    return run_argv(argv, timeout_ms);
  }
  // Starts argv[0] with its arguments in the background and returns once it
  // is started, its standard streams on /dev/null: a client that keeps
  // running (a DHCP client). The arguments reach the program as they are (a
  // shell only starts it, with the arguments as its positional parameters,
  // never parsed).
  virtual kivo_cmd_result_t run_argv_background(const std::vector<std::string>& argv, int timeout_ms) {
    std::vector<std::string> wrapped = {"/bin/sh", "-c", "\"$0\" \"$@\" </dev/null >/dev/null 2>&1 &"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return run_argv(wrapped, timeout_ms);
  }
};

// Default timeout of a command: long enough for tar of the data directory.
constexpr int KIVO_CMD_TIMEOUT_MS = 300000;

// Replaces the runner (null restores the real one). Returns the previous one.
std::shared_ptr<kivo_command_runner_t> kivo_runner_install(std::shared_ptr<kivo_command_runner_t> runner);
// The real runner, for wrappers that pass some commands through.
std::shared_ptr<kivo_command_runner_t> kivo_runner_real();

// Runs `command` through /bin/sh and returns its output as a new malloc'd
// string (the caller frees it), or null when it cannot start or prints nothing.
// A non-zero exit status logs "[%s]-------- close fail %d ,cmd :%s----------!!!!! ".
char* kivo_executeCommand(const char* command);
char* kivo_executeCommand_timeout(const char* command, int timeout_ms);
// Runs `command` through /bin/sh and discards its output.
void kivo_executeCommand_nonret(const char* command);
// Runs `command` through /bin/sh; returns its exit status (-1 when it could not run).
int kivo_system(const char* command, int timeout_ms = KIVO_CMD_TIMEOUT_MS);
// Runs argv[0] (searched on PATH) with the given arguments and no shell.
// Returns the exit status (-1 when it could not run); output goes to `output` when given.
int kivo_run_argv(const std::vector<std::string>& argv, std::string* output = nullptr,
                  int timeout_ms = KIVO_CMD_TIMEOUT_MS);
// Starts argv[0] (searched on PATH) in the background, without a shell
// parsing its arguments (kivo_command_runner_t::run_argv_background). The
// exit status of the start (0 once started), -1 when it could not start.
int kivo_run_argv_background(const std::vector<std::string>& argv, int timeout_ms = 10000);
// The same with `input` (at most a few kilobytes) written to its standard
// input, which is then closed: for a program that asks for a confirmation.
int kivo_run_argv_input(const std::vector<std::string>& argv, const std::string& input, std::string* output = nullptr,
                        int timeout_ms = KIVO_CMD_TIMEOUT_MS);
