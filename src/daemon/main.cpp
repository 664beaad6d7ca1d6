// kivo_hc: the resident daemon of the home host. Everything lives in the core
// library; see daemon/kivo_startup.h for the start-up order.
#include <malloc.h>

#include <cstdio>

#include "daemon/kivo_startup.h"
#include "daemon/kivo_version.h"

int main(int argc, char** argv) {
  // --version and --help answer and end; with no argument the daemon starts.
  const int rc = kivo_command_line(argc, argv, stdout, stderr);
  if (rc >= 0) return rc;
  // glibc gives threads that allocate at once arenas of their own; with the
  // daemon's forty-odd threads each holding freed memory apart, a full home
  // stayed about 2 MB more resident than with two arenas (15.5 against
  // 13.5 MB idle). Two keep the pipeline and the bus threads from contending
  // on one allocator lock.
  (void)mallopt(M_ARENA_MAX, 2);
  return kivo_main();
}
