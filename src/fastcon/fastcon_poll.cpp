// Status polling plan, offline probes, pending statuses and the motion-sensor
// countdown. See fastcon_poll.h.
#include "fastcon/fastcon_poll.h"

#include <cstring>
#include <map>
#include <mutex>

#include "fastcon/fastcon_cmd.h"
#include "fastcon/fastcon_models.h"
#include "fastcon/fastcon_publish.h"
#include "fastcon/fastcon_queue.h"
#include "fastcon/fastcon_state.h"
#include "fastcon/link/fastcon_debug.h"
#include "platform/kivo_paths.h"

namespace {

// Records whose address lies outside 0..65535 are skipped by every query that enters them.
constexpr size_t kAddrs = 65536;
// Addresses of one batch query lie within the 360 bits of its bitmap.
constexpr int kBatchWindow = 360;
// A batch stops taking addresses once it holds this many, even when more entries would fit its
// bitmap window.
constexpr int kBatchMax = 8;

// One plan entry. enable is cleared when the device answers or is moved to the offline table;
// repeat counts the tries left; single makes the address go in a batch of its own; online and
// check_online decide whether an exhausted entry is reported offline.
struct cycle_query_addr_t {
  uint16_t enable, addr, repeat, online, single, check_online;
  char mac[13];
};
// One probe entry. check_time counts the probe passes left, starting at 255; at zero the entry is
// disabled and the next offline pass erases it.
struct offline_addr_t {
  uint16_t enable, addr, check_time;
  char mac[13];
};
// One pending status. delay_time is counted down once per step; an entry with awaited false is
// erased on the next step without a query.
struct pending_t {
  char mid[9];
  bool awaited;
  uint16_t delay_time;
};

// Each table holds the addresses entered in it, in address order, so its
// memory follows the devices rather than the 65536 possible addresses.
struct plan_t {
  std::mutex lock;
  // counts is the width of the window min_addr..max_addr, not the number of entries, and zero
  // means no plan is active. Entries at 0x05 and 0x0C give counts 8. index is the address the next
  // cycle step starts from.
  uint16_t counts = 0, index = 0, min_addr = 0, max_addr = 0, check_type = 0;
  std::map<uint16_t, cycle_query_addr_t> list;
  bool offline_query = false;
  std::map<uint16_t, offline_addr_t> offline;
  std::map<uint16_t, pending_t> pending;
};

plan_t& plan() {
  static plan_t* p = new plan_t();  // never destroyed: other threads may still poll at exit
  return *p;
}

// The entry of `a` in `table`, or null (never adds one).
template <class T>
T* find(std::map<uint16_t, T>& table, uint16_t a) {
  const auto it = table.find(a);
  return it == table.end() ? nullptr : &it->second;
}

// Silent models are never entered in the polling plan.
bool silent_model(const char* mid) { return fastcon_model_has(mid, FA_MODEL_SILENT); }

// Widens the plan window to `a` (caller holds the lock).
void widen(plan_t& p, uint16_t a) {
  // With no active plan the window starts at this address alone, so a cleared plan's old bounds
  // are never kept.
  if (p.counts == 0) {
    p.min_addr = p.max_addr = a;
  } else {
    p.min_addr = a < p.min_addr ? a : p.min_addr;
    p.max_addr = a > p.max_addr ? a : p.max_addr;
  }
  // With min_addr 0x10 and max_addr 0x20, counts becomes 0x20 - 0x10 + 1 = 17.
  p.counts = static_cast<uint16_t>(p.max_addr - p.min_addr + 1);
}

// Only the polling plan is cleared; the offline probes, the pending table and offline_query are
// left as they are.
void clear_plan(plan_t& p) {
  p.list.clear();
  p.counts = p.index = p.min_addr = p.max_addr = p.check_type = 0;
}

// Every field is overwritten, so re-entering an address that is already planned gives it fresh
// tries and settings.
void enter(plan_t& p, const host_fastcon_devcie_info_t& r, uint16_t repeat, uint16_t single, uint16_t online,
           uint16_t check) {
  const uint16_t a = static_cast<uint16_t>(r.addr);
  cycle_query_addr_t& e = p.list[a];  // adds the entry when new
  e.enable = 1;
  e.addr = a;
  e.repeat = repeat;
  e.single = single;
  e.online = online;
  e.check_online = check;
  snprintf(e.mac, sizeof e.mac, "%s", r.mac);
  widen(p, a);
  fastcon_queue_notify();  // the handle thread has a plan to walk
}

// The status a silent device is given instead of a query.
void idle_status(const host_fastcon_devcie_info_t& r) {
  const fastcon_model_t& m = fastcon_model(r.mid);
  fastcon_default_status(r, m.idle_status, m.idle_len);
}

}  // namespace

// Only the low byte of the address goes into the frame (0x1234 gives 0x34), and the tail is cut
// where the frame reaches FASTCON_FRAME_MAX.
void fastcon_default_status(const host_fastcon_devcie_info_t& rec, const uint8_t* tail, size_t len) {
  uint8_t frame[FASTCON_FRAME_MAX] = {'A', 'T', '+', 'M', 'D', 'A', 'T', 'A'};
  size_t n = 8;
  frame[n++] = static_cast<uint8_t>(rec.addr);
  frame[n++] = 0x00;
  for (size_t i = 0; i < len && n < sizeof frame; ++i) frame[n++] = tail[i];
  (void)fastcon_host_status_event_send(rec, frame, static_cast<int>(n), 2);
}

void fastcon_default_status(const host_fastcon_devcie_info_t& rec, std::initializer_list<uint8_t> tail) {
  fastcon_default_status(rec, tail.begin(), tail.size());
}

void fastcon_whole_device_query(int check_online) {
  // Nothing is planned while the sublist refresh timer runs.
  if (fastcon_timer_word(FT_SUBLIST_REFRESH) != 0) return;
  const std::vector<host_fastcon_devcie_info_t> recs = fastcon_db_devices();
  if (recs.empty()) return;
  plan_t& p = plan();
  std::lock_guard<std::mutex> g(p.lock);
  // A whole query replaces any plan in progress, part queries included; check_type 1 marks it as a
  // whole query.
  clear_plan(p);
  p.check_type = 1;
  for (const host_fastcon_devcie_info_t& r : recs) {
    if (silent_model(r.mid) || r.addr < 0 || r.addr >= static_cast<int>(kAddrs)) continue;
    const cycle_query_addr_t* e = find(p.list, static_cast<uint16_t>(r.addr));
    // Since the plan was just cleared, an enabled entry here can only come from an earlier record
    // with the same address; that record's entry is kept.
    if (e != nullptr && e->enable) {
      widen(p, static_cast<uint16_t>(r.addr));
      continue;
    }
    // Six tries in shared batches; online is copied from the stored record.
    enter(p, r, 6, 0, r.online, static_cast<uint16_t>(check_online));
  }
  // The walk starts from the lowest address entered.
  p.index = p.min_addr;
  FASTCON_LOG(FA_DBG_LOG,
              "[FASTCON]fastcon_whole_device_query  cycle_query.min_addr[%02x]  cycle_query.max_addr[%02x] "
              "cycle_query.index[%02x]\n\r",
              p.min_addr, p.max_addr, p.index);
}

// Entries are added to the current plan, which is not cleared. Default statuses are published only
// after the lock is released.
void fastcon_part_device_query(const std::vector<host_fastcon_devcie_info_t>& recs) {
  std::vector<host_fastcon_devcie_info_t> defaults;
  {
    plan_t& p = plan();
    std::lock_guard<std::mutex> g(p.lock);
    for (const host_fastcon_devcie_info_t& r : recs) {
      if (fastcon_model_has(r.mid, FA_MODEL_IDLE_ON_QUERY)) {
        defaults.push_back(r);
        continue;
      }
      if (silent_model(r.mid) || r.addr < 0 || r.addr >= static_cast<int>(kAddrs)) continue;
      // Ten tries, each queried alone, with the offline check on.
      enter(p, r, 10, 1, r.online, 1);
    }
  }
  for (const host_fastcon_devcie_info_t& r : defaults) idle_status(r);
}

// Non-silent devices are queried one record at a time. Silent limit curtains get a status carrying
// their stored limits. Other silent models get their idle status if they have one, and the rest
// get nothing.
void fastcon_new_part_device_query(const std::vector<host_fastcon_devcie_info_t>& recs) {
  for (const host_fastcon_devcie_info_t& r : recs) {
    if (!silent_model(r.mid)) {
      fastcon_part_device_query({r});
    } else if (fastcon_model_has(r.mid, FA_MODEL_LIMIT_CURTAIN)) {
      std::vector<host_limit_set_info_t> lim;
      (void)fastcon_limit_sql_table_select(kivo_path(KIVO_PATH_FASTCON_LIMIT_DB), FA_LIMIT_TABLE, "LIMITADDR", r.addr,
                                           &lim);
      // Without a stored limit row both limits are reported as 0.
      const uint8_t up = lim.empty() ? 0 : lim[0].uplimitsetting;
      const uint8_t low = lim.empty() ? 0 : lim[0].lowlimitsetting;
      fastcon_default_status(r, {0x90, 0x00, 0x64, 0, 0, 0, 0, up, low});
    } else if (fastcon_model(r.mid).idle_len > 0) {
      idle_status(r);
    }
  }
}

// Stored offline devices are entered with one try and online 0, so a device that stays silent is
// not reported offline again. The current plan is not cleared.
void fastcon_whole_offline_device_query() {
  if (fastcon_timer_word(FT_SUBLIST_REFRESH) != 0) return;
  std::vector<host_fastcon_devcie_info_t> recs;
  (void)fastcon_info_sql_table_select(kivo_path(KIVO_PATH_FASTCON_DB), FA_TABLE, "ONLINE", 0, &recs);
  plan_t& p = plan();
  std::lock_guard<std::mutex> g(p.lock);
  for (const host_fastcon_devcie_info_t& r : recs)
    if (r.addr >= 0 && r.addr < static_cast<int>(kAddrs)) enter(p, r, 1, 0, 0, 1);
  p.index = p.min_addr;
}

void fastcon_status_query_cycle_check() {
  // Polling waits while commands or scenes are queued, and while a query is still awaiting its
  // answers.
  if (!fastcon_ring(FA_RING_GENERAL).empty() || !fastcon_ring(FA_RING_SCENE).empty()) return;
  if (fastcon_timer_word(FT_QUERY_WAIT) != 0) return;
  std::vector<uint16_t> batch;
  std::vector<uint16_t> went_offline;
  bool cleared = false;
  {
    plan_t& p = plan();
    std::lock_guard<std::mutex> g(p.lock);
    if (p.counts == 0) return;
    // The index can fall outside the window after a clear, so it is put back to the start.
    if (p.index < p.min_addr || p.index > p.max_addr) p.index = p.min_addr;
    // lowest and highest track the address span of the batch being built; the initial values make
    // the first candidate's span zero.
    int lowest = 65536, highest = -1;
    // One round of the window from the index on, wrapping once; addresses
    // without an entry hold nothing to do, so only entries are visited.
    auto it = p.list.lower_bound(p.index);
    for (size_t walked = 0; walked < p.list.size(); ++walked, ++it) {
      if (it == p.list.end()) it = p.list.begin();
      cycle_query_addr_t& e = it->second;
      const uint16_t here = it->first;
      bool stop = false;
      if (e.enable && e.repeat > 0) {
        const int lo = here < lowest ? here : lowest;
        const int hi = here > highest ? here : highest;
        if (e.single) {
          if (batch.empty()) {
            batch.push_back(here);
            --e.repeat;
            stop = true;
          } else {
            break;  // a single query goes alone, in the next step
          }
        } else if (hi - lo >= kBatchWindow) {
          break;  // outside this batch's bitmap: the next step starts here
        } else {
          batch.push_back(here);
          lowest = lo;
          highest = hi;
          --e.repeat;
          stop = batch.size() >= kBatchMax;
        }
      } else if (e.enable && e.repeat == 0 && e.check_online == 1 && e.online == 1) {
        e.enable = 0;
        e.online = 0;
        went_offline.push_back(here);
        offline_addr_t& o = p.offline[here];  // adds the entry when new
        o.enable = 1;
        o.addr = here;
        o.check_time = 255;
        memcpy(o.mac, e.mac, sizeof o.mac);
        p.offline_query = true;
      }
      // The index moves past each visited entry and wraps to min_addr after max_addr. On a break
      // the entry is not visited, so the next step starts at it.
      p.index = here >= p.max_addr ? p.min_addr : static_cast<uint16_t>(here + 1);
      if (stop) break;
    }
    // An empty batch means a whole round found nothing left to query: the window break cannot
    // occur on an empty batch, and a single entry always fits in one. The plan has ended and is
    // cleared.
    if (batch.empty()) {
      FASTCON_LOG(FA_DBG_LOG, "[FASTCON]clear cycle_query\n\r");
      clear_plan(p);
      cleared = true;
    }
  }
  // Database writes, queueing and publishing happen after the plan lock is released.
  for (uint16_t a : went_offline) {
    (void)fastcon_db_set_online(a, 0);
    fastcon_state().device_online_change.store(1);
  }
  if (!batch.empty()) (void)at_bypass_list_msg_add_queue(batch.data(), static_cast<int>(batch.size()));
  // After a plan ends, the device list is published once if any device changed online state.
  if (cleared) fastcon_online_change_check_send();
}

void fastcon_offline_device_query() {
  plan_t& p = plan();
  std::lock_guard<std::mutex> g(p.lock);
  // Probes run only while some device awaits probing and no plan is active, so they never mix with
  // a query cycle.
  if (!p.offline_query || p.counts != 0) return;
  bool any = false;
  for (auto it = p.offline.begin(); it != p.offline.end();) {
    offline_addr_t& o = it->second;
    if (!o.enable) {
      it = p.offline.erase(it);
      continue;
    }
    any = true;
    // Entered with online 0, so a device that fails its probe is not reported offline a second
    // time.
    cycle_query_addr_t& e = p.list[o.addr];  // adds the entry when new
    e.enable = 1;
    e.addr = o.addr;
    e.repeat = 1;
    e.online = 0;
    e.single = 0;
    e.check_online = 1;
    memcpy(e.mac, o.mac, sizeof e.mac);
    widen(p, o.addr);
    // 255 passes then disable the entry; at one pass a minute that is about four and a quarter
    // hours.
    if (o.check_time > 0) --o.check_time;
    if (o.check_time == 0) o.enable = 0;
    ++it;
  }
  p.index = p.min_addr;
  // With no probe left the flag is cleared, and probing stays off until a device goes offline
  // again.
  if (!any) p.offline_query = false;
  else fastcon_queue_notify();
}

// A second add for the same address replaces its entry and restarts its delay; mid is cut to eight
// characters.
void fastcon_pending_status_add(uint16_t addr, const char* mid, uint16_t delay_s) {
  plan_t& p = plan();
  std::lock_guard<std::mutex> g(p.lock);
  pending_t& e = p.pending[addr];
  snprintf(e.mid, sizeof e.mid, "%s", mid != nullptr ? mid : "");
  e.awaited = true;
  e.delay_time = delay_s;
}

// Every delay is decremented on each call, but at most one entry whose delay reached zero is
// queried per call. If two reach zero together, the one with the lower address goes now; the other
// keeps delay 0 and is taken on the next call.
bool fastcon_pending_status_step() {
  int due = -1;
  bool left = false;
  {
    plan_t& p = plan();
    std::lock_guard<std::mutex> g(p.lock);
    for (auto it = p.pending.begin(); it != p.pending.end();) {
      pending_t& e = it->second;
      if (e.delay_time > 0) --e.delay_time;
      if (!e.awaited || (e.delay_time == 0 && due < 0)) {
        if (e.awaited) due = it->first;
        it = p.pending.erase(it);
        continue;
      }
      ++it;
    }
    left = !p.pending.empty();
  }
  // The query runs after the lock is released because fastcon_part_device_query takes the same
  // non-recursive mutex.
  if (due >= 0) fastcon_part_device_query(fastcon_db_device_by_addr(due));
  return left;
}

// The ROWID column serves as each motion sensor's countdown. From 2 it goes to 1 and then 0. At 0
// it is stored as -1 and a default status is published once, and negative values are left alone.
void fastcon_body_sensor_step() {
  std::vector<host_fastcon_devcie_info_t> recs;
  for (const char* mid : fastcon_models_with(FA_MODEL_MOTION_SENSOR)) {
    std::vector<host_fastcon_devcie_info_t> of_model;
    (void)fastcon_info_sql_table_select(kivo_path(KIVO_PATH_FASTCON_DB), FA_TABLE, "MID", mid, &of_model);
    recs.insert(recs.end(), of_model.begin(), of_model.end());
  }
  for (host_fastcon_devcie_info_t& r : recs) {
    if (r.rowid > 0) {
      --r.rowid;
      (void)fastcon_info_sql_table_update(kivo_path(KIVO_PATH_FASTCON_DB), FA_TABLE, r.addr, "ROWID", r.rowid);
      FASTCON_LOG(FA_DBG_LOG, "[FASTCON]body_sensor_long_time_send device_info[%d].rowid num is %d\n\r", r.addr,
                  r.rowid);
    } else if (r.rowid == 0) {
      (void)fastcon_info_sql_table_update(kivo_path(KIVO_PATH_FASTCON_DB), FA_TABLE, r.addr, "ROWID", -1);
      fastcon_default_status(r, {0x21, 0x00, 0x01});
    }
  }
}

void fastcon_poll_answered(uint16_t addr) {
  plan_t& p = plan();
  std::lock_guard<std::mutex> g(p.lock);
  // Entries are disabled rather than erased, so the cycle skips them and the next offline pass
  // removes the probe.
  if (cycle_query_addr_t* e = find(p.list, addr)) e->enable = 0;
  if (offline_addr_t* o = find(p.offline, addr)) o->enable = 0;
  p.pending.erase(addr);
}

void fastcon_online_change_check_send() {
  // exchange reads and clears the flag in one step, so each change is published only once.
  if (fastcon_state().device_online_change.exchange(0) == 0) return;
  FASTCON_LOG(FA_DBG_LOG, "[FASTCON]fastcon online change\n\r");
  fastcon_online_event_send(fastcon_db_devices());
}

fastcon_plan_view_t fastcon_plan_view() {
  plan_t& p = plan();
  std::lock_guard<std::mutex> g(p.lock);
  return {p.counts, p.index, p.min_addr, p.max_addr, p.check_type, p.offline_query};
}

bool fastcon_plan_enabled(uint16_t addr, uint16_t* repeat) {
  plan_t& p = plan();
  std::lock_guard<std::mutex> g(p.lock);
  const cycle_query_addr_t* e = find(p.list, addr);
  // With no entry, repeat reads 0 and the address is reported not enabled.
  if (repeat != nullptr) *repeat = e != nullptr ? e->repeat : 0;
  return e != nullptr && e->enable != 0;
}

bool fastcon_offline_enabled(uint16_t addr, uint16_t* check_time) {
  plan_t& p = plan();
  std::lock_guard<std::mutex> g(p.lock);
  const offline_addr_t* o = find(p.offline, addr);
  if (check_time != nullptr) *check_time = o != nullptr ? o->check_time : 0;
  return o != nullptr && o->enable != 0;
}

// Every table and flag goes back to empty, so the next query starts from nothing.
void fastcon_poll_reset() {
  plan_t& p = plan();
  std::lock_guard<std::mutex> g(p.lock);
  clear_plan(p);
  p.offline.clear();
  p.pending.clear();
  p.offline_query = false;
}
