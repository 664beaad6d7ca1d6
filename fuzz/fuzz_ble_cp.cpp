// Fuzz target: "CP" chunk assembly of the phone's writes. The input is a
// series of lines, each parsed as a JSON chunk and handed to one assembler;
// a joined message may never exceed the pieces' bound. Each line is also one
// write into the service's receive side, whose requests are bounded too.
#include <cstdlib>
#include <string>
#include <vector>

#include "ble/ble_cp_chunks.h"
#include "ble/ble_prov_texts.h"
#include "fuzz_env.h"
#include "runtime/kivo_raii.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kivo_fuzz_env_init();
  if (size > 1 << 14) return 0;
  const std::string text = kivo_fuzz_text(data, size);
  ble_cp_assembler_t assembler;
  ble_rx_t rx;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    std::vector<std::string> requests;
    rx.feed(reinterpret_cast<const uint8_t*>(line.data()), line.size(), &requests);
    if (rx.pending() > BLE_RX_ASSEMBLY_MAX) std::abort();
    for (const std::string& r : requests)
      if (r.size() > BLE_RX_ASSEMBLY_MAX) std::abort();
    kivo_cjson_ptr j(cJSON_Parse(line.c_str()));
    if (!j || !cJSON_IsObject(j.get())) continue;
    std::string joined;
    const ble_cp_result_t r = assembler.add(j.get(), &joined);
    if (r == BLE_CP_JOINED && joined.size() > BLE_CP_PIECE_MAX * BLE_CP_PINS_MAX) std::abort();
    if (r != BLE_CP_JOINED && !joined.empty()) std::abort();
  }
  return 0;
}
