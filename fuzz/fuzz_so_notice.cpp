// Fuzz target: plug-in release notices after decryption. The input is the
// notice text; a notice that passes the checks must carry a model id fit for
// a file name, an https URL and a three-number version. The target lists of a
// targeted release are checked too, and the MD5 is read from the URL.
#include <cstdlib>
#include <string>

#include "fuzz_env.h"
#include "update/kivo_so_config.h"
#include "update/kivo_so_notice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kivo_fuzz_env_init();
  if (size > 16384) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  so_notice_t n;
  if (so_notice_parse(text, &n) == 0) {
    if (!so_mid_valid(n.mid.c_str()) || n.url.compare(0, 8, "https://") != 0 || !so_version_valid(n.version.c_str()))
      std::abort();
    std::string md5;
    if (so_url_md5(n.url, &md5) == 0 && md5.size() != 32) std::abort();
    (void)so_extention_verify(n.extention, "a1b2c3d4e5f6", "V1.0");
  }
  // The input as target lists too.
  (void)so_extention_verify(text, "a1b2c3d4e5f6", "V1.0");
  return 0;
}
