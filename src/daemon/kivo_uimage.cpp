// System-image check at start-up: installs a new kernel image left in the data
// directory, or deletes it when it equals the installed one.
#include <string>

#include "platform/kivo_paths.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_file_tools.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_shell.h"
#include "daemon/kivo_startup.h"
#include <unistd.h>

namespace {

// The first word of "md5sum FILE", or "" when the command gives nothing.
std::string md5_of(const char* path) {
  std::string out;
  (void)kivo_run_argv({"md5sum", path}, &out);
  return out;
}

}  // namespace

void uImage_Verify() {
  const char* fresh = kivo_path(KIVO_PATH_UIMAGE_NEW);
  if (access(fresh, F_OK) != 0) return;
  kivo_log_raw("Have uImage in /data/hestora,need to update it!!!!!!!!!!!!!!\n");
  std::string fresh_md5 = md5_of(fresh);
  std::string installed_md5 = md5_of(kivo_path(KIVO_PATH_UIMAGE_INSTALLED));
  if (fresh_md5.empty() || installed_md5.empty()) return;
  kivo_log_raw("%s md5sum is %s\n", kivo_path_board(KIVO_PATH_UIMAGE_NEW), fresh_md5.c_str());
  kivo_log_raw("%s md5sum is %s\n", kivo_path_board(KIVO_PATH_UIMAGE_DIR), installed_md5.c_str());
  if (fresh_md5.size() < 32 || installed_md5.size() < 32 || fresh_md5.compare(0, 32, installed_md5, 0, 32) != 0) {
    kivo_log_raw("different uImage update it \n");
    (void)kivo_run_argv({"mv", fresh, kivo_path(KIVO_PATH_UIMAGE_DIR)});
    (void)kivo_run_argv({"sync"});
    for (int left = 29; left >= 0; --left) {
      kivo_log_raw(" %d seconds  left on the sync done !\n", left);
      kivo_clock_sleep_ms(1000);
    }
    (void)kivo_run_argv({"reboot"});
    return;
  }
  kivo_log_raw("uImage is same ,delete it!\n");
  (void)kivo_run_argv({"rm", fresh});
}
