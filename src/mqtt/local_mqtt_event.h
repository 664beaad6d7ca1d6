// The host's clients of the board's local MQTT broker, which carries the
// local event bus.
//
//  - local_mqtt_service(): reads the broker account and the host random key
//    from the parameter file and starts the publishing pool (ten clients
//    "LocalPub_1".."LocalPub_10" draining one control and one status list,
//    control first) and the per-topic receive thread.
//  - mqtt_event_publish(): queues one message for the pool.
//  - local_sub_topic_3(): a client with a fixed topic list whose callback
//    runs on the MQTT library's thread.
//  - mqtt_local_event_subscribe(): per-topic callbacks served by a worker
//    thread of the client.
//  - local_mqtt_get_pack_str(): opens a package envelope.
//  - mqtt_event_callback(): the relay of local status reports to the cloud.
//
// Every client reconnects on its own after a lost connection and sends its
// subscriptions again once reconnected, so a restarted broker (which forgets
// sessions) still delivers to the host.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "mqtt/kivo_mqtt_lists.h"

// Callback of a subscription: zero-terminated topic and payload, valid for
// the call only.
typedef void (*local_mqtt_cb_t)(const char* topic, const char* payload);

// Starts the local MQTT service (once). 0, or -1 when already running.
int local_mqtt_service();

// Queues `message` (`len` bytes) for the local broker on `topic`; retained
// when `retain` is 1. A topic containing "jsonStatus" goes to the status
// list, any other to the control list. 0 queued, -1 refused.
int mqtt_event_publish(const char* topic, const char* message, size_t len, int retain);

// The topic for replies to requests that came over the bus (SOCKET_CONNECT_TYPE_UDS).
void uds_send_topic_set(const char* topic);
std::string uds_send_topic();

// Fixed-list subscription of `n` topics (QoS 2) for client `clientid`;
// returns n once the broker acknowledged them (it retries until then), -1 for
// bad arguments.
int local_sub_topic_3(const char* clientid, const char* const* topics, int n, local_mqtt_cb_t cb);

// Per-topic subscription: adds (topic, cb) to client `clientid` and
// subscribes the topic (QoS 2) unless the client already has it. The work
// runs on its own thread; the caller waits for it at most 30 s (then it goes
// on trying in the background). 0 subscribed, 1 still pending, -1 refused.
int mqtt_local_event_subscribe(const char* clientid, const char* topic, local_mqtt_cb_t cb);

// Parses a package envelope, decrypts its "pack" with `key` and parses the
// result; with `isplain` 1 returns a copy of its "plaintext" member only.
// Owned by the caller; null on any failure.
cJSON* local_mqtt_get_pack_str(const char* evt_str, const char* key, int isplain);

// The status relay of client "cloud_mqtt": forwards one local status report
// ("/jsonStatus/..." or "/fakeStatus/...") to the cloud under the home key.
void mqtt_event_callback(const char* topic, const char* evt_data);

// Reads one member of the parameter file through its one reader (the whole
// file, under the parameter-file lock): a string into `value` (`len` bytes
// with the terminator; a longer string is refused) or, with TYPE_NUMBER (1),
// an int. 0 or -1.
int get_data_from_config(const char* key, void* value, int len, int type);

// The host random key read by local_mqtt_service (empty before).
std::string local_mqtt_host_randomkey();

// Publishes a package envelope on the local bus: `pack_text` is encrypted by
// the key selector `i` (0: the home key when `cid` is the home MAC, else the
// host random key; 1: the fixed bus key; 2: sent as it is). 0 or -1.
int local_mqtt_pack_publish(const char* topic, const char* cid, const char* tcid, int i, const char* pack_text,
                            int retain);
// A bus payload {"mac","sub","mid","plaintext"} as text; `plaintext` is taken over.
std::string local_mqtt_bus_payload(const char* mac, const char* sub, const char* mid, cJSON* plaintext);

// ---- broker address and test support -------------------------------------

// The local broker URI (default "tcp://127.0.0.1:1883"); set before the
// service starts (tests point it at their own broker).
void local_mqtt_set_broker_uri(const char* uri);
std::string local_mqtt_broker_uri();
// Automatic-reconnection intervals in seconds (default 3 and 60).
void local_mqtt_set_retry_interval(int min_s, int max_s);
// Number of messages waiting in the control / status lists.
size_t local_mqtt_pub_ctrl_count();
size_t local_mqtt_pub_status_count();
// Bytes waiting in both publish lists, and the messages they dropped since
// start because they were full.
size_t local_mqtt_pub_bytes();
uint64_t local_mqtt_pub_dropped();
// Number of pool clients currently connected.
int local_mqtt_pool_connected();
// Calls `hook` (topic, is_ctrl) for every message a pool worker takes, in the
// order taken; null removes it.
void local_mqtt_set_take_hook_for_test(std::function<void(const std::string& topic, bool is_ctrl)> hook);
// Takes every message waiting in the control and status lists (control
// first), leaving them empty: tests of publications read what was queued
// without a pool running.
std::vector<kivo_mqtt_pub_msg_t> local_mqtt_pub_take_all_for_test();
// Stops every thread and client of the local service and empties its lists.
void local_mqtt_service_stop_for_test();
