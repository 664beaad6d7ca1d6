// The shared home identity. See home_identity.h.
#include "home_identity.h"

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "model/identity/kivo_info.h"
#include "model/registry/kivo_linkinglist.h"
#include "platform/kivo_paths.h"

// The steps run in order, and the first failure returns -1: the MAC file, the hooks and identity
// record, then the linking lists only when asked.
int home_identity_setup(bool linking_lists) {
  std::error_code ec;
  // A failure here is kept in ec and not reported; if the directory is missing, the fopen below
  // fails and returns -1.
  std::filesystem::create_directories(kivo_path(KIVO_PATH_CONF_DIR), ec);
  std::FILE* f = std::fopen(kivo_path(KIVO_PATH_MAC_FILE), "w");
  if (!f) return -1;
  const bool written = std::fputs(kHostMac, f) >= 0;
  // The file is closed before the fputs result is checked, so it is closed even when the write
  // failed.
  if (std::fclose(f) != 0 || !written) return -1;
  kivo_info_hooks_t hooks;
  hooks.host_gnetkey_set = [](const char*) { return 0; };
  hooks.linking_list_create = [](int, uint32_t) { return 0; };
  product_info_set_hooks(hooks);
  // rec is zero-initialised, so every field except the two copied strings stays zero.
  kivo_dev_info_t rec{};
  std::strcpy(rec.default_key, kDefaultKey);
  std::strcpy(rec.mid_str, "70503");
  if (product_set_info(&rec) != 0 || product_set_mac_str(kHome) != 0 || product_set_home_key(kHomeKey) != 0)
    return -1;
  return linking_lists && product_linkinglists_init() != 0 ? -1 : 0;
}
