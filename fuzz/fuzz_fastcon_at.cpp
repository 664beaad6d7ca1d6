// Fuzz target: the radio module's byte stream. The input is cut into reads
// (each first byte gives the next read's length), fed through the frame
// splitter, and every frame runs its receive operation against a device
// table holding a light, a high-address light, a switch and a deleted panel.
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "fastcon/fastcon_at.h"
#include "fastcon/fastcon_db.h"
#include "fastcon/fastcon_queue.h"
#include "fastcon/link/fastcon_frame.h"
#include "fuzz_env.h"
#include "platform/kivo_paths.h"

namespace {

host_fastcon_devcie_info_t dev(int addr, const char* mac, const char* mid) {
  host_fastcon_devcie_info_t d{};
  d.addr = addr;
  snprintf(d.mac, sizeof d.mac, "%s", mac);
  snprintf(d.mid, sizeof d.mid, "%s", mid);
  d.online = 0;
  d.rowid = -1;
  return d;
}

void tables_once() {
  static bool done = false;
  if (done) return;
  done = true;
  std::filesystem::create_directories(kivo_path(KIVO_PATH_CONF_DIR));
  (void)fastcon_db_create_all();
  const char* db = kivo_path(KIVO_PATH_FASTCON_DB);
  (void)fastcon_info_sql_table_insert(db, FA_TABLE, dev(5, "aabbccddee05", "70314"));
  (void)fastcon_info_sql_table_insert(db, FA_TABLE, dev(261, "aabbccddee06", "70723"));
  (void)fastcon_info_sql_table_insert(db, FA_TABLE, dev(7, "aabbccddee07", "80401"));
  (void)fastcon_info_sql_table_insert(db, FA_TABLE, dev(9, "aabbccddee09", "70727"));
  host_delete_info_t del{20, "aabbccddee20", "80205"};
  (void)fastcon_delete_sql_table_insert(kivo_path(KIVO_PATH_FASTCON_DELETE_DB), FA_DELETE_TABLE, del);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kivo_fuzz_env_init();
  tables_once();
  if (size > 1 << 14) return 0;
  fastcon_splitter_t splitter([](const uint8_t* f, uint16_t n) {
    if (n > FASTCON_FRAME_MAX || n < 3 || memcmp(f, "AT+", 3) != 0) std::abort();
    fastcon_recv_data(f, n);
  });
  size_t i = 0;
  while (i < size) {
    const size_t want = 1 + data[i] % 64;
    ++i;
    const size_t n = want < size - i ? want : size - i;
    splitter.feed(data + i, n);
    i += n;
  }
  splitter.flush();
  // The rings stay bounded however many commands the frames asked for.
  for (int r = 0; r < FA_RING_COUNT; ++r)
    if (fastcon_ring(static_cast<fastcon_ring_id_t>(r)).count() > FASTCON_RING_SIZE) std::abort();
  fastcon_queues_clear();
  return 0;
}
