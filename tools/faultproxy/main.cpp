// faultproxy: the fault-injecting relay on the command line (see faultproxy.h).
//
//   faultproxy --to PORT [--listen PORT] [--cut BYTES [--cut-times N]]
//              [--stall-after BYTES [--rate BYTES_PER_S] [--stall-times N]]
//
// Relays 127.0.0.1:LISTEN to 127.0.0.1:PORT. --cut: cut a connection once
// BYTES came back from the server, for the first N connections that get that
// far (default 1; -1: all). --stall-after: after BYTES on a connection the
// rest trickles at --rate bytes per second (default 0: nothing), for the
// first N connections that get that far (default: all). Prints
// "faultproxy listening on PORT" once it accepts, and runs until SIGTERM or
// SIGINT.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "faultproxy.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: faultproxy --to PORT [--listen PORT] [--cut BYTES [--cut-times N]] "
               "[--stall-after BYTES [--rate BYTES_PER_S] [--stall-times N]]\n");
  return 2;
}

bool number(const char* text, long long* out) {
  char* end = nullptr;
  errno = 0;
  *out = std::strtoll(text, &end, 10);
  return errno == 0 && end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  long long to = -1, listen = 0, v = 0;
  faultproxy_rules_t rules;
  bool cut_times_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc || !number(argv[i + 1], &v)) return usage();
    ++i;
    if (a == "--to") {
      to = v;
    } else if (a == "--listen") {
      listen = v;
    } else if (a == "--cut") {
      rules.cut_after = v;
    } else if (a == "--cut-times") {
      rules.cut_times = static_cast<int>(v);
      cut_times_given = true;
    } else if (a == "--stall-after") {
      rules.stall_after = v;
    } else if (a == "--rate") {
      rules.stall_rate = v;
    } else if (a == "--stall-times") {
      rules.stall_times = static_cast<int>(v);
    } else {
      return usage();
    }
  }
  if (to <= 0 || to > 65535 || listen < 0 || listen > 65535) return usage();
  if (rules.cut_after > 0 && !cut_times_given) rules.cut_times = 1;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the relay threads inherit the mask
  FaultProxy proxy(static_cast<int>(to), rules);
  if (!proxy.start(static_cast<int>(listen))) {
    std::fprintf(stderr, "faultproxy: cannot listen on 127.0.0.1:%lld: %s\n", listen, std::strerror(errno));
    return 1;
  }
  std::printf("faultproxy listening on %d\n", proxy.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  std::printf("faultproxy: %d connections, %d cut\n", proxy.connections(), proxy.cuts());
  proxy.stop();
  return 0;
}
