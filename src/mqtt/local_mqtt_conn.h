// One client of the local broker: the asynchronous client, its flags, and
// the callbacks that keep them. Shared by the publishing pool and both
// subscription services.
//
// The connection reconnects by itself (automatic reconnection) and, once a
// subscription was acknowledged, subscribes its topics again after every
// reconnection: a restarted broker has forgotten the session.
#pragma once

#include <MQTTAsync.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct local_mqtt_conn_t {
  std::string clientid;
  MQTTAsync client = nullptr;
  std::atomic<int> flag_local_conlost{0};
  std::atomic<int> flag_connect_local_fail{1};
  // A connection start is under way: neither connected nor reported failed
  // yet. Such a client must not be destroyed and started again (its connect
  // may still succeed, and a second start with the same id makes the broker
  // take the session over from the first).
  std::atomic<bool> connecting{false};
  std::atomic<int> flag_subscribe_fail{0};
  std::atomic<bool> connected{false};
  std::atomic<int> sub_state{0};  // 0 none pending, 1 pending, 2 acknowledged, -1 refused
  std::mutex lock;                // guards topics; paired with cv
  std::condition_variable cv;     // connection and subscription changes
  std::vector<std::string> topics;  // acknowledged topics, sent again on reconnection
  // Called on the library's thread for every message (zero-terminated copies).
  std::function<void(local_mqtt_conn_t*, const char* topic, const char* payload)> on_message;
  // Called on the library's thread when the connection is lost (may be empty).
  std::function<void()> on_lost;
};

// Creates the client when there is none and starts a connection (time-out
// `timeout_s`). 0 started; -1 create failed; -2 callbacks refused; -3 the
// connection start was refused (the client is destroyed on -2 and -3).
int local_mqtt_conn_start(local_mqtt_conn_t* c, int timeout_s);
// Waits up to `ms` of clock time until the connection is up (or its first
// connection failed). True when it is up.
bool local_mqtt_conn_wait(local_mqtt_conn_t* c, int64_t ms);
// True when the library reported that the first connection of the client
// failed: it will not retry by itself, so the owner destroys and starts it
// again. A start still under way, or a lost connection being re-made by the
// library, is not failed.
bool local_mqtt_conn_failed(const local_mqtt_conn_t* c);
// Subscribes `topics` (QoS 2) in one request and waits up to `ms` for the
// acknowledgement. 1 acknowledged (topics remembered for reconnection),
// 0 no answer in time, -1 refused by the broker, -2 the request was refused.
int local_mqtt_conn_subscribe(local_mqtt_conn_t* c, const std::vector<std::string>& topics, int64_t ms);
// Publishes and waits up to 3000 ms for completion. 0 or the library's code;
// `refused` (when given) tells whether the library refused the message for
// itself (e.g. a bad topic), as opposed to the connection failing it.
int local_mqtt_event_pub_sync(local_mqtt_conn_t* c, const std::string& topic, const std::string& payload,
                              int retain, bool* refused = nullptr);
// Disconnects (when connected) and destroys the client.
void local_mqtt_conn_destroy(local_mqtt_conn_t* c);

// Global stop flag of the local service (tests).
bool local_mqtt_stopping();
