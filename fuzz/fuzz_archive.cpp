// Fuzz target: extracting a downloaded package. The input is written as a
// .tar.gz under the temporary board root and extracted into a target beside
// it with small bounds. Whatever the input, nothing may appear in the scratch
// directory but the archive and the target (no member outside, no staging
// left), and a refused archive leaves the previous target untouched.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz_env.h"
#include "platform/kivo_paths.h"
#include "runtime/transfer/kivo_archive.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kivo_fuzz_env_init();
  if (size > 256 * 1024) return 0;
  const fs::path dir = fs::path(kivo_path(KIVO_PATH_SO_TEMP_DIR)) / "fuzz";
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir / "lib", ec);
  const fs::path marker = dir / "lib" / "libold.so";
  std::FILE* f = std::fopen(marker.c_str(), "wb");
  if (!f) std::abort();
  std::fputs("old", f);
  std::fclose(f);
  const fs::path archive = dir / "pkg.tar.gz";
  f = std::fopen(archive.c_str(), "wb");
  if (!f) std::abort();
  if (size) (void)std::fwrite(data, 1, size, f);
  std::fclose(f);

  kivo_archive_limits_t limits;
  limits.max_total_bytes = 1024 * 1024;
  limits.max_member_bytes = 512 * 1024;
  limits.max_members = 64;
  const int rc = kivo_archive_extract(archive.string(), (dir / "lib").string(), limits);
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    ++entries;
    const std::string name = e.path().filename().string();
    if (name != "lib" && name != "pkg.tar.gz") std::abort();  // something escaped or a staging was left
  }
  if (entries != 2) std::abort();
  if (rc != 0 && !fs::exists(marker)) std::abort();  // refused, yet the old target changed
  fs::remove_all(dir, ec);
  return 0;
}
