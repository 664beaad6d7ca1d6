// The user-timer packets of the cloud: "AddTiming", "DeleteTiming" and
// "UpdateTiming".
#pragma once

#include <cjson/cJSON.h>

#include "protocol/pipeline/kivo_request.h"

// {"t","mac","timeid"[,"mday","hour","min","action","enable"]}: changes the
// timers of the device "mac" (per switch channel for a central controller)
// and answers {"t":"tres","r","timeid","mac"} in a bus message from the host,
// as plain text; the bus reply topic becomes "TimerRsp/<home>/<sender>". r:
// 200 done; 500 refused (missing or invalid member, unknown device, no such
// timer, no legal switch name); for "AddTiming" also 501 the timer id exists
// and 503 the device's (or channel's) limit is reached. After a change the
// request is published as a timer broadcast and the whole list as timer
// information. Another "t": -1, no answer.
int request_handle_time(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev);
