// The sub-device registry: the host record, the table of sub-devices and
// their lookups, small ids, the type adapter, filters, the JSON arrays built
// from the table, sub-sub devices and rooms.
//
// Locking contract. One plain (non-recursive) registry lock guards the table,
// the counters, the room list and every entry's fields. Functions that return
// or take an entry pointer (lookups, add, the status text, sub-sub devices,
// small ids) must be called with the lock held, and the pointer is valid only
// while it stays held.
// Every other function takes the lock itself and must be called without it:
// taking it again on the thread that holds it stops the process with a
// message instead of deadlocking, so a nested section shows in the tests.
// Under the lock code only looks up, copies out and changes registry state;
// saves, commands, sends and publications come after it is released. What
// crosses threads is a copy of the MAC (or a snapshot); the consumer looks the
// entry up again and skips it when it is gone.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/kivo_owned_mutex.h"

#include "model/registry/kivo_devtypes.h"

// ---- host record and lock -------------------------------------------------

kivo_host_info_t* product_get_host_list();
using kivo_registry_guard = std::unique_lock<kivo_owned_mutex>;
[[nodiscard]] kivo_registry_guard product_registry_lock();
// True when the calling thread holds the registry lock.
bool product_registry_held();
// Copies the 8-character network key into the host record. Longer: "setting
// gnetkey is too biggrt", -1.
int product_set_host_info_gnetkey(const char* gnetkey);
// Frees every entry and clears counters, rooms, the mini-app flag and the
// linking lists (the lists themselves stay). Used by resets and tests.
void product_host_list_reset();

// ---- the table ------------------------------------------------------------

// Adds or updates the entry for subdev->mac; returns the table's entry or
// null. On success the table takes `subdev->devExt` (the caller's field is
// cleared); the caller's `data`, `binParam`, `binCmd`, `event_list` and
// sub-sub devices stay the caller's and are not copied. On null the caller
// keeps everything.
kivo_subdev_list* product_add_subdev_to_host(kivo_subdev_list* subdev);
kivo_subdev_list* product_get_subdev_form_host(const char* mac);
int product_delete_subdev_form_host(const char* mac);
kivo_subdev_list* product_get_indexdev_form_host(uint32_t index);
// Index of the first entry at or after `start_index` in room `roomId` (its
// plain fields copied to `copy` when given, see product_subdev_copy_plain), or -1.
int product_get_roomIddev_form_host(int start_index, uint32_t roomId, kivo_subdev_list* copy);
// Next entry of `type` from *start, advancing *start past it; null at the end.
kivo_subdev_list* product_get_dev_by_type(uint32_t* start, dev_type_t type);
uint32_t product_get_host_subdev_count();

// Copies the fixed fields of `src` into `dst`; every pointer member of `dst`
// is set to null, so the copy never aliases buffers of the registry.
void product_subdev_copy_plain(const kivo_subdev_list* src, kivo_subdev_list* dst);

// A copy of one entry that may cross threads.
struct kivo_subdev_snapshot_t {
  kivo_subdev_list_t rec{};  // fixed fields; pointer members are null
  std::string data;          // status text
  std::string devExt;
};
std::optional<kivo_subdev_snapshot_t> product_subdev_snapshot(const char* mac);
std::optional<kivo_subdev_snapshot_t> product_subdev_snapshot_at(uint32_t index);
// Calls `fn` for every entry in table order with the registry lock held;
// `fn` returns false to stop. `fn` must not add or remove entries.
void product_subdev_for_each(const std::function<bool(kivo_subdev_list*)>& fn);
// The same for a caller that already holds the registry lock.
void product_subdev_for_each_locked(const std::function<bool(kivo_subdev_list*)>& fn);
// Sets dev_socket.fd = -1 in every entry (and sub-sub device) holding `fd`;
// returns how many were cleared.
int product_subdev_clear_fd(int fd);

// Fills `out` from a device-list object {"mac","name","roomId","mid","hid",
// "key","ver","vender"[,"macId","devExt","devNoteName"]}. Missing, mistyped
// or over-long "mac"/"key"/"mid"/"hid" and an empty "mac"/"name" refuse the
// object (-1, `out` unchanged); "name"/"noteName"/"ver"/"vender" are cut at a
// UTF-8 boundary. "devExt" becomes a malloc'd text without backslashes owned
// by `out`. 0 on success.
int product_subdev_from_json(const cJSON* obj, kivo_subdev_list* out);
// Frees everything a record owns (data, buffers, devExt, events, sub-sub
// devices) and the record itself.
void product_subdev_free(kivo_subdev_list* dev);

// ---- status text ------------------------------------------------------------

// Replaces the status text of `dev` (its `data`) with a terminated copy of the
// first `len` bytes of `text`, in a buffer sized to the text (rounded up to a
// 64-byte step; a text of the same step reuses the buffer). `text` may point
// into the current status. A text of KIVO_SUBDEV_DATA_SIZE bytes or more is
// refused and the previous status kept (-1, not logged: the caller says what
// was refused); a null argument is -1 too. 0 on success; ends the process when
// memory is out. Takes the registry lock. Every write of `data` goes through
// here, and a record's `data` is null or a buffer made here.
[[nodiscard]] int kivo_subdev_set_data(kivo_subdev_list* dev, const char* text, size_t len);

// ---- types and filters ----------------------------------------------------

const char* product_get_subdev_type_str(int type);
int product_subdev_type_adapter(kivo_subdev_list* subdev);
int product_get_subdev_type_by_config(const char* mid);
dev_class_t get_dev_class_type_by_mid(const char* mid);
int product_dev_type_isPaired(int src_devType, int pair_devType, const char* ctx);
int product_subDevList_devType_count(kivo_subdev_list* const* list, uint32_t size, int filter);
// Arrays of objects {"mac","macId","name","roomId","mid","hid","key","ver",
// "vender"}; the caller owns the result.
cJSON* product_devList_subdev_jsonArry_get(kivo_host_info_t* host, uint32_t start, uint32_t max, int filter);
cJSON* product_get_fastcon_Id_List();
cJSON* product_get_BLE_Id_List();
// The same two lists for a caller holding the registry lock (the network id
// read before it was taken).
cJSON* product_get_fastcon_Id_List_locked(uint32_t gnet_id);
cJSON* product_get_BLE_Id_List_locked();

// ---- small ids --------------------------------------------------------------

bool assign_macId(kivo_subdev_list* dev);
int macId_allocate();
void macId_set(int v);
int macId_get();

// ---- sub-sub devices --------------------------------------------------------

kivo_subdev_list* product_add_subsubdev_to_host(kivo_subdev_list* subdev, const kivo_subdev_list* subsubdev);
kivo_subdev_list* product_get_subsubdev_form_host(const char* mac, const char* submac);
int product_subsubdev_event_insert(kivo_subdev_list* subdev, kivo_subdev_list* subsubdev, const char* event,
                                   int toPublish);
// Number of events queued on `subsubdev` (0 without a queue).
int product_subsubdev_event_count(const kivo_subdev_list* subsubdev);
// Copy of the queued events, oldest first (each cut to KIVO_SUBSUB_EVENT_TEXT_MAX).
std::vector<std::string> product_subsubdev_events(const kivo_subdev_list* subsubdev);

// ---- rooms -------------------------------------------------------------------

uint32_t product_get_roomId_form_rooomlist(uint8_t sId);
uint32_t roomId_to_sId(uint32_t roomId);
// The same for a caller holding the registry lock.
uint32_t roomId_to_sId_locked(uint32_t roomId);
