// The wipe of the host's stored identity and configuration (factory reset):
// databases, parameter files and their copies, broker and Redis data, and
// the random key and passwords made again.
#include <cstring>
#include <filesystem>
#include <string>

#include "model/config/kivo_flash.h"
#include "model/identity/kivo_info.h"
#include "platform/kivo_paths.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_shell.h"

namespace {

void run_logged(const std::string& cmd) {
  KIVO_LOGI("%s\n", cmd.c_str());
  kivo_executeCommand_nonret(cmd.c_str());
}

// Removes a file the wipe must not leave behind, whatever the shell did.
void remove_file(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace

int kivo_info_clear() {
  const std::string data = kivo_path(KIVO_PATH_DATA_DIR);
  const std::string conf = kivo_path(KIVO_PATH_CONF_DIR);
  const std::string param = kivo_path(KIVO_PATH_PARAM_FILE);
  const std::string outside = kivo_path(KIVO_PATH_PARAM_OUTSIDE_COPY);
  run_logged("rm -r " + data + "/sqlite*");
  run_logged("rm -r " + conf + "/fastcon_*");
  run_logged("rm -r " + data + "/deviceStatus");
  // The parameter file and its copies must be gone before the keys are made
  // again (the generators keep a key they can still load).
  run_logged("rm -r " + param);
  remove_file(param);
  run_logged("rm -r " + conf + "/params_file_bk*");
  for (int i = 0; i < KIVO_PARAMS_BACKUP_COUNT; ++i)
    remove_file(kivo_path_join(KIVO_PATH_CONF_DIR, "/params_file_bk_" + std::to_string(i)));
  run_logged("rm -r " + outside);
  remove_file(outside);
  // The bound devices and rooms kept across restarts belong to the old home.
  remove_file(kivo_path(KIVO_PATH_DEVLIST_FILE));
  run_logged("rm -r " + conf + "/configStatus_*");
  run_logged("rm -r " + std::string(kivo_path(KIVO_PATH_RESTORE_DIR)) + "/*");
  run_logged("rm -r " + std::string(kivo_path(KIVO_PATH_BACKUP_DIR)) + "/*");
  run_logged("rm -r " + conf + "/temp/*");
  run_logged("systemctl stop mosquitto");
  run_logged("systemctl stop redis");
  run_logged("rm -r " + conf + "/host.rdb");
  run_logged("rm -r " + conf + "/appendonlydir/*");
  run_logged("rm -r " + conf + "/mosquitto.db");
  run_logged("rm -r " + std::string(kivo_path(KIVO_PATH_CONFIGS_DIR)) + "/*");
  (void)reset_host_randomkey_psw();
  return 0;
}
