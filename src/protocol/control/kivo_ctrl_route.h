// The control router: hands a control command to one device or to every
// device of a type (and room) by the device's kind.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>

#include "model/registry/kivo_devtypes.h"

// Announces a binary command for `dev` on the local MQTT broker: the command
// (`len` bytes) encrypted with the device's key, in a package envelope from
// the host MAC to the device, on "/binRequest/<home MAC>/<device MAC>". 0 or -1.
int pub_binReques_event(const kivo_subdev_list_t* dev, const char* bincmd, size_t len);
// Routes `command` (`size` bytes) to `dev`. 0 or -1.
int product_subdev_ctrl_handle(kivo_subdev_list_t* dev, char* command, int size);
// Routes `command` to every registry entry of `type`. Last result, or -1.
int subdev_ctrl_batch_by_type(int type, const char* command);
// Routes `command` to every entry of `type` in room `roomId`. 0 or -1.
int subdev_ctrl_batch_by_roomid_devType(uint32_t roomId, int type, const char* command);

// Sets, applies or deletes a scene on a UDP or central-control device
// (if_default 1: the pending default scene). `cmd` and `reqId` may be null. 0 or -1.
int kivo_udpdev_set_scene(kivo_subdev_list_t* dev, int if_default, unsigned int sceneId, int operType,
                          const char* cmd, const char* reqId);
// Merges the names `opt` and values `p` into the device's stored status. 0 or -1.
int kivo_update_shadow_data(const cJSON* opt, const cJSON* p, kivo_subdev_list_t* dev);
// Runs a scene id on the fastcon network and the linked panels. 0 or -1.
int kivo_fastcon_scene_broadcast(unsigned int sceneId);
