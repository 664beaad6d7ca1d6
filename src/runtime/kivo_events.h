// The numbered internal events (4097-4124) that services post to the event
// loop with kivo_event_loop_send, and the contexts they carry.
//
// Contexts. Events about one device (4099, 4100, 4101, 4102, 4103, 4106,
// 4107, 4108, 4120, 4121, 4123) carry a malloc'd copy of the device's MAC
// (kivo_event_mac_ctx makes one); the handler looks the device up again under
// the registry lock, skips the event when it is gone and frees the copy.
// 4109, 4114, 4115, 4122 and 4124 carry malloc'd texts that the handler
// frees. 4104 (the scene id) and 4105 (the cloud connection state) carry a
// value in the pointer itself (kivo_event_value_ctx). 4112, 4118 and 4119
// contexts go to their services unchanged. The handlers are the daemon's
// event table.
#pragma once

#include <cstdint>

#include "runtime/kivo_event_loop.h"

enum : kivo_event_loop_t {
  KIVO_EVENT_ERASE_RESTART = 4097,
  KIVO_EVENT_SCAN = 4098,
  KIVO_EVENT_SYNC_DEV = 4099,
  KIVO_EVENT_JSON_STATUS = 4100,
  KIVO_EVENT_BIN_CMD = 4101,
  KIVO_EVENT_DEVINFO = 4102,
  KIVO_EVENT_SYNC_DONE = 4103,
  KIVO_EVENT_DEFAULT_SCENE = 4104,
  KIVO_EVENT_MQTT_STATE = 4105,
  KIVO_EVENT_MINIAPP_RES = 4106,
  KIVO_EVENT_JSON_STATUS_MQTT = 4107,
  KIVO_EVENT_BIN_STATUS = 4108,
  KIVO_EVENT_ROOM_LIST = 4109,
  KIVO_EVENT_DEV_CHECKING = 4112,
  KIVO_EVENT_TIMER_BROADCAST = 4114,
  KIVO_EVENT_TIMER_INFO = 4115,
  KIVO_EVENT_CONNECT_UPLOAD = 4116,
  KIVO_EVENT_MATCHING_TIMEOUT = 4117,
  KIVO_EVENT_STATUS_SYNC_AGAIN = 4118,
  KIVO_EVENT_ONLINE_SYNC_AGAIN = 4119,
  KIVO_EVENT_DEVINFO_NEWLY = 4120,
  KIVO_EVENT_HTTP_DEVINFO = 4121,
  KIVO_EVENT_HTTP_DEL_DEVINFO = 4122,
  KIVO_EVENT_HTTP_DEVINFO_NEWLY = 4123,
  KIVO_EVENT_HTTP_ROOM_INFO = 4124,
};

// A malloc'd copy of `mac` for a device event (null for null or over-long text).
void* kivo_event_mac_ctx(const char* mac);

// A value carried in the context pointer itself, and back.
inline void* kivo_event_value_ctx(intptr_t value) { return reinterpret_cast<void*>(value); }
inline intptr_t kivo_event_ctx_value(const void* ctx) { return reinterpret_cast<intptr_t>(ctx); }
