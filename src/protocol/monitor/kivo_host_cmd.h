// Control commands addressed to the host itself ({"t":"cmd","sub":<home or
// host MAC>,"opt":[…],"p":[…]}): group control of a room's devices, the
// scheduled restart, and the cloud backup and restore settings. The start-up
// code installs host_cloud_cmd_handle as the control router's host hook.
#pragma once

#include <cjson/cJSON.h>

// 0, or -1 when the command is malformed, not for this host, or a part failed.
int host_cloud_cmd_handle(const char* cmd);
// Group control: "RoomID" (text) and "DevType" (number) required; an unknown
// room is refused before anything is published. 0 or -1.
int cmd_group_ctrl_handle(const char* cmd, const cJSON* opt, const cJSON* p);
// Scheduled restart: the switch, and the time ("<M>月<D>日<h>时<m>分", every
// field in range) with the interval. 0.
int cmd_restart_handle(const cJSON* opt, const cJSON* p);
// Cloud backup switch and web restore request. 0 or -1.
int cmd_web_backup_restore_handle(const cJSON* opt, const cJSON* p);
