// filesim: the backup file service simulator (see filesim.h).
// Usage: filesim [--port N]   (prints "filesim ready on PORT" once listening)
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "filesim.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = atoi(argv[++i]);
    } else {
      fprintf(stderr, "usage: %s [--port N]\n", argv[0]);
      return 2;
    }
  }
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  FileSim sim;
  if (!sim.start(port)) {
    perror("filesim: cannot listen");
    return 1;
  }
  printf("filesim ready on %d\n", sim.port());
  fflush(stdout);
  while (!g_stop) pause();
  sim.stop();
  return 0;
}
