// Services of the status and device-report commands used by the pipeline and
// its event loop.
#pragma once

#include <cjson/cJSON.h>

// Scene-tag extras of an MQTT reply text: {"dev":1,"offline":[...]} when the
// text is a control with "SceneTag", else null. The caller owns the result.
cJSON* kivo_sceneTag_extras_res(const char* text);
// One step of the whole-house device check. 0 or -1.
int dev_checking_handle(void* ctx);
// Starts the upload of every online device's status over MQTT. 0 or -1.
int mqtt_upload_all_devices_status_thread();
