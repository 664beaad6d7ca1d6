// Helpers of the bus tests. See bus_fixture.h.
#include "bus_fixture.h"

#ifndef KIVO_EVENTBROKER
#define KIVO_EVENTBROKER "eventbroker"
#endif

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>

#include "mqtt/kivo_mqtt_crypt.h"
#include "mqtt/local_mqtt_event.h"
#include "runtime/kivo_raii.h"
#include "support/test_env.h"

void bus_identity_setup() {
  // The once flag makes every later call in the same process a no-op, whichever fixture makes it
  // first.
  static std::once_flag once;
  std::call_once(once, [] { test_home_identity_setup("127.0.0.1"); });
}

StandInBroker::StandInBroker(std::vector<std::string> args) : args_(std::move(args)) {
  char tmpl[] = "/tmp/evb.XXXXXX";
  // mkdtemp replaces the XXXXXX in place; if it fails, dir_ stays empty and both paths below
  // become bare root paths.
  if (mkdtemp(tmpl)) dir_ = tmpl;
  path_ = dir_ + "/select.sock";
  out_ = dir_ + "/broker.out";
}

StandInBroker::~StandInBroker() {
  // The child is stopped and reaped before its directory, with the socket and output file, is
  // removed; removal errors are swallowed through the error_code.
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

namespace {
// Probes readiness with a fresh socket each call, closed whether or not connect succeeded;
// snprintf cuts a path longer than sun_path.
bool can_connect(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}
}  // namespace

bool StandInBroker::start() {
  // Calling start again while a child is recorded spawns nothing.
  if (pid_ > 0) return true;
  std::vector<std::string> args;
#ifdef KIVO_EVENTBROKER_EMULATOR
  // A cross build runs the stand-in through the same emulator as the tests.
  for (size_t at = 0;;) {
    const std::string words = KIVO_EVENTBROKER_EMULATOR;
    const size_t end = words.find(' ', at);
    args.push_back(words.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
#endif
  args.insert(args.end(), {KIVO_EVENTBROKER, "--socket", path_});
  args.insert(args.end(), args_.begin(), args_.end());
  std::vector<char*> argv;
  // These pointers point into the strings of args, which must stay alive until the spawn returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's stdout is appended to out_, so output from several runs accumulates in one file.
  posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  const int rc = posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid_ = -1;
    return false;
  }
  // On timeout the child keeps running and pid_ stays set, so stop or the destructor still reaps
  // it.
  return wait_until([&] { return can_connect(path_); }, std::chrono::seconds(5));
}

void StandInBroker::stop() {
  // waitpid blocks until the child has exited, so the socket is released when stop returns.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string StandInBroker::output() const { return read_file_text(out_); }

bool StandInBroker::wait_output(const std::string& needle, int ms, int count) const {
  return wait_until(
      [&] {
        const std::string out = output();
        int n = 0;
        // Searching resumes one past each hit, so overlapping matches count: "aa" in "aaa" counts
        // 2.
        for (size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
        return n >= count;
      },
      std::chrono::milliseconds(ms));
}

bool broker_publish(const std::string& path, const std::string& text) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  // A partial write counts as failure; closing the connection ends the request.
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

std::vector<kivo_mqtt_pub_msg_t> taken_publications() { return local_mqtt_pub_take_all_for_test(); }

std::string open_pack(const std::string& envelope, const std::string& key) {
  // An unparsable envelope yields a null object, which cJSON lookups accept, so it also ends as
  // "<no pack>".
  kivo_cjson_ptr env(cJSON_Parse(envelope.c_str()));
  const cJSON* pack = cJSON_GetObjectItemCaseSensitive(env.get(), "pack");
  if (!cJSON_IsString(pack)) return "<no pack>";
  if (key.empty()) return pack->valuestring;
  std::string out;
  return kivo_mqtt_decrypt(key, pack->valuestring, &out) ? out : "<decrypt failed>";
}
