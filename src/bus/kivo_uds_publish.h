// Bus publications used by the registry. The bus publication service is not
// built yet: these entry points log that it is not available and fail (-1).
#pragma once

#include "model/kivo_devtypes.h"

// Asks the bus for the status of a wired device (`type` 1 CAN, 2/14 RS-485).
int uds_subdev_status_check_publish(int type, const char* t, const char* mac);
// Announces a new sub-sub device under its parent.
int event_subsub_devinfo_publish(const kivo_subdev_list* subdev, const kivo_subdev_list* subsubdev);
// Publishes a persisted event of a sub-sub device.
int event_event_persistent_publish(const kivo_subdev_list* subdev, const kivo_subdev_list* subsubdev,
                                   const char* event);
