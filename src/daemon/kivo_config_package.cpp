// Installation of a device configuration package left in the data directory
// ("hestora_config_V*.tar.gz"): unpacked into the plug-in directory, its model
// files moved beside the parameter file, the package removed. The directory is
// scanned in-process and tar runs without a shell, so a crafted file name
// cannot run commands; exactly one package is installed per start.
#include <dirent.h>
#include <fnmatch.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/kivo_paths.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_shell.h"
#include "daemon/kivo_startup.h"

namespace {

constexpr const char* kPackagePattern = "hestora_config_V*.tar.gz";

// The package to install: the lexically last match, so the newest version
// name wins when several were left behind. Empty when there is none.
std::string find_package() {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(kivo_path(KIVO_PATH_DATA_DIR), ec)) {
    if (!entry.is_regular_file(ec)) continue;
    std::string name = entry.path().filename().string();
    if (fnmatch(kPackagePattern, name.c_str(), 0) == 0) found.push_back(entry.path().string());
  }
  if (found.empty()) return "";
  std::sort(found.begin(), found.end());
  return found.back();
}

}  // namespace

int kivo_subdev_config_upgrade_from_package() {
  std::string package = find_package();
  if (package.empty()) {
    KIVO_LOGI("Haven't devices config files need to upgrade!!!\n");
    return 0;
  }
  KIVO_LOGI("executing command [%s],result:%s\n", "find", package.c_str());
  const std::string lib_dir = kivo_path(KIVO_PATH_LIB_DIR);
  std::error_code ec;
  std::filesystem::create_directories(lib_dir, ec);
  if (kivo_run_argv({"tar", "-xzvf", package, "-C", lib_dir}) != 0) {
    KIVO_LOGW("%s failed!!!\n", "tar");
    return -1;
  }
  if (!std::filesystem::remove(package, ec)) KIVO_LOGW("%s failed!!!\n", "rm");
  // Model files of the package go beside the parameter file.
  const std::filesystem::path conf_dir = kivo_path(KIVO_PATH_CONF_DIR);
  for (const auto& entry : std::filesystem::directory_iterator(lib_dir, ec)) {
    if (!entry.is_regular_file(ec) || entry.path().extension() != ".json") continue;
    std::filesystem::rename(entry.path(), conf_dir / entry.path().filename(), ec);
    if (ec) KIVO_LOGW("%s failed!!!\n", entry.path().c_str());
  }
  (void)kivo_run_argv({"sync"});
  return 0;
}
