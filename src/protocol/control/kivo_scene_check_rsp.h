// The subscription to the scene service's answers of scene-execution checks.
// Not part of this build yet: starting it logs that it is not available and fails.
#pragma once

// Subscribes to the scene-check answers. 0 or -1.
int start_subscribe_scene_check_rsp();
