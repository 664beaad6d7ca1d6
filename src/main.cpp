// kivo_hc: the resident daemon of the home host.
#include <cstdio>

#include "runtime/kivo_log.h"

int main() {
  // Unbuffered stdout, so each log line appears as soon as it is written.
  setvbuf(stdout, nullptr, _IONBF, 0);
  kivo_time_refresh();
  kivo_log_level_set(KIVO_LOG_INFO);
  kivo_log_raw("\n\n");
  kivo_log_raw("  _  _  ___  ___  _____  ___   ___    _   \n"
               " | || || __|/ __||_   _|/ _ \\ | _ \\  /_\\  \n"
               " | __ || _| \\__ \\  | | | (_) ||   / / _ \\ \n"
               " |_||_||___||___/  |_|  \\___/ |_|_\\/_/ \\_\\\n\n");
  // Prints the image name between dashes; main then returns 0 without starting anything else.
  kivo_log_raw("----------------------%s---------------------\n\n", "481502093317+QMX27C6V1.100.img");
  return 0;
}
