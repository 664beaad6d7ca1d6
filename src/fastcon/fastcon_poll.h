// Status polling of the fastcon devices: the polling plan (which addresses to
// query, in batches of up to eight), the offline probe plan (devices that fell
// silent, re-probed every minute for about four hours), the pending-status
// table (lights queried a few seconds after a command) and the motion-sensor
// countdown.
//
// The plan tables are keyed by the 16-bit device address and hold only the
// addresses entered in them, so they cost memory per device, not per possible
// address. One mutex guards them, held only while entries are read or changed;
// queries are queued and statuses published after it is released.
#pragma once

#include <cstdint>
#include <vector>

#include "fastcon/fastcon_db.h"

// Whole-network query: every device that answers queries, six tries each.
// `check_online` 1: a device that never answers is marked offline.
void fastcon_whole_device_query(int check_online);
// Queries these devices alone (ten tries, offline check on); panels that do
// not answer get a default status instead.
void fastcon_part_device_query(const std::vector<host_fastcon_devcie_info_t>& recs);
// For devices the app has just added: queries, or one default status each.
void fastcon_new_part_device_query(const std::vector<host_fastcon_devcie_info_t>& recs);
// One probe of every device stored offline.
void fastcon_whole_offline_device_query();

// One step of the status cycle (handle thread): queues the next batch query,
// or clears the finished plan. Runs only when the general and scene rings are
// empty and no query is awaiting its answers.
void fastcon_status_query_cycle_check();
// Every 60 s: re-enters the offline devices into the plan.
void fastcon_offline_device_query();
// Every second while the pending-status timer runs: at most one address whose
// delay ran out is queried. True while addresses are still waiting (the timer
// runs on), false once the table is empty (the timer stops until the next
// entry).
bool fastcon_pending_status_step();
// Enters `addr` in the pending-status table, to be queried after `delay_s`.
void fastcon_pending_status_add(uint16_t addr, const char* mid, uint16_t delay_s);
// Each minute: the motion sensors' no-motion countdown.
void fastcon_body_sensor_step();

// A device answered: its plan, probe and pending entries end.
void fastcon_poll_answered(uint16_t addr);
// When the online-change flag is set: publishes the device list, clears it.
void fastcon_online_change_check_send();
// Publishes a synthetic status frame for `rec` ("AT+MDATA", address, 0x00,
// then `tail`), as the device would report it.
void fastcon_default_status(const host_fastcon_devcie_info_t& rec, std::initializer_list<uint8_t> tail);
void fastcon_default_status(const host_fastcon_devcie_info_t& rec, const uint8_t* tail, size_t len);

// Inspection and reset (tests and the service stop).
struct fastcon_plan_view_t {
  uint16_t counts, index, min_addr, max_addr, check_type;
  bool offline_query;
};
fastcon_plan_view_t fastcon_plan_view();
bool fastcon_plan_enabled(uint16_t addr, uint16_t* repeat);
bool fastcon_offline_enabled(uint16_t addr, uint16_t* check_time);
void fastcon_poll_reset();
