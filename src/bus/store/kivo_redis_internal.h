// Shared steps of the scene and room store (not for other modules).
#pragma once

#include <cjson/cJSON.h>

#include <functional>
#include <string>

#include "bus/store/kivo_redis.h"

// A connection to the configured server (null, logged, on failure).
kivo_redis_ctx_ptr redis_connect_configured();
// Runs the scan script over every key matching `pattern`, handing each
// page's parsed JSON to `consumer`, which returns true to stop. 0 when the
// scan ran to its end or was stopped, -1 on a failed call or a reply of
// another shape.
int redis_scan(redisContext* c, const std::string& script, const char* pattern,
               const std::function<bool(const cJSON*)>& consumer);
