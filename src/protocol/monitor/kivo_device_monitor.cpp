// The bus-health monitor. See kivo_device_monitor.h.
//
// A round copies what it needs from the registry under the registry lock (the
// counters, the offline counts and the registered MACs), then reads each
// linking list under that list's own lock; the two locks are never held
// together. The published states and the fault confirmations are guarded by
// the monitor's mutex.
#include "protocol/monitor/kivo_device_monitor.h"

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bus/kivo_uds_publish.h"
#include "model/registry/kivo_devlist.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_thread.h"

namespace {

// The thread sleeps before each round, so the first round runs 10 s after the initial idle
// reports.
constexpr int64_t kRoundMs = 10000;

// state is the last published state; fault_pending records that the previous round computed a
// fault not yet confirmed.
struct bus_t {
  kivo_bus_state_t state = KIVO_BUS_IDLE;
  bool fault_pending = false;
};

struct monitor_t {
  std::mutex lock;
  // Indexed by kivo_bus_id_t: slot 0 CAN, slot 1 485.
  bus_t bus[2];
};

monitor_t& monitor() {
  static monitor_t m;
  return m;
}

std::atomic<bool> g_started{false};

// The list pointers are copied, not the lists; their entries are read later under each list's own
// lock.
struct registry_copy_t {
  uint32_t canCnt = 0;
  uint32_t d485Cnt = 0;
  uint32_t offCan = 0;
  uint32_t off485 = 0;
  std::set<std::string> macs;
  kivo_subdev_info_list_t* can_list = nullptr;
  kivo_subdev_info_list_t* list_485 = nullptr;
};

registry_copy_t copy_registry() {
  registry_copy_t c;
  auto registry = product_registry_lock();
  const kivo_host_info_t* h = product_get_host_list();
  c.canCnt = h->canCnt;
  c.d485Cnt = h->d485Cnt;
  c.can_list = h->list_can_linking;
  c.list_485 = h->list_485_linking;
  // Every entry's MAC is collected, online or not; an offline entry counts towards a bus only when
  // that bus has registered devices, and MJGATEWAY entries count as 485.
  product_subdev_for_each_locked([&](kivo_subdev_list* e) {
    c.macs.insert(e->mac);
    if (e->online) return true;
    if (c.canCnt && e->dev_type == DEV_TYPE_CAN) c.offCan++;
    if (c.d485Cnt && (e->dev_type == DEV_TYPE_485 || e->dev_type == DEV_TYPE_MJGATEWAY)) c.off485++;
    return true;
  });
  return c;
}

// True when some device of the linking list has no registry entry.
bool has_unpaired(kivo_subdev_info_list_t* list, const std::set<std::string>& macs) {
  if (!list) return false;
  std::vector<std::string> listed;
  {
    // MACs are copied out under the list lock and compared after it is released; null entries are
    // skipped.
    std::lock_guard<std::mutex> g(list->lock);
    for (const auto& e : list->list)
      if (e) listed.emplace_back(e->mac);
  }
  for (const std::string& mac : listed)
    if (!macs.count(mac)) return true;
  return false;
}

kivo_bus_state_t compute(bool unpaired, uint32_t count, uint32_t offline) {
  // Unpaired outranks every count. Example: 4 registered with 3 offline is normal, 4 with 4
  // offline is fault.
  if (unpaired) return KIVO_BUS_UNPAIR;
  if (count == 0) return KIVO_BUS_IDLE;
  return offline < count ? KIVO_BUS_NORMAL : KIVO_BUS_FAULT;
}

const char* topic_of(kivo_bus_id_t id) { return id == KIVO_BUS_CAN ? "cannet" : "485net"; }

// Applies a computed state; returns the state to publish, or -1 for none.
int apply(bus_t& b, kivo_bus_state_t computed, kivo_bus_id_t id) {
  // Trace from normal: round 1 computes fault, fault_pending is set and nothing is published;
  // round 2 computes fault again and fault is published. A non-fault round between them clears
  // fault_pending, so confirmation starts over. An unchanged state returns -1 and is not
  // republished.
  if (computed != KIVO_BUS_FAULT) {
    b.fault_pending = false;
    if (computed == b.state) return -1;
    b.state = computed;
    return computed;
  }
  if (b.state == KIVO_BUS_FAULT) return -1;
  if (!b.fault_pending) {
    b.fault_pending = true;
    if (id == KIVO_BUS_CAN) {
      KIVO_LOGW("can bus fault need to confirm again!\n");
    } else {
      KIVO_LOGW("485 bus fault need to confirm again!\n");
    }
    return -1;
  }
  b.fault_pending = false;
  b.state = KIVO_BUS_FAULT;
  return KIVO_BUS_FAULT;
}

// These reports match the idle state bus_t starts in, so later rounds publish only changes.
void* monitor_main(void*) noexcept {
  (void)event_host_publish("cannet", kivo_bus_state_name(KIVO_BUS_IDLE), 0);
  (void)event_host_publish("485net", kivo_bus_state_name(KIVO_BUS_IDLE), 0);
  for (;;) {
    kivo_clock_sleep_ms(kRoundMs);
    local_device_monitor_round();
  }
  return nullptr;
}

}  // namespace

const char* kivo_bus_state_name(kivo_bus_state_t state) {
  switch (state) {
    case KIVO_BUS_IDLE:
      return "idle";
    case KIVO_BUS_NORMAL:
      return "normal";
    case KIVO_BUS_UNPAIR:
      return "unpair";
    case KIVO_BUS_FAULT:
      return "fault";
  }
  return "idle";
}

void local_device_monitor_round() {
  const registry_copy_t c = copy_registry();
  // Registry and list reads happen before the monitor lock is taken and publishing after it is
  // released, so no bus call runs under that lock.
  const kivo_bus_state_t can = compute(has_unpaired(c.can_list, c.macs), c.canCnt, c.offCan);
  const kivo_bus_state_t d485 = compute(has_unpaired(c.list_485, c.macs), c.d485Cnt, c.off485);
  int publish[2];
  {
    std::lock_guard<std::mutex> g(monitor().lock);
    publish[KIVO_BUS_CAN] = apply(monitor().bus[KIVO_BUS_CAN], can, KIVO_BUS_CAN);
    publish[KIVO_BUS_485] = apply(monitor().bus[KIVO_BUS_485], d485, KIVO_BUS_485);
  }
  for (kivo_bus_id_t id : {KIVO_BUS_CAN, KIVO_BUS_485}) {
    if (publish[id] >= 0)
      (void)event_host_publish(topic_of(id), kivo_bus_state_name(static_cast<kivo_bus_state_t>(publish[id])), 0);
  }
  // The logged status is the computed one, which differs from the published state while a fault
  // awaits confirmation.
  KIVO_LOGI("canCnt:%u ;  offcanCnt:%u ; status :%d\n", c.canCnt, c.offCan, static_cast<int>(can));
  KIVO_LOGI("485Cnt:%u ;  off485Cnt:%u ;   status:%d;\n", c.d485Cnt, c.off485, static_cast<int>(d485));
}

kivo_bus_state_t local_device_monitor_state(kivo_bus_id_t bus) {
  std::lock_guard<std::mutex> g(monitor().lock);
  // Any id other than KIVO_BUS_CAN reads the 485 slot.
  return monitor().bus[bus == KIVO_BUS_CAN ? 0 : 1].state;
}

void local_device_monitor_reset_for_test() {
  std::lock_guard<std::mutex> g(monitor().lock);
  // Only the per-bus memory is reset; the started flag and a running thread are untouched.
  for (bus_t& b : monitor().bus) b = bus_t{};
}

int local_device_monitor_thread() {
  bool expected = false;
  // The exchange lets one caller start the thread; the flag is cleared when creation fails, so a
  // later call may retry.
  if (!g_started.compare_exchange_strong(expected, true)) {
    KIVO_LOGW("local_device_monitor already runs\n");
    return -1;
  }
  pthread_t tid;
  if (kivo_pthread_create_detach(&tid, nullptr, monitor_main, nullptr, "local_device_monitor") != 0) {
    g_started.store(false);
    return -1;
  }
  return 0;
}
