// The whole-house device check requested over the bus ("checkDevHttp"):
// lights and panels off, the services asked for their devices' online state,
// everything on again, and the devices still offline reported as failed.
#pragma once

#include <string>

#include "model/registry/kivo_devtypes.h"

// A "checkDevHttp" bus request (plaintext JSON) from the bus handlers. 0 or -1.
int kivo_dev_checking_handle(const char* plaintext, kivo_subdev_list_t* record);
// One step of the whole-house device check (timer thread and event 4112). 0 or -1.
int dev_checking_handle(void* ctx);
// The current default scene of a running check (-1 while none runs).
int kivo_dev_check_scene_id();
// The request id of the current or last check.
std::string kivo_dev_check_reqid();
// Test support: ends a running check and forgets its timer and request id.
void kivo_dev_check_reset_for_test();
