// Command handlers through which peers ask the host for status and through
// which sub-devices report their status, heartbeats, connections and
// acknowledgements; the status helpers other services use; the whole-house
// device check.
//
// Handlers run on the request pipeline thread with the registry lock held.
// Each either writes one reply into rsp_data (rsp_size, rsp_key) or leaves
// rsp_size 0; a result other than 0 suppresses the reply.
//
// Status texts. A device's status text lives in its registry entry's `data`,
// a buffer sized to the text (null until the first status), at most
// KIVO_SUBDEV_DATA_SIZE - 1 characters. Texts reach it from requests of up to
// 20480 bytes and from the model converters, so every write goes through
// kivo_subdev_status_store() (and so kivo_subdev_set_data()): a longer text is
// refused and the previous status is kept. Handlers that keep state on a
// record refuse a record that is not the registry's entry for its MAC (the
// pipeline's scratch record of an unknown sender), so nothing is allocated in
// a record that is cleared afterwards.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <string>

#include "model/registry/kivo_devtypes.h"
#include "protocol/pipeline/kivo_request.h"

// ---- handlers of the inbound table ------------------------------------------

int request_handle_status(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev);
int request_handle_dat(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev);
int request_handle_binStatus(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev);
int request_handle_statusCheckRes(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev);
int request_handle_jsonStatus(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev);
int request_handle_connect(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev);
int request_handle_hb(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev);
int request_handle_Utm(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev);
int request_handle_ret(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev);
int request_handle_res(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev);
int request_handle_binSubStatus(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev);
int request_handle_binSubEvent(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev);
int request_handle_configStatus(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev);
int request_handle_485Configure(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev);
int request_handle_upgrade(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev);
int request_handle_checkSceneExe(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev);
int request_handle_updown(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev);
int request_handle_getLoginInfo(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev);

// ---- status helpers ------------------------------------------------------------

// Longest status text a record keeps (the limit less the terminator).
inline constexpr size_t KIVO_SUBDEV_STATUS_MAX = KIVO_SUBDEV_DATA_SIZE - 1;
// Size of the scratch buffer a model converter writes into before its output
// is copied into a status buffer.
inline constexpr size_t KIVO_CONVERT_SCRATCH_SIZE = 20480;
// Size of a sub-sub device event text with its terminator.
inline constexpr size_t KIVO_SUBSUB_EVENT_BUF_SIZE = 2048;

// True when `dev` is the registry's own entry for its MAC (not a scratch or
// pseudo record). Takes the registry lock.
bool kivo_subdev_is_registered(const kivo_subdev_list_t* dev);
// Replaces dev->data with the first `len` bytes of `text`
// (kivo_subdev_set_data; the first status of a record is logged). A text longer than KIVO_SUBDEV_STATUS_MAX is refused:
// logged, previous status kept, -1. 0 on success; -2 for null arguments.
int kivo_subdev_status_store(kivo_subdev_list_t* dev, const char* text, size_t len);
// Stores a Base64 raw status in dev->binParam as
// {"base64Param":"<text>","originLength":<len>} (buffer rules: first use
// len + 256 bytes; replaced by len + 256 when len + 64 does not fit; else
// cleared and reused). Text that is not Base64 is refused (-1).
int kivo_subdev_binparam_store(kivo_subdev_list_t* dev, const char* b64);
// Decodes `input` with the model converter of `mid` into a scratch buffer and
// copies the result into dev->data when it fits. 0, or -1 (converter failed,
// result too long; previous status kept).
int kivo_subdev_status_decode(kivo_subdev_list_t* dev, const char* mid, const char* input);

// The model converter used for raw statuses (hex_to_json by default).
typedef int (*kivo_status_converter_t)(const char* mid, const char* input, char* output);
// Test support: replaces the converter (null restores hex_to_json).
void kivo_status_set_converter_for_test(kivo_status_converter_t fn);
// Calls the current converter.
int kivo_status_convert(const char* mid, const char* input, char* output);

// "UBind": a device, a central controller or the mini app binds itself.
int request_handle_UBind(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev);
// "cmd" and "jsonCmd": routes the control command and answers "res" at once.
int request_handle_jsonCmd(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev);
// Merges the names `opt` and values `p` into the device's stored status
// {"t":"dat","cols":[…],"dat":[…]}: a known name gets the new value, a new one
// is appended; a missing status is created from them. 0 or -1.
int kivo_update_shadow_data(const cJSON* opt, const cJSON* p, kivo_subdev_list_t* dev);
// Announces a device's new status on the bus. 0.
int kivo_jsonStatus_handle(kivo_subdev_list_t* dev);
// Takes "hid" from the device's status text and publishes the device's
// information when it changed. 0, or -1.
int update_hid_from_dat(kivo_subdev_list_t* dev);
// Copies the status of one channel of a multi-channel fastcon switch to its
// registered sibling channels. 0, or -1.
int fastcon_switch_status_sync(kivo_subdev_list_t* dev);
// Adds the "opt"/"p" pairs of `status` to `out` as name -> value. Number of
// names scanned, or -1.
int kivo_cjson_array_to_keypair(const cJSON* status, cJSON* out);
