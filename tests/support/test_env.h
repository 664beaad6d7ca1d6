// Helpers shared by the unit tests: captured log lines, board-root files and
// waiting for an event with a deadline.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// Captures every log line of the running test (installed by the test main).
class LogCapture {
 public:
  void start();
  void stop();
  std::vector<std::string> lines() const;
  std::string text() const;
  // True when some captured line contains `needle`.
  bool contains(const std::string& needle) const;
  void clear();

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};
LogCapture& test_log();

// The argument texts of the recorded calls of the placeholder `name` of a
// service not built yet, oldest first (runtime/kivo_seam_calls.h; the record
// is emptied before each test).
std::vector<std::string> seam_calls(const std::string& name);
// The scene answers' subscriptions the command handlers started in this test
// ("create" or "delete"; the shared test main stands in for the broker).
std::vector<std::string> scene_subscriptions_started();

// Writes `content` to `path` (creating parent directories).
void write_file(const std::string& path, const std::string& content);
// Reads the whole file; empty when it cannot be read.
std::string read_file_text(const std::string& path);
bool file_exists(const std::string& path);
// Removes every file under the board root (keeps the root itself).
void wipe_board_root();

// Polls `cond` until it is true or `timeout` passes; returns the last value.
// True when something accepts TCP connections on 127.0.0.1:`port`.
bool test_port_open(int port);

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(5));
