// Fuzz target: loading the parameter file. The input is written as the
// parameter file under the temporary board root; the start-up check repairs
// or keeps it and every kind of key is read back as a string and a number.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "fuzz_env.h"
#include "model/config/kivo_flash.h"
#include "platform/kivo_paths.h"

namespace {

void write_param_file(const uint8_t* data, size_t size) {
  std::error_code ec;
  std::filesystem::remove_all(kivo_path(KIVO_PATH_CONF_DIR), ec);  // no copies left from the last input
  std::filesystem::create_directories(kivo_path(KIVO_PATH_CONF_DIR), ec);
  std::FILE* f = std::fopen(kivo_path(KIVO_PATH_PARAM_FILE), "wb");
  if (!f) std::abort();
  if (size) (void)std::fwrite(data, 1, size, f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kivo_fuzz_env_init();
  if (size > 8192) return 0;
  write_param_file(data, size);
  (void)kivo_params_config_file_comfirm();
  static const char* const keys[] = {"mac", "homeKey", "randomKey", "server", "port", "bindState", "a", ""};
  for (const char* key : keys) {
    char text[17];
    std::memset(text, 0x55, sizeof text);
    (void)kivo_info_load(key, text, sizeof text, TYPE_STRING);
    // A string that was loaded must stay terminated within the field; a field
    // left alone (missing key, member of another type) still holds the filler.
    bool untouched = true;
    for (char c : text) untouched = untouched && c == 0x55;
    if (!untouched && strnlen(text, sizeof text) >= sizeof text) std::abort();
    uint8_t n1 = 0;
    uint16_t n2 = 0;
    uint32_t n4 = 0;
    (void)kivo_info_load(key, &n1, 1, TYPE_NUMBER);
    (void)kivo_info_load(key, &n2, 2, TYPE_NUMBER);
    (void)kivo_info_load(key, &n4, 4, TYPE_NUMBER);
  }
  (void)kivo_info_backup();
  return 0;
}
