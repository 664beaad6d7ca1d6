// The command runner: spawns children with a timeout and reaps them.
// See kivo_shell.h.
#include "runtime/kivo_shell.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/kivo_fd.h"
#include "runtime/kivo_log.h"

// Passed to posix_spawnp below, so each child gets the daemon's current environment.
extern char** environ;

namespace {

// Steady clock, so a deadline is not moved when the wall clock is set.
int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Spawns argv in its own process group with stdout on a pipe, collects the
// output until the child closes it, and reaps the child. Real time is used
// here on purpose: a child process does not run on the daemon's test clock.
// With `input`, the child's standard input is a socket holding it (written
// whole before the output is read, so it must fit the pipe buffer).
kivo_cmd_result_t spawn_and_collect(const std::vector<std::string>& argv, int timeout_ms,
                                    const std::string* input = nullptr) {
  // Its defaults (status -1, timed_out false, no output) are what every early return below
  // reports: the command did not start.
  kivo_cmd_result_t result;
  if (argv.empty()) return result;
  int fds[2];
  // O_CLOEXEC keeps both ends out of any other program started at the same time; the child keeps
  // only the copy made by dup2 onto its stdout.
  if (pipe2(fds, O_CLOEXEC) != 0) return result;
  kivo_fd_t rd(fds[0]), wr(fds[1]);
  kivo_fd_t in_rd, in_wr;
  if (input) {
    int in[2];
    // A socket pair rather than a pipe: sending to a child that already
    // ended fails with EPIPE instead of raising SIGPIPE in the daemon.
    if (input->size() > 4096 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return result;
    in_rd.reset(in[0]);
    in_wr.reset(in[1]);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Without input, standard input is /dev/null, so the child never reads the daemon's own stdin.
  // Standard error is not redirected and goes where the daemon's goes.
  if (input)
    posix_spawn_file_actions_adddup2(&actions, in_rd.get(), STDIN_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, wr.get(), STDOUT_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 makes the child lead a new group whose id is its pid, so kill(-pid) below also reaches
  // what it starts, such as a shell's commands. An empty mask and default actions for every signal
  // stop the daemon's blocked or ignored signals from passing to the child.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  // The pointers point into `argv`'s strings, which outlive the spawn. The const_cast only fits
  // posix_spawnp's parameter type.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawnp searches PATH for args[0]. It returns an error number, with no child, when the
  // program cannot be started.
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent's write end must be closed here: while it is open, read below never sees end of
  // file. Closing in_rd leaves the child as the only reader of its input.
  wr.reset();
  in_rd.reset();
  if (rc != 0) return result;
  if (input) {
    if (!input->empty() && send(in_wr.get(), input->data(), input->size(), MSG_NOSIGNAL) < 0) {
      // The child may have ended already; its output says what it did.
    }
    // Closing the writing end gives the child end of file on its standard input after the data.
    in_wr.reset();
  }

  // A negative timeout counts as 0: the first round below finds no time left and marks the command
  // timed out. Example: 300000 gives a deadline five minutes from now.
  const int64_t deadline = now_ms() + (timeout_ms < 0 ? 0 : timeout_ms);
  char buf[4096];
  for (;;) {
    int64_t left = deadline - now_ms();
    if (left <= 0) {
      result.timed_out = true;
      break;
    }
    struct pollfd p = {rd.get(), POLLIN, 0};
    // Each poll waits at most 1000 ms, then the time left is worked out again. A round with no
    // data goes back to the deadline check.
    int n = poll(&p, 1, static_cast<int>(left > 1000 ? 1000 : left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) continue;
    ssize_t got = read(rd.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // 0 is end of file: the child and everything that inherited its stdout have closed it. Read
    // errors also end the collection.
    if (got <= 0) break;
    result.output.append(buf, static_cast<size_t>(got));
  }
  // The output ended; a child that closed it but runs on is waited for only
  // until the same deadline, then killed with its group.
  int wstatus = 0;
  // Polling pause between waitpid tries: 1, 2, 4, 8, 16, 32, then 50 ms from then on.
  int64_t pause_ms = 1;
  for (;;) {
    // After the deadline, each round kills the whole group and waitpid blocks until the child is
    // reaped. Before it, WNOHANG keeps checking the deadline.
    if (result.timed_out) kill(-pid, SIGKILL);
    const pid_t r = waitpid(pid, &wstatus, result.timed_out ? 0 : WNOHANG);
    if (r == pid) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    const int64_t left = deadline - now_ms();
    if (left <= 0) {
      // The deadline has passed while the child ran on: the next round kills it and blocks.
      result.timed_out = true;
      continue;
    }
    (void)poll(nullptr, 0, static_cast<int>(std::min(pause_ms, left)));
    pause_ms = std::min<int64_t>(pause_ms * 2, 50);
  }
  // An exit code is reported only for a normal exit within the time. A child ended by a signal or
  // by the timeout keeps -1.
  if (!result.timed_out && WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  return result;
}

// run_shell passes the whole text to /bin/sh -c, so the shell parses it. run_argv and
// run_argv_input hand the arguments to the program as they are.
class RealRunner final : public kivo_command_runner_t {
 public:
  kivo_cmd_result_t run_shell(const std::string& command, int timeout_ms) override {
    return spawn_and_collect({"/bin/sh", "-c", command}, timeout_ms);
  }
  kivo_cmd_result_t run_argv(const std::vector<std::string>& argv, int timeout_ms) override {
    return spawn_and_collect(argv, timeout_ms);
  }
  kivo_cmd_result_t run_argv_input(const std::vector<std::string>& argv, const std::string& input,
                                   int timeout_ms) override {
    return spawn_and_collect(argv, timeout_ms, &input);
  }
};

std::mutex g_runner_lock;
// The slot is made on first use. current_runner returns a copy of the pointer, so a runner
// replaced during a command stays alive until that command returns.
std::shared_ptr<kivo_command_runner_t>& runner_slot() {
  static std::shared_ptr<kivo_command_runner_t> slot = std::make_shared<RealRunner>();
  return slot;
}

std::shared_ptr<kivo_command_runner_t> current_runner() {
  std::lock_guard<std::mutex> g(g_runner_lock);
  return runner_slot();
}

// A command that could not start has status -1, so it also logs the "close fail" line. The fixed
// name "kivo_executeCommand" keeps that line the same for every caller.
kivo_cmd_result_t run_logged(const char* command, int timeout_ms) {
  kivo_cmd_result_t r = current_runner()->run_shell(command, timeout_ms);
  if (r.timed_out) kivo_log_raw("[%s]command timed out after %d ms, cmd :%s\n", __func__, timeout_ms, command);
  if (r.status != 0) kivo_log_raw("[%s]-------- close fail %d ,cmd :%s----------!!!!! \n", "kivo_executeCommand", r.status, command);
  return r;
}

}  // namespace

std::shared_ptr<kivo_command_runner_t> kivo_runner_install(std::shared_ptr<kivo_command_runner_t> runner) {
  std::lock_guard<std::mutex> g(g_runner_lock);
  std::shared_ptr<kivo_command_runner_t> previous = runner_slot();
  // Null installs a new real runner, not the instance that kivo_runner_real returns.
  runner_slot() = runner ? std::move(runner) : std::make_shared<RealRunner>();
  return previous;
}

std::shared_ptr<kivo_command_runner_t> kivo_runner_real() {
  // A separate instance that stays real while a recording runner is installed.
  static std::shared_ptr<kivo_command_runner_t> real = std::make_shared<RealRunner>();
  return real;
}

char* kivo_executeCommand_timeout(const char* command, int timeout_ms) {
  if (!command) {
    KIVO_LOG_INVALID_ARG("command");
    return nullptr;
  }
  kivo_cmd_result_t r = run_logged(command, timeout_ms);
  // No output and a failure both give null, so a caller cannot tell them apart.
  if (r.output.empty()) return nullptr;
  // Byte copy plus a terminator. The caller frees it with free(); output containing zero bytes
  // reads as shorter text.
  char* out = static_cast<char*>(std::malloc(r.output.size() + 1));
  if (!out) {
    KIVO_LOG_NO_MEM_MALLOC(r.output.size() + 1, out);
    return nullptr;
  }
  std::memcpy(out, r.output.data(), r.output.size());
  out[r.output.size()] = '\0';
  return out;
}

char* kivo_executeCommand(const char* command) { return kivo_executeCommand_timeout(command, KIVO_CMD_TIMEOUT_MS); }

void kivo_executeCommand_nonret(const char* command) {
  if (!command) {
    KIVO_LOG_INVALID_ARG("command");
    return;
  }
  (void)run_logged(command, KIVO_CMD_TIMEOUT_MS);
}

int kivo_system(const char* command, int timeout_ms) {
  if (!command) {
    KIVO_LOG_INVALID_ARG("command");
    return -1;
  }
  // Unlike run_logged, neither a timeout nor a failure is logged here.
  kivo_cmd_result_t r = current_runner()->run_shell(command, timeout_ms);
  return r.status;
}

int kivo_run_argv(const std::vector<std::string>& argv, std::string* output, int timeout_ms) {
  if (argv.empty()) {
    KIVO_LOG_INVALID_ARG("argv");
    return -1;
  }
  kivo_cmd_result_t r = current_runner()->run_argv(argv, timeout_ms);
  // The output is handed over even after a failure or a timeout, so it may be partial.
  if (output) *output = std::move(r.output);
  if (r.timed_out) kivo_log_raw("[%s]command timed out after %d ms, cmd :%s\n", __func__, timeout_ms, argv[0].c_str());
  return r.status;
}

int kivo_run_argv_background(const std::vector<std::string>& argv, int timeout_ms) {
  if (argv.empty()) {
    KIVO_LOG_INVALID_ARG("argv");
    return -1;
  }
  // The status is the wrapping shell's, 0 once the background start was issued. It is not the
  // program's own result.
  const kivo_cmd_result_t r = current_runner()->run_argv_background(argv, timeout_ms);
  if (r.timed_out) kivo_log_raw("[%s]command timed out after %d ms, cmd :%s\n", __func__, timeout_ms, argv[0].c_str());
  return r.status;
}

int kivo_run_argv_input(const std::vector<std::string>& argv, const std::string& input, std::string* output,
                        int timeout_ms) {
  if (argv.empty()) {
    KIVO_LOG_INVALID_ARG("argv");
    return -1;
  }
  kivo_cmd_result_t r = current_runner()->run_argv_input(argv, input, timeout_ms);
  if (output) *output = std::move(r.output);
  if (r.timed_out) kivo_log_raw("[%s]command timed out after %d ms, cmd :%s\n", __func__, timeout_ms, argv[0].c_str());
  return r.status;
}
