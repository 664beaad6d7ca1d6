// Start-up and service wiring of the daemon.
//
// kivo_main() brings the foundations up in a fixed order, installs the
// product identity, loads the model configuration, opens the local sockets and
// the sub-device TCP server, and then kivo_init() starts every service thread
// from one table, in order. A last thread drives the periodic timers and
// main() waits on it for ever.
#pragma once

#include <cstddef>

// One row of the service table: a name for the log and the start function.
struct kivo_service_t {
  const char* name;
  int (*start)();
};

// The services kivo_init() starts, in order; `count` receives the row count.
const kivo_service_t* kivo_service_table(size_t* count);
// Starts every service of the table in order; a failing service is logged and
// start-up continues. Returns the result of the last one.
int kivo_init();

// Connects the registry's notifications to the bus publications.
void kivo_registry_hooks_install();

// The request service: installs the dispatch tables in the pipeline, starts
// the pipeline thread, the event loop with the daemon's event table and the
// 46 s heart-beat sweep timer. 0 or -1.
int kivo_request_service_start();

// The whole start-up sequence; returns only when the timer thread ends.
int kivo_main();

// The stand-by flag set and read by the bus handlers.
void kivo_set_standby_flag(int flag);
int kivo_get_standby_flag();

// System-image check before anything else is initialised: a new image in the
// data directory either replaces the installed one (then the board reboots)
// or, when identical, is deleted.
void uImage_Verify();

// Creates the repeating 10 s timer "wdt_timer" that refreshes the soft-watchdog
// file. 0, or -1 when the timer cannot be created.
int wdt_timer_start();
// One refresh of the soft-watchdog file (the timer's callback).
void kivo_soft_wdt_feed(void* ctx);

// Installs a device configuration package ("hestora_config_V*.tar.gz" in the
// data directory): unpacks it into the plug-in directory, moves its model
// files beside the parameter file and removes the package. 0 (also when there
// is none) or -1.
int kivo_subdev_config_upgrade_from_package();

// Factory reset: optional pre-events, an optional operation-log record, the
// wipe of stored identity and configuration, optional post-events, optional
// reboot.
void kivo_host_reset(void (*enter_handle)(), void (*exit_handle)(), unsigned char isReboot, const char* record);

// The two steps of the key reset around the wipe: each waits
// kKeyResetStepMs, so the cloud disconnect and the bus announcements leave
// before the stored identity goes, and the wipe settles before the reboot.
inline constexpr int kKeyResetStepMs = 7000;
void host_delete_preHanle();
void host_delete_postHanle();
