// Entry points of the fastcon lighting network used by the rest of the host.
#pragma once

#include <cstdint>

// Asks for the rebuild of the fastcon device table from the registry (in 2 s).
// 0.
int fastcon_all_refresh_list();
// Runs a scene id on the fastcon network and the linked panels. 0 or -1.
int kivo_fastcon_scene_broadcast(unsigned int sceneId);
// Switches the fastcon devices of room `sId` and kind `devType`: `pow` 0/1
// (2: brightness or curtain position, 3: colour temperature) with the values. 0 or -1.
int fastcon_device_all_ctrl(uint32_t sId, int pow, int devType, int lum, int colorTemp, int curPercent);
