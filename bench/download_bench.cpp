// Times the download layer on one file: each run fetches URL into DEST from
// empty (certificate checked against CA_FILE, the MD5 computed while the bytes
// arrive, as a plug-in or update package is fetched) and prints its wall time
// and MD5; the last line is the median. scripts/bench-so-download runs it
// beside curl against the same file server.
//
//   bench_download URL CA_FILE DEST [RUNS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/kivo_log.h"
#include "runtime/transfer/kivo_download.h"

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr, "usage: %s URL CA_FILE DEST [RUNS]\n", argv[0]);
    return 2;
  }
  const int runs = argc == 5 ? std::atoi(argv[4]) : 5;
  if (runs < 1 || runs > 100) {
    std::fprintf(stderr, "RUNS must be 1..100\n");
    return 2;
  }
  kivo_log_level_set(KIVO_LOG_WARN);
  kivo_download_opts_t o;
  o.url = argv[1];
  o.ca_file = argv[2];
  o.dest_path = argv[3];
  o.max_bytes = 256LL * 1024 * 1024;
  o.total_timeout_s = 120;
  o.log_tag = "bench download";
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    std::remove(o.dest_path.c_str());
    kivo_download_result_t r;
    const auto t0 = std::chrono::steady_clock::now();
    if (kivo_download(o, &r) != 0) {
      std::fprintf(stderr, "run %d failed: %s\n", i + 1, kivo_download_error_text(r.error));
      return 1;
    }
    const double t = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    ms.push_back(t);
    std::printf("run %d: %.1f ms, %lld bytes, md5 %s\n", i + 1, t, static_cast<long long>(r.file_size), r.md5.c_str());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("median %.1f ms\n", ms[ms.size() / 2]);
  return 0;
}
