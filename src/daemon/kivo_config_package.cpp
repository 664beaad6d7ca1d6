// Installation of a device configuration package left in the data directory
// ("hestora_config_V*.tar.gz"): unpacked into the plug-in directory, its model
// files moved beside the parameter file, the package removed. The directory is
// scanned in-process and tar runs without a shell, so a crafted file name
// cannot run commands. When several packages were left behind, the newest
// version is installed and the older ones are removed with it, so a later
// start never installs an older package over a newer one.
#include <dirent.h>
#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/kivo_paths.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_shell.h"
#include "daemon/kivo_startup.h"

namespace {

constexpr const char* kPackagePattern = "hestora_config_V*.tar.gz";

// Version order of two names: runs of digits compare as numbers ("V10"
// after "V9"), everything else character by character.
bool version_less(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (isdigit(static_cast<unsigned char>(a[i])) && isdigit(static_cast<unsigned char>(b[j]))) {
      size_t ie = i, je = j;
      while (ie < a.size() && isdigit(static_cast<unsigned char>(a[ie]))) ++ie;
      while (je < b.size() && isdigit(static_cast<unsigned char>(b[je]))) ++je;
      std::string x = a.substr(i, ie - i), y = b.substr(j, je - j);
      x.erase(0, std::min(x.find_first_not_of('0'), x.size()));
      y.erase(0, std::min(y.find_first_not_of('0'), y.size()));
      if (x.size() != y.size()) return x.size() < y.size();
      if (x != y) return x < y;
      i = ie;
      j = je;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  return a.size() - i < b.size() - j;
}

// The packages left in the data directory, oldest version first.
std::vector<std::string> find_packages() {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(kivo_path(KIVO_PATH_DATA_DIR), ec)) {
    if (!entry.is_regular_file(ec)) continue;
    std::string name = entry.path().filename().string();
    if (fnmatch(kPackagePattern, name.c_str(), 0) == 0) found.push_back(entry.path().string());
  }
  std::sort(found.begin(), found.end(), version_less);
  return found;
}

}  // namespace

int kivo_subdev_config_upgrade_from_package() {
  const std::vector<std::string> packages = find_packages();
  const std::string package = packages.empty() ? std::string() : packages.back();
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
  for (size_t i = 0; i + 1 < packages.size(); ++i) {
    KIVO_LOGI("older configuration package %s removed\n", packages[i].c_str());
    if (!std::filesystem::remove(packages[i], ec)) KIVO_LOGW("%s failed!!!\n", "rm");
  }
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
