// The host's connection to the cloud MQTT broker.
//
// At start the host asks the dispatch server (host and port held by the
// identity store) for the broker's address and account, connects, subscribes
// its request, time, air-management and room-map topics and then serves two
// lists: answers and control messages first, sub-device status reports
// second. A monitor rebuilds the connection (with a new dispatch query) when
// it is lost or condemned by repeated send failures. Received requests go
// into the request pipeline; some topics are relayed onto the local bus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "mqtt/kivo_mqtt_publish.h"

// Broker settings from the dispatch answer (never stored on disk). `host`
// holds the URI "tcp://<IPv4>:<port>".
typedef struct MQTT_Info {
  char host[30];
  char port[6];
  char username[30];
  char password[30];
} MQTT_Info_t;

// Connection state values.
enum mqtt_status_t : int { FAILE_STATE = -1, INITAL_STATE = 0, SUCCESS_STATE = 1 };

// One received cloud message as queued for the receive thread.
typedef struct mqtt_sub_msg {
  char topic[65];
  char payload[1985];  // up to 1984 characters and the terminator
} mqtt_sub_msg_t;
constexpr size_t KIVO_MQTT_RX_PAYLOAD_MAX = sizeof(mqtt_sub_msg_t::payload) - 1;

// Started once by kivo_init: the cloud service thread, then the local
// subscriber "cloud_mqtt" of the status relay (waited for at most 30 s). 0.
int service_mqtt();
// The service thread's body: lists, dispatch query, then the connect,
// monitor, publish and receive threads.
void* MQTT_service_init(void* arg) noexcept;

// Subscribes extra topics (QoS 1) on a thread of its own once connected;
// they are subscribed again after every reconnection. 0 or -1.
int cloud_sub_topic(const char* const* topics, int n);
// Disconnects from the cloud broker and destroys the client.
void cloud_mqtt_disconnect();

// One dispatch query. 0 filled `MQTT_Info`, -1 failed.
int MQTT_Init();
// Repeats MQTT_Init until it succeeds: 3 x n s after failed attempt n,
// 60 s from the 20th attempt on. 0, or -1 when the service is stopped.
int get_paras_from_dis();
// Wait after failed dispatch attempt `n` (1-based), in milliseconds.
int64_t kivo_mqtt_dis_retry_wait_ms(int n);
// Parses a dispatch answer: {"pack": text}, text decrypted with `key` holding
// {"mqttInfo":{"host","port","username","password"},"nluInfo":{...}}. Every
// member is type-checked; a value that does not fit its field fails (-1).
// `broker_host` receives the broker's host name; `info->host` is left empty
// (it becomes the URI after resolution).
int kivo_mqtt_dis_parse(const char* answer, const std::string& key, MQTT_Info_t* info, std::string* broker_host,
                        std::string* nlu_host, int* nlu_port);
// A copy of the current broker settings.
MQTT_Info_t kivo_mqtt_info();

// Client id: home MAC, "-", the last six characters of the host MAC. `buf`
// holds at least 64 bytes. 0 or -1.
int get_mqtt_client_id(char* buf);

// Failed connections to one broker address, 1 s apart, after which the
// dispatch server is asked again for the broker.
constexpr int KIVO_MQTT_CONNECT_FAILURES_BEFORE_DISPATCH = 5;

// Published connection state (2 = connected).
int kivo_mqtt_connect_state();
// 1 once the first subscription succeeded.
int kivo_mqtt_subscribed();
// Number of messages waiting in the control / status lists, and copies of
// their topics in order (tests and diagnostics).
size_t kivo_mqtt_ctrl_count();
size_t kivo_mqtt_status_count();
std::string kivo_mqtt_queue_dump(bool ctrl);
// Messages waiting in the receive list, and the messages the cloud lists
// (publish and receive) dropped since start because they were full.
size_t kivo_mqtt_rx_count();
uint64_t kivo_mqtt_dropped_count();
// Pauses publishing and monitoring (1) or resumes (0).
void kivo_mqtt_set_need_sleep(int on);
// Queues a received message as the library callback does (tests): 0 queued,
// -1 dropped (empty, too long).
int kivo_mqtt_rx_inject(const char* topic, const char* payload, size_t len);
// Routes one received message (the receive thread's work).
void mqtt_submessage_route(const char* topic, const char* payload);

// Test support: stops every cloud thread, destroys the client, clears the
// lists and flags. The service can then be started again.
void kivo_mqtt_cloud_stop_for_test();
// Test support: starts the service thread without the local subscriber.
int kivo_mqtt_cloud_start_for_test();
