// Shared test helpers. See test_env.h.
#include "support/test_env.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "runtime/kivo_log.h"
#include "runtime/kivo_seam_calls.h"
#include "support/recording_runner.h"

// The buffer is cleared before the sink goes in, so lines from an earlier test never show up. The
// sink runs on whichever thread logs, so every append takes the mutex.
void LogCapture::start() {
  clear();
  kivo_log_set_sink([this](std::string_view line) {
    std::lock_guard<std::mutex> g(lock_);
    lines_.emplace_back(line);
  });
}

// Only capture ends here. Lines already taken stay until the next clear() or start().
void LogCapture::stop() { kivo_log_set_sink(nullptr); }

// Returns a copy made under the lock, so a caller can iterate it while other threads keep logging.
std::vector<std::string> LogCapture::lines() const {
  std::lock_guard<std::mutex> g(lock_);
  return lines_;
}

// Lines are joined with no separator. Each line's own ending, if it has one, is what keeps them
// apart.
std::string LogCapture::text() const {
  std::lock_guard<std::mutex> g(lock_);
  std::string all;
  for (const std::string& l : lines_) all += l;
  return all;
}

bool LogCapture::contains(const std::string& needle) const {
  std::lock_guard<std::mutex> g(lock_);
  for (const std::string& l : lines_)
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> g(lock_);
  lines_.clear();
}

LogCapture& test_log() {
  static LogCapture capture;
  return capture;
}

// Filters the global call record by exact name and keeps the record's order.
std::vector<std::string> seam_calls(const std::string& name) {
  std::vector<std::string> args;
  for (const kivo_seam_call_t& c : kivo_seam_calls())
    if (c.name == name) args.push_back(c.args);
  return args;
}

void write_file(const std::string& path, const std::string& content) {
  std::filesystem::path p(path);
  // A bare file name has no parent path, so nothing is created for it.
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string read_file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file gives "", the same result as an empty file.
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

void wipe_board_root() {
  std::error_code ec;
  // The error_code overloads make a missing root or a failed removal silent. Only the entries are
  // removed; the root directory stays.
  for (const auto& entry : std::filesystem::directory_iterator(test_board_root(), ec))
    std::filesystem::remove_all(entry.path(), ec);
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // After the deadline the condition is checked once more, so a condition that turns true during
  // the last 2 ms sleep still counts.
  return cond();
}

bool test_port_open(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Only a completed TCP connect to loopback counts as open. The socket is closed either way, so
  // the probe leaves no connection behind.
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}
