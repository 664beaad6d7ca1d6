// The control router: hands a control command to one device or to every
// device of a type (and room) by the device's kind.
#pragma once

#include "model/kivo_devtypes.h"

// Routes `command` (`size` bytes) to `dev`. 0 or -1.
int product_subdev_ctrl_handle(kivo_subdev_list_t* dev, char* command, int size);
// Routes `command` to every registry entry of `type`. Last result, or -1.
int subdev_ctrl_batch_by_type(int type, const char* command);
// Routes `command` to every entry of `type` in room `roomId`. 0 or -1.
int subdev_ctrl_batch_by_roomid_devType(uint32_t roomId, int type, const char* command);
