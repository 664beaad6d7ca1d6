// Shared helpers of the bus event handlers (not for other modules).
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <string>

#include "model/registry/kivo_devtypes.h"

// A member of `o` of the named type, or null (a wrong type is a missing member).
const char* bus_str(const cJSON* o, const char* name);
const cJSON* bus_num(const cJSON* o, const char* name);
const cJSON* bus_arr(const cJSON* o, const char* name);
const cJSON* bus_obj(const cJSON* o, const char* name);
// True when `topic` begins with `prefix`.
bool bus_topic_is(const char* topic, const char* prefix);
// Copies `src` into the fixed field `dst` (`n` bytes), cut to fit. False when cut.
bool bus_copy(char* dst, size_t n, const char* src);

// Re-queues `payload` into the request pipeline as a private copy, for the
// registered device `mac` (or none); the connection type follows the topic.
int dev_status_handle(const cJSON* payload, const char* mac, const char* topic);
// Queues `text` as a request of connection type `type` for device `mac`.
int bus_request_queue(const std::string& text, const char* mac, connect_type_t type);
// Moves a device to a room: {"subMac","roomid"}. 0, or -1.
int env_device_room_set_handle(const cJSON* payload, const char* topic);
// Posts event 4105 with the MQTT state `state` (1 or 2): the host status upload.
void bus_host_status_upload(int state = 1);
// Schedules the connection-status upload.
void bus_connect_upload_delay();

// Forgets device `mac`: a UDP device is released (kept, name cleared, told to
// reset), and so is a central controller when `release_centctrl` (a deletion
// notice; a web deletion removes it); any other is removed. 1 when it was
// registered.
int bus_device_forget(const char* mac, bool release_centctrl);
// The mini app's cloud restore request ("restore/cloud/touch"): handed to the
// backup service, or, where none runs, answered on "restore/cloud/result"
// with 500 for the file it named. The service's result, or -1.
int bus_cloud_restore_touch(const cJSON* plaintext);

int env_type_0_handle(const cJSON* plaintext, const char* sub, const char* topic);
int env_type_1_handle(const cJSON* plaintext, const char* sub, const char* topic);
int env_type_4_handle(const cJSON* plaintext, const char* sub, const char* topic);
int env_type_5_handle(const cJSON* plaintext, const char* sub, const char* topic);
int env_type_7_handle(const cJSON* plaintext, const char* sub, const char* topic);
int devInfoHttp_event_msg_handle(const char* topic, const cJSON* payload);
