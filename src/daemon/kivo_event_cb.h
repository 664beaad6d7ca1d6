// The pipeline's event-loop callback: numbered internal events (4097-4124)
// that other services post with kivo_event_loop_send, handled one at a time
// on the event-loop thread. The callback only enqueues requests or publishes.
//
// Contexts. Events about one device (4099, 4100, 4101, 4102, 4103, 4106,
// 4107, 4108, 4120, 4121, 4123) carry a malloc'd copy of the device's MAC
// (kivo_event_mac_ctx makes one); the callback looks the device up again under
// the registry lock, skips the event when it is gone and frees the copy.
// 4109, 4114, 4115, 4122 and 4124 carry malloc'd texts that the callback
// frees. 4104 and 4105 point at values that outlive the event (not freed);
// 4112, 4118 and 4119 contexts go to their services unchanged.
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

int kivo_event_loop_cb(kivo_event_loop_t event, void* ctx);

// A malloc'd copy of `mac` for a device event (null for null or over-long text).
void* kivo_event_mac_ctx(const char* mac);

// Default scene `sceneId`: bits 0-7 action (1 on, 2 off), 8-15 class id,
// 16-23 room id. 0 or -1.
int kivo_send_default_scene(unsigned int sceneId);
// Host status after a cloud MQTT state change (0 down, 2 connected). 0 or -1.
int kivo_send_hoststatus_to_mqtt(int* state);

// Test support: the syncDone burst counter and the CAN/485 sync flags.
int kivo_event_syncDone_repeat();
bool kivo_event_can_sync_flag();
bool kivo_event_485_sync_flag();
void kivo_event_cb_reset_for_test();
