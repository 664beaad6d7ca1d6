// The fastcon service's side of the local event bus: its subscriptions, its
// event list and main thread, the topic table, the envelope readers and the
// splitting of multi-part events.
//
// The subscription callback (MQTT library thread) only appends a copy of each
// event to the list; the main thread takes them one at a time, in arrival
// order, splits each payload into its JSON items and runs every table row
// whose prefix begins the event's topic (every match, in table order).
// Handlers live in fastcon_bus_handlers.cpp.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <string>
#include <vector>

// Bounds of an event: its text, one of its parts, the number of parts.
inline constexpr size_t FASTCON_EVENT_MAX = 102400;
inline constexpr size_t FASTCON_PART_MAX = 16384;
inline constexpr size_t FASTCON_PARTS_MAX = 256;

typedef void (*fastcon_event_handle_t)(const char* topic, const char* event);
// One row of the topic table: the filter subscribed (a trailing "/#" for a
// subtree; the prefix matched is the filter without it) and its handler.
typedef struct fastcon_event_handle_map {
  const char* topic;
  fastcon_event_handle_t handle;
} fastcon_event_handle_map_t;

// The topic table, and the subscription list made from it (each filter once,
// in table order).
const fastcon_event_handle_map_t* fastcon_event_handle_map(size_t* count);
std::vector<const char*> fastcon_sub_topics();

// Starts the subscriber and the main thread. 0 or -1.
int fastcon_bus_start();
// Stops them (tests).
void fastcon_bus_stop();
// The subscription callback: queues a copy of the event (refused when its
// text is FASTCON_EVENT_MAX bytes or more).
void fastcon_env_receiver(const char* topic, const char* payload);
// Runs one event as the main thread does: split into items, dispatched.
void fastcon_event_process(const char* topic, const char* payload);
// Runs every row matching `topic` with one JSON item.
void fastcon_event_dispatch_handle(const char* topic, const char* event);

// Splits `event` into its top-level JSON objects by brace matching. False
// (logged, nothing handled) when the event, a part or the number of parts is
// over its bound.
bool fastcon_event_parts(const char* event, std::vector<std::string>* parts);

// Opens an envelope: null for a response (integer "r") or on any error. The
// pack is decrypted with the host random key.
cJSON* fastcon_event_pack_get(const char* event);
// Control requests: only for a "tcid" naming a device of the device table;
// the pack is decrypted with the home key.
cJSON* fastcon_request_event_pack_get(const char* event);
