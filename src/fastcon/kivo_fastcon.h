// Entry points of the fastcon lighting network used by the rest of the host.
// Each queues radio commands or publications and returns at once; results
// are 0, or -1 for a refused argument or an unknown device.
#pragma once

#include <cstdint>

// Asks for the rebuild of the fastcon device table from the registry (in 2 s).
// 0.
int fastcon_all_refresh_list();
// Runs a scene id on the fastcon network and reports it to the panels. 0, or
// -1 for an id outside 1..0xFFFFFF.
int kivo_fastcon_scene_broadcast(unsigned int sceneId);
// Group control of the fastcon devices of room `sId` (0: every room):
// curtains (devType 7: `pow` 0 closed, 1 open, otherwise `curPercent`; other
// brands' curtains of the room are commanded too) or lights (devType 8: `pow`
// 0 off, 1 on, otherwise `lum` 1..100, or `pow` 3 with `colorTemp` in
// kelvin). 0 or -1.
int fastcon_device_all_ctrl(uint32_t sId, int pow, int devType, int lum, int colorTemp, int curPercent);
// Moves one device to room `sub_roomid` (a multi-gang switch's sub-device id
// carries its key number in its last two digits).
int fastcon_room_set_handle(const char* sub_mac, const char* sub_mid, int sub_roomid);
// A device removed in the app: remembered as deleted, told to leave the
// network, dropped from the device table.
int fastcon_device_applet_delete_handle(const char* mac);
// A device just added by the app: sent its room, queried at the next rebuild.
int new_online_device_list(const char* mac);
// Runs scene `id` on the radio network and reports it to the panels.
void fastcon_scene_run(uint32_t id);
// The states devices are assumed to take after a second-generation panel scene.
void fastcon_linkpad2_assumed_states(uint32_t id);
// Commands other brands' curtains of room `room` (0: every room) on the radio
// network to `percent`, one by one. 0, or -1 when a command was refused.
int three_parties_curtain_group_ctrl(uint32_t room, uint8_t percent);
