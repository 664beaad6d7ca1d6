// The daemon's wiring table: every hook through which a lower layer reaches a
// service above it, one row per hook, installed once at start-up.
//
// A hook exists only where a direct call would make two folders depend on
// each other (the registry announcing a change on the bus, the pipeline
// running the command handlers, the fastcon service handing a panel scene to
// the host's scene handling, ...); everything else calls down directly. A
// service not built yet is a placeholder function that records its call
// (runtime/kivo_seam_calls.h); where such a service sits behind a hook, its
// row installs the placeholder, so no hook is ever left empty.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "factory/kivo_factory.h"
#include "fastcon/fastcon_publish.h"
#include "model/identity/kivo_info.h"
#include "model/registry/kivo_registry_hooks.h"
#include "panel/kivo_panel_hooks.h"
#include "protocol/control/kivo_ctrl_route.h"
#include "protocol/handlers/kivo_handle_hooks.h"
#include "protocol/pipeline/kivo_pipeline.h"
#include "runtime/kivo_event_loop.h"
#include "schedule/kivo_timer_app.h"
#include "update/kivo_backup.h"

// What the request pipeline is given: its two dispatch tables, the writer of
// replies to local sockets and the call made when the pipeline thread ends.
struct kivo_pipeline_wiring_t {
  const request_handle_t* handles = nullptr;
  const request_send_handle_t* send_handles = nullptr;
  kivo_pipeline_writer_t writer = nullptr;
  void (*on_exit)() = nullptr;
};

// What the event loop is given when it starts: the handler of every event.
struct kivo_event_loop_wiring_t {
  kivo_event_loop_cb_t handler = nullptr;
};

// What the control router is given: the handler of commands addressed to the
// host itself.
struct kivo_control_wiring_t {
  kivo_host_cmd_hook_t host_cmd = nullptr;
};

// What the network monitor is given: whether the host is in factory mode.
struct kivo_monitor_wiring_t {
  int (*factory_mode)() = nullptr;
};

// Every hook of the program, grouped by the module that calls it.
struct kivo_wiring_t {
  kivo_event_loop_wiring_t event_loop;
  kivo_registry_hooks_t registry;
  kivo_info_hooks_t identity;
  kivo_pipeline_wiring_t pipeline;
  kivo_handle_hooks_t handlers;
  kivo_control_wiring_t control;
  kivo_monitor_wiring_t monitor;
  fastcon_hooks_t fastcon;
  timer_app_restart_hooks_t restart;
  kivo_backup_hooks_t backup;
  kivo_panel_hooks_t panel;
  kivo_factory_hooks_t factory;
};

// One row: the hook's name ("group.member") and the call that sets it in a
// wiring record; the call returns whether the hook is now set.
struct kivo_wiring_row_t {
  const char* hook;
  bool (*wire)(kivo_wiring_t& w);
};

// The rows, in table order; `count` receives the row count.
const kivo_wiring_row_t* kivo_wiring_table(size_t* count);

// Fills `w` from the table; returns the names of the rows whose target is
// empty.
std::vector<std::string> kivo_wiring_fill(kivo_wiring_t* w);
// The groups of `w` with an empty hook ("handlers.*"): a hook that no row
// sets, or one emptied since.
std::vector<std::string> kivo_wiring_unset(const kivo_wiring_t& w);

// Fills the record and installs it in every module. When a hook is unset,
// each is logged as an error, nothing is installed and the result is -1 (the
// daemon does not start half wired); otherwise 0.
int kivo_wiring_install();
// The record kivo_wiring_install installed (empty before): what a service
// that takes its hook when it starts (the event loop) is given.
const kivo_wiring_t& kivo_wiring_installed();
