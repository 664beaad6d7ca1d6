// Small numeric ids of sub-devices.
//
// assign_macId gives a table entry the lowest free id of its range (BLE
// devices 100..144, others 2..99 then 145..255). Wired devices on the linking
// lists take ids from a process-wide counter that starts at 300 and can only
// be raised (when devices with known ids are restored).
#include <atomic>
#include <bitset>

#include "model/registry/kivo_devlist.h"
#include "model/registry/kivo_devlist_internal.h"
#include "runtime/kivo_log.h"

using namespace kivo_devlist_detail;

namespace {

std::atomic<int> g_counter{300};

int lowest_free(const std::bitset<256>& used, int from, int to) {
  for (int id = from; id <= to; id++) {
    if (!used.test(static_cast<size_t>(id))) return id;
  }
  return -1;
}

}  // namespace

bool assign_macId(kivo_subdev_list* dev) {
  if (!dev) {
    KIVO_LOG_INVALID_ARG("dev");
    return false;
  }
  KIVO_REGISTRY_EXPECT_HELD();
  kivo_host_info_t& h = host();
  std::bitset<256> used;
  for (uint32_t i = 0; i < h.devCnt; i++) {
    const kivo_subdev_list* e = h.subList[i];
    if (e && e != dev && e->macId >= 2 && e->macId <= 255) used.set(static_cast<size_t>(e->macId));
  }
  int id = -1;
  if (dev->dev_type == DEV_TYPE_BLE) {
    id = lowest_free(used, 100, 144);
  } else {
    id = lowest_free(used, 2, 99);
    if (id < 0) id = lowest_free(used, 145, 255);
  }
  if (id < 0) {
    KIVO_LOGW("no free macId for %s\n", dev->mac);
    return false;
  }
  dev->macId = id;
  return true;
}

int macId_allocate() { return g_counter.fetch_add(1); }

void macId_set(int v) {
  int cur = g_counter.load();
  while (v > cur && !g_counter.compare_exchange_weak(cur, v)) {
  }
}

int macId_get() { return g_counter.load(); }
