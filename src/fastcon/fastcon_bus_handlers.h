// Handlers of the fastcon topic table and the translation of a converted
// request into queued radio commands. All run on the fastcon main thread.
#pragma once

#include <cjson/cJSON.h>

#include "fastcon/fastcon_db.h"

void fastcon_ctrl_handle(const char* topic, const char* event);
void fastcon_device_delete_handle(const char* topic, const char* event);
void fastcon_key_handle(const char* topic, const char* event);
void fastcon_status_handle(const char* topic, const char* event);
void fastcon_scene_lock_handle(const char* topic, const char* event);
void fastcon_scene2_lock_handle(const char* topic, const char* event);
void fastcon_query_device_handle(const char* topic, const char* event);
void fastcon_device_bind_handle(const char* topic, const char* event);

// Queues the radio commands of `conv`, the per-model codec's output for one
// request to the device `rec` (first matching form wins). 0, or -1 when the
// request had no usable form or a command was refused.
int fastcon_cmd_to_at(const cJSON* conv, const host_fastcon_devcie_info_t& rec);
// The codec's output for `request` to a device of model `mid`; null on failure.
cJSON* fastcon_json_to_hex(const char* mid, const cJSON* request);
// The fields of an opened event: its "plaintext" object when it has one,
// else the event itself.
const cJSON* fastcon_event_body(const cJSON* msg);
// Forgets a device: written to the deleted-device table, told to leave the
// network, removed from the device table.
void fastcon_forget_device(const char* mac);
