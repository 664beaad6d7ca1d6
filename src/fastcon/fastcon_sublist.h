// The device table kept in step with the host's sub-device registry: the full
// rebuild, the merge of newly added devices, and the list of devices the app
// has just added (queried, or given a default status, at the next rebuild).
#pragma once

#include <string>

// Deletes every row and writes one per fastcon sub-device of the registry
// (nothing happens while the registry holds no sub-device at all). Also binds
// the payload library to the current network key.
void fastcon_refresh_sublist();
// Writes every fastcon sub-device without deleting (an existing MAC only gets
// its address); a failed write asks for the full rebuild instead.
void fastcon_single_refresh_sublist();
// Asks for the full rebuild in 2 s.
int fastcon_all_refresh_list();
// Sets `online` of every registry fastcon device whose MAC contains `mac`.
void fastcon_update_device_online(const char* mac, int online);
// Remembers a device the app has just added.
void fastcon_new_device_remember(const std::string& mac);
