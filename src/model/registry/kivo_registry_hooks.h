// Notifications from the registry to the services above it.
//
// The registry sits below the bus; where a change of the registry must be
// announced on the bus (a wired device to be asked for its status, a new
// sub-sub device, a persisted event of one), it calls the hook the daemon
// installed at start-up. Without a hook the notification is logged and fails
// (-1), as a publication that could not be sent.
//
// Hooks are called on the caller's thread; a hook may be called with the
// registry lock held, so it must only queue its publication (the bus
// publications hand their text to the publishing pool) and never take locks
// of services that call into the registry while holding their own.
#pragma once

#include "model/registry/kivo_devtypes.h"

struct kivo_registry_hooks_t {
  // Asks the bus for the status of a wired device (`type` 1 CAN, 2/14 RS-485).
  int (*status_check)(int type, const char* t, const char* mac) = nullptr;
  // Announces a new sub-sub device under its parent.
  int (*subsub_devinfo)(const kivo_subdev_list* parent, const kivo_subdev_list* child) = nullptr;
  // Publishes a persisted event of a sub-sub device.
  int (*event_persistent)(const kivo_subdev_list* parent, const kivo_subdev_list* child, const char* event) = nullptr;
};

// Installs (or, with a default-constructed value, removes) the hooks.
void product_registry_set_hooks(const kivo_registry_hooks_t& hooks);

// The notifications, through the installed hooks. The hook's result, or -1.
int product_registry_notify_status_check(int type, const char* t, const char* mac);
int product_registry_notify_subsub_devinfo(const kivo_subdev_list* parent, const kivo_subdev_list* child);
int product_registry_notify_event_persistent(const kivo_subdev_list* parent, const kivo_subdev_list* child,
                                             const char* event);
