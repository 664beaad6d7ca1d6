// Host packages: the archive released under the host's own model id, holding
// inner archives of configuration ("cfg": the package's version record and
// the model configuration) and of per-model libraries ("lib<mid>.tar.gz").
// Each inner archive goes through the same confined extraction as any
// download; libraries through the same load check and rename; the model
// configuration is checked as JSON and replaced atomically before it is
// reloaded. Nothing of the package reaches a shell.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/kivo_paths.h"
#include "runtime/kivo_file_tools.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_mid_config.h"
#include "runtime/kivo_raii.h"
#include "runtime/transfer/kivo_archive.h"
#include "update/kivo_so_config.h"
#include "update/kivo_so_notice.h"
#include "update/kivo_so_update.h"

namespace fs = std::filesystem;

namespace {

// Inner archives of the package, sorted by name.
std::vector<std::string> inner_archives(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file(ec) && name.find(".tar.gz") != std::string::npos) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Unpacks the inner archive `name` of `dir` into "<dir>/<name>.d". Its path, or empty.
std::string unpack_inner(const std::string& dir, const std::string& name) {
  const std::string to = dir + "/" + name + ".d";
  kivo_archive_limits_t limits;
  limits.max_members = 256;
  return kivo_archive_extract(dir + "/" + name, to, limits) == 0 ? to : std::string();
}

// Replaces the model configuration with `path` (a JSON object) and reloads it. 0 or -1.
int install_mid_config(const std::string& path) {
  std::string text;
  if (kivo_file_read_string(path.c_str(), &text) != 0) return 0;  // the package brings none
  kivo_cjson_ptr parsed(cJSON_ParseWithLength(text.data(), text.size()));
  if (!cJSON_IsObject(parsed.get())) {
    KIVO_LOGW("mid config of the package isn't json type\n");
    return -1;
  }
  if (kivo_file_write_atomic(kivo_path(KIVO_PATH_MID_CONFIG), text.data(), text.size()) != 0) return -1;
  return kivo_mid_config_update();
}

// The package's "ver" of `mid` when it is a valid version, else empty.
std::string package_version(const cJSON* record, const std::string& mid) {
  const cJSON* entry = cJSON_GetObjectItemCaseSensitive(record, mid.c_str());
  const cJSON* ver = cJSON_IsObject(entry) ? cJSON_GetObjectItemCaseSensitive(entry, "ver") : nullptr;
  return cJSON_IsString(ver) && so_version_valid(ver->valuestring) ? ver->valuestring : std::string();
}

// One "lib<mid>.tar.gz" checked against the package record and installed. 0 or -1.
int install_lib_archive(const std::string& dir, const std::string& name, const cJSON* record) {
  const size_t lib = name.find("lib");
  const size_t tar = name.find(".tar", lib);
  const std::string mid = (lib == std::string::npos || tar == std::string::npos) ? "" : name.substr(lib + 3, tar - lib - 3);
  KIVO_LOGI("file name :%s , extract mid %s \n", name.c_str(), mid.c_str());
  if (!so_mid_valid(mid.c_str())) {
    KIVO_LOGW("%s names no model, ignored\n", name.c_str());
    return 0;
  }
  char have[32] = "";
  if (get_soSpecialVer_by_mid(mid.c_str(), have, sizeof have) == 0) {
    KIVO_LOGI("%s local so library is special version,ignore!\n", mid.c_str());
    return 0;
  }
  const std::string ver = package_version(record, mid);
  if (ver.empty()) {
    KIVO_LOGW("the package records no version of %s, ignored\n", mid.c_str());
    return 0;
  }
  // An installed version that is not three numbers counts as older.
  const bool installed = get_soVersion_by_mid(mid.c_str(), have, sizeof have) == 0 && so_version_valid(have);
  if (installed && so_version_compare(ver.c_str(), have) != 1) return 0;
  const std::string inner = unpack_inner(dir, name);
  if (inner.empty() || so_install_libraries(inner, mid.c_str()) != 0) return -1;
  return update_so_version(mid.c_str(), ver.c_str());
}

int cover_all(const std::string& dir, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const bool is_lib = name.find("lib") != std::string::npos;
    if (!is_lib && name.find("cfg") == std::string::npos) continue;
    const std::string inner = unpack_inner(dir, name);
    if (inner.empty()) return -1;
    const int rc = is_lib ? so_install_libraries(inner, nullptr) : install_mid_config(inner + "/mid_config.json");
    if (rc != 0) return -1;
  }
  return 0;
}

}  // namespace

int so_host_package_install(const std::string& dir, bool all) {
  const std::vector<std::string> names = inner_archives(dir);
  if (names.empty()) {
    KIVO_LOGI("nothing file need to handle...\n");
    return 0;
  }
  if (all) return cover_all(dir, names);
  kivo_cjson_ptr record;
  for (const std::string& name : names) {
    if (name.find("cfg") == std::string::npos) continue;
    const std::string inner = unpack_inner(dir, name);
    std::string text;
    if (inner.empty() || kivo_file_read_string((inner + "/so_config.json").c_str(), &text) != 0) {
      KIVO_LOGW("%s  failed!\n", (inner + "/so_config.json").c_str());
      return -1;
    }
    record.reset(cJSON_ParseWithLength(text.data(), text.size()));
    if (!cJSON_IsObject(record.get())) {
      KIVO_LOGW("so config file isn't json type\n");
      return -1;
    }
    if (install_mid_config(inner + "/mid_config.json") != 0) return -1;
    break;  // the first configuration archive only
  }
  int rc = 0;
  for (const std::string& name : names)
    if (name.find("lib") != std::string::npos && install_lib_archive(dir, name, record.get()) != 0) rc = -1;
  return rc;
}
