// Device table rebuild and merge from the registry. See fastcon_sublist.h.
#include "fastcon/fastcon_sublist.h"

#include <unistd.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "fastcon/fastcon_cmd.h"
#include "fastcon/fastcon_db.h"
#include "fastcon/fastcon_poll.h"
#include "fastcon/fastcon_queue.h"
#include "fastcon/fastcon_state.h"
#include "fastcon/link/fastcon_debug.h"
#include "model/registry/kivo_devlist.h"
#include "platform/kivo_paths.h"

namespace {

// g_new_lock guards g_new_devices. fastcon_new_device_remember fills the list and
// new_devices_query empties it.
std::mutex g_new_lock;
std::vector<std::string> g_new_devices;

// Copies of the registry's fastcon devices, taken under the registry lock.
std::vector<host_fastcon_devcie_info_t> registry_fastcon(bool all_online, size_t* total) {
  std::vector<host_fastcon_devcie_info_t> out;
  size_t n = 0;
  product_subdev_for_each([&](kivo_subdev_list* dev) {
    // n counts every registry sub-device, fastcon or not, so *total says whether the registry
    // holds any sub-device at all, not how many records come back.
    ++n;
    if (dev->dev_type != DEV_TYPE_FASTCON) return true;
    host_fastcon_devcie_info_t r{};
    r.addr = dev->macId;
    snprintf(r.mac, sizeof r.mac, "%.12s", dev->mac);
    r.gid = static_cast<uint8_t>(dev->roomId);
    snprintf(r.mid, sizeof r.mid, "%.8s", dev->mid);
    // The merge path passes true, so every copied device is written as online whatever the
    // registry says.
    r.online = all_online ? 1 : dev->online;
    snprintf(r.status, sizeof r.status, "0");
    r.rowid = -1;
    out.push_back(r);
    return true;
  });
  if (total != nullptr) *total = n;
  return out;
}

void log_record(const char* what, const host_fastcon_devcie_info_t& r) {
  FASTCON_LOG(FA_DBG_LOG, "[FASTCON]refresh %s addr     = %d\n\r", what, r.addr);
  FASTCON_LOG(FA_DBG_LOG, "[FASTCON]refresh %s mac      = %s\n\r", what, r.mac);
  FASTCON_LOG(FA_DBG_LOG, "[FASTCON]refresh %s group id = %d\n\r", what, r.gid);
  FASTCON_LOG(FA_DBG_LOG, "[FASTCON]refresh %s mid      = %s\n\r", what, r.mid);
  FASTCON_LOG(FA_DBG_LOG, "[FASTCON]refresh %s online   = %d\n\r", what, r.online);
  FASTCON_LOG(FA_DBG_LOG, "[FASTCON]refresh %s status   = %s\n\r", what, r.status);
  FASTCON_LOG(FA_DBG_LOG, "[FASTCON]refresh %s rowid    = %d\n\r", what, r.rowid);
}

// The devices the app added since the last rebuild: queried, or given their
// default status; then the list is emptied and the adding flag cleared.
void new_devices_query() {
  std::vector<std::string> macs;
  {
    std::lock_guard<std::mutex> g(g_new_lock);
    // The swap takes the whole list and leaves it empty under the lock, and the database lookups
    // then run without it. A MAC remembered after this waits for the next rebuild.
    macs.swap(g_new_devices);
  }
  std::vector<host_fastcon_devcie_info_t> recs;
  for (const std::string& mac : macs) {
    // Only the first 12 characters of a remembered MAC are used for the lookup.
    std::vector<host_fastcon_devcie_info_t> one = fastcon_db_device_by_mac(mac.substr(0, 12).c_str());
    recs.insert(recs.end(), one.begin(), one.end());
  }
  if (!recs.empty()) fastcon_new_part_device_query(recs);
  // Cleared even when no device was remembered or none was found in the table.
  fastcon_state().sapp_new_device_add.store(0);
  FASTCON_LOG(FA_DBG_LOG, "[FASTCON]fastcon_refresh_sublist sapp_new_device_list: %d\n\r",
              static_cast<int>(macs.size()));
}

}  // namespace

void fastcon_refresh_sublist() {
  size_t total = 0;
  const std::vector<host_fastcon_devcie_info_t> recs = registry_fastcon(false, &total);
  fastcon_parser_key_refresh();
  const char* db = kivo_path(KIVO_PATH_FASTCON_DB);
  // With no sub-device at all the table is left as it is. A registry holding only other device
  // types still counts, so then every row is deleted and none is written.
  if (total > 0) {
    (void)fastcon_info_sql_table_delete(db, FA_TABLE, nullptr, 0);
    for (const host_fastcon_devcie_info_t& r : recs) {
      log_record("device", r);
      (void)fastcon_info_sql_table_insert(db, FA_TABLE, r);
    }
  }
  // Runs whether or not the table was rewritten.
  new_devices_query();
}

void fastcon_single_refresh_sublist() {
  const std::vector<host_fastcon_devcie_info_t> recs = registry_fastcon(true, nullptr);
  const char* db = kivo_path(KIVO_PATH_FASTCON_DB);
  for (const host_fastcon_devcie_info_t& r : recs) {
    log_record("single device", r);
    // Anything but 1 counts as a failure. The loop stops at the first one, so the records after it
    // are not written until the requested full rebuild rewrites every row.
    if (fastcon_info_sql_table_single_update(db, FA_TABLE, r) != 1) {
      // The file stays: one failed write is no reason to lose the table. The
      // full rebuild rewrites every row from the registry.
      FASTCON_LOG(FA_DBG_ERROR, "[%s]merge failed, full rebuild requested\n\r", "fastcon_single_refresh_sublist");
      (void)fastcon_all_refresh_list();
      break;
    }
  }
  new_devices_query();
  // Only raises the flag; unlike the full-rebuild path in fastcon_handle_step, no online-change
  // check is sent here.
  fastcon_state().device_online_change.store(1);
}

int fastcon_all_refresh_list() {
  // The rebuild itself runs on the handle thread once FT_SUBLIST_REFRESH expires.
  fastcon_timer_start(FT_SUBLIST_REFRESH, 2);
  return 0;
}

void fastcon_update_device_online(const char* mac, int online) {
  // An empty string would match every device through strstr, hence the early return.
  if (mac == nullptr || *mac == '\0') return;
  product_subdev_for_each([&](kivo_subdev_list* dev) {
    // A substring match: every fastcon device whose MAC contains `mac` anywhere is updated, not
    // just an exact match.
    if (dev->dev_type == DEV_TYPE_FASTCON && strstr(dev->mac, mac) != nullptr)
      dev->online = static_cast<uint8_t>(online);
    return true;
  });
}

void fastcon_new_device_remember(const std::string& mac) {
  std::lock_guard<std::mutex> g(g_new_lock);
  for (const std::string& m : g_new_devices)
    if (m == mac) return;
  // A MAC already in the list is ignored. Past 1000 entries new MACs are dropped without a log
  // line.
  if (g_new_devices.size() < 1000) g_new_devices.push_back(mac);
}
