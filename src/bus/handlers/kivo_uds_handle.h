// The host's main bus subscriber and what the event loop calls back into it.
//
// Received messages of client "master_control" are queued by the MQTT
// library's thread (local_env_receiver) and handled one after another on the
// receive thread "envt_rx_data_handler": each payload is split into JSON
// objects, each object opened as a package envelope and its bus payload
// dispatched by topic prefix through event_handle_map (kivo_uds_dispatch.cpp),
// the table from which the subscription list is also made.
#pragma once

#include "runtime/kivo_events.h"

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Event-loop events the bus posts (numbers owned by the event loop's wiring).
inline constexpr int32_t KIVO_BUS_EVENT_JSON_STATUS = KIVO_EVENT_JSON_STATUS;
inline constexpr int32_t KIVO_BUS_EVENT_MQTT_STATE = KIVO_EVENT_MQTT_STATE;
inline constexpr int32_t KIVO_BUS_EVENT_CONNECT_UPLOAD = KIVO_EVENT_CONNECT_UPLOAD;
inline constexpr int32_t KIVO_BUS_EVENT_MATCHING_TIMEOUT = KIVO_EVENT_MATCHING_TIMEOUT;
inline constexpr int32_t KIVO_BUS_EVENT_STATUS_SYNC_AGAIN = KIVO_EVENT_STATUS_SYNC_AGAIN;
inline constexpr int32_t KIVO_BUS_EVENT_ONLINE_SYNC_AGAIN = KIVO_EVENT_ONLINE_SYNC_AGAIN;
inline constexpr int32_t KIVO_BUS_EVENT_HTTP_DEL_DEVINFO = KIVO_EVENT_HTTP_DEL_DEVINFO;
inline constexpr int32_t KIVO_BUS_EVENT_HTTP_ROOM_INFO = KIVO_EVENT_HTTP_ROOM_INFO;

// Most messages waiting on the receive queue; a newer one is dropped.
inline constexpr size_t KIVO_BUS_RX_QUEUE_MAX = 1024;
// Largest payload taken from the broker; a longer one is dropped.
inline constexpr size_t KIVO_BUS_RX_MESSAGE_MAX = 64 * 1024;
// Stands in a filter for the home MAC, filled in when subscribing.
#define KIVO_BUS_FILTER_MAC "{mac}"

// One row of the topic table: the filter subscribed ("/#" at the end for a
// subtree, KIVO_BUS_FILTER_MAC for the home MAC) and its handler. The row's
// prefix, matched against received topics, is the filter up to the MAC or
// the trailing "/#".
typedef int (*event_handler_t)(const char* topic, const cJSON* payload);
struct event_handle_map_s {
  const char* filter;
  event_handler_t handler;
  const char* name;  // the handler's name, for logs and tests
};

// ---- receive path -------------------------------------------------------------

// Starts the receive thread (once). 0 or -1.
int kivo_uds_init();
// Subscribes the main topic set (client "master_control") and returns once
// the broker acknowledged it. 0 or -1.
int kivo_local_mqtt_sub();
// The main topic list, one filter per table row in table order, the home MAC
// filled in.
std::vector<std::string> kivo_bus_main_topics();
// Message callback of "master_control": queues a copy, nothing more.
void local_env_receiver(const char* topic, const char* evt_data);
// Opens one envelope and dispatches its payload. The handler's result, or -1.
int envt_subscribe_data_handle(const char* topic, const char* evt_data);
// The first row whose prefix begins `topic` runs. Its result, or -1.
int event_dispatch_handle(const char* topic, const cJSON* payload);
// The row that handles `topic` (first match), or null.
const event_handle_map_s* event_handle_match(const char* topic);
// The topic table (`*count` rows).
const event_handle_map_s* event_handle_map_rows(size_t* count);
// Length of a row's prefix: its filter up to the home MAC or the trailing "/#".
size_t event_handle_prefix_len(const event_handle_map_s& row);
// Messages dropped because the receive queue was full, and waiting now.
uint64_t kivo_bus_rx_dropped();
size_t kivo_bus_rx_pending();
// Stops the receive thread and empties the queue (tests).
void kivo_uds_stop_for_test();

// ---- pairing -------------------------------------------------------------------

// Creates the 30-minute pairing time-out, or restarts it when it exists.
void matching_timeout_timer_create();
void matching_timeout_timer_delete();
// The timer id, -1 while there is none.
int matching_timeout_timer_id();
// Ends a pairing that timed out (run by the event loop).
int matching_timeout_handler();
// Publishes the pairing state on "/host" ("matched" / "unmatch").
int evn_host_match_status_sync();
// Suspends (enter 1) or resumes (0) a pairing around a backup restore.
void match_change_by_backup_restore(int enter);

// ---- status checks after linking (event loop) ----------------------------------

// Starts the status check of `type` devices after `ms`. 0 or -1.
int sub_dev_status_sync_delay(unsigned int ms, int type);
// Starts the online check of `type` devices after `ms`. 0 or -1.
int sub_dev_online_sync_delay(unsigned int ms, int type);
// Timer-driven checks posted back through the event loop (ctx unused: the
// type is the one stored by the delay call).
int sub_dev_status_sync_again(void* ctx);
int sub_dev_online_sync_again(void* ctx);
