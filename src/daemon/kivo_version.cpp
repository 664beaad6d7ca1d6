// The daemon's command line and build description.
#include "daemon/kivo_version.h"

#include <cstring>

#include "kivo_build_info.h"

// The four build macros are joined to the literals at compile time, so the text is static and ends
// with one line each for version, commit, build type and target.
const char* kivo_version_text() {
  return "kivo_hc " KIVO_BUILD_VERSION "\n"
         "commit " KIVO_BUILD_COMMIT "\n"
         "build " KIVO_BUILD_TYPE "\n"
         "target " KIVO_BUILD_TARGET "\n";
}

const char* kivo_usage_text() {
  return "Usage: kivo_hc [--version | --help]\n"
         "\n"
         "The resident daemon of the Hestora home host. The board's service manager\n"
         "starts it with no argument; it then runs until the board reboots, keeping\n"
         "its state under /data/hestora and refreshing the soft-watchdog file\n"
         "/data/hestora/SoftWDT/kivo_hc_orbel.hb every 10 s.\n"
         "\n"
         "  --version  print the version, commit, build type and target, and end\n"
         "  --help     print this text and end\n"
         "\n"
         "Environment: KIVO_BOARD_ROOT names a directory that stands for \"/\" for\n"
         "every board path (a board image under construction, the test box); unset\n"
         "on the board.\n";
}

// Returns -1 when there is no argument, 0 after printing the version or help to `out`, and 2
// otherwise. Only a single argument is matched, so "kivo_hc --version x" reports "--version" as
// unknown and returns 2.
int kivo_command_line(int argc, const char* const* argv, FILE* out, FILE* err) {
  if (argc <= 1) return -1;
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::fputs(kivo_version_text(), out);
    return 0;
  }
  // "-h" is accepted too, though the usage text names only --help.
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kivo_usage_text(), out);
    return 0;
  }
  // The usage follows on `err`, not `out`.
  std::fprintf(err, "kivo_hc: unknown argument \"%s\"\n\n", argv[1]);
  std::fputs(kivo_usage_text(), err);
  return 2;
}
