// The registry kept across restarts: the bound sub-devices (their identity,
// keys, names and rooms) and the room list, in "kivo_devlist.json" beside the
// parameter file.
//
// Without it a restart forgot every bound device until the mini app pushed
// the whole list again: LAN devices could not be decrypted, cloud commands
// found no device. The file is written whole and atomically (a power cut
// leaves the old or the new list) by one saver thread, woken whenever the
// table or the room list changes: the writer snapshots the registry under its
// lock and writes after releasing it, so no file work happens under the lock.
//
// File: {"rooms":[{"id","sId","name"}…],"devices":[{"mac","type","mid",
// "macId","roomId","name","noteName","hid","ver","vender","key","register",
// "devExt"}…]}. The mini app's pseudo entry and sub-sub devices are not kept
// (they announce themselves again). Restored devices start offline.
#pragma once

// Loads the file into the (empty) registry at start-up. Entries that fail
// their checks are skipped one by one. Number of devices restored, 0 when
// there is no file, -1 when the file is not a device list.
int product_registry_load();
// Writes the current registry to the file now. 0 or -1.
int product_registry_save();
// Marks the registry changed and wakes the saver (cheap; callable with the
// registry lock held).
void kivo_registry_changed();
// Starts the saver thread "registry_store" (once). 0 or -1.
int product_registry_store_start();
// Stops the saver after a pending save (tests and shutdown).
void product_registry_store_stop();
// Saves done by the saver thread since start (tests wait on it).
int product_registry_store_saves();
