// The control router: hands a control command {"t":"cmd","opt":[…],"p":[…],…}
// to one device or to every device of a type (and room) by the device's
// kind, converts JSON commands into binary ones through the model plug-in,
// and applies scenes, rooms and the report frequency to binary devices.
//
// `dev` arguments are registry entries used with the registry lock held by
// the caller, or records the caller owns (such as a pseudo record of a kind).
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>

#include "model/registry/kivo_devtypes.h"

// Announces a binary command for `dev` on the local MQTT broker: the command
// (`len` bytes) encrypted with the device's key, in a package envelope from
// the host MAC to the device, on "/binRequest/<home MAC>/<device MAC>". 0 or -1.
int pub_binReques_event(const kivo_subdev_list_t* dev, const char* bincmd, size_t len);

// Routes `command` (at most `size` characters) to `dev` by its dev_type. 0
// (also when the route ends without error, or the type takes no commands) or -1.
int product_subdev_ctrl_handle(kivo_subdev_list_t* dev, char* command, int size);
// Routes `command` to the registry entry of `mac` (looked up under the lock). 0 or -1.
int kivo_ctrl_route_mac(const char* mac, const char* command);
// Routes `command` to every registry entry of `type` (1..14; only the first
// OPGATEWAY). The last route's result, or -1 for bad arguments.
int subdev_ctrl_batch_by_type(int type, const char* command);
// Routes `command` to every entry of `type` in room `roomId`. 0 or -1.
int subdev_ctrl_batch_by_roomid_devType(uint32_t roomId, int type, const char* command);

// Converts a JSON command into the device's binary command with its model's
// "json_to_hex" plug-in, framing the command with the device's raw status and
// version. The result must fit `bufsize` (terminator included). 0 or -1.
int kivo_json_to_hex_to_buffer(const char* json_cmd, const kivo_subdev_list_t* dev, char* buffer, int bufsize);

// Commands addressed to the host itself (group control, scheduled restart,
// backup and restore) are handled above this layer: the start-up code installs
// the handler. Returns the handler's result.
typedef int (*kivo_host_cmd_hook_t)(const char* cmd);
void kivo_ctrl_route_set_host_hook(kivo_host_cmd_hook_t hook);
// Test support: replaces the plug-in call (mid, input, output) -> result.
typedef int (*kivo_json_to_hex_fn_t)(const char* mid, const char* input, unsigned char* output);
void kivo_ctrl_route_set_converter_for_test(kivo_json_to_hex_fn_t fn);

// Sets, applies or deletes a scene on a UDP or central-control device
// (if_default 1: the pending default scene). `cmd` and `reqId` may be null. 0 or -1.
int kivo_udpdev_set_scene(kivo_subdev_list_t* dev, int if_default, unsigned int sceneId, int operType,
                          const char* cmd, const char* reqId);
// Sets a binary device's report frequency to 60 s. 0 or -1.
int kivo_udpdev_set_reportFreq(kivo_subdev_list_t* dev);
// Tells a binary device its room ({"t":"binCmd","roomId":…}, queued). 0 or -1.
int kivo_udpdev_set_roomId(const kivo_subdev_list_t* dev, uint32_t roomId);
