// State of the cloud MQTT connection shared by its threads and the library's
// callbacks. Every flag crossing threads is atomic; `cv` is notified whenever
// a flag changes so waiting threads wake at once.
#pragma once

#include <MQTTAsync.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "mqtt/kivo_mqtt_cloud.h"
#include "mqtt/kivo_mqtt_lists.h"

struct kivo_mqtt_cloud_t {
  std::mutex sem_mqtt;     // serialises sends and client destruction
  std::mutex client_lock;  // guards `client`
  MQTTAsync client = nullptr;

  std::mutex info_lock;  // guards info, broker_host and server_uri
  MQTT_Info_t info{};
  std::string broker_host;
  std::string server_uri;  // of the connection made last

  std::atomic<int> subscribed{0};
  std::atomic<int> flag_connect_fail{0};
  std::atomic<int> flag_conlost{0};
  std::atomic<int> flag_sendloss{0};
  std::atomic<int> flag_timeout{0};
  std::atomic<int> flag_sendfail{0};
  std::atomic<int> flag_disc{0};
  std::atomic<int> first_connect{0};
  std::atomic<int> need_sleep{0};

  std::mutex extra_lock;  // guards extra_topics
  std::vector<std::string> extra_topics;

  // mqtt_pub_list / mqtt_pub_status_list: answers and control, and one
  // pending status per topic (at most 5000).
  kivo_mqtt_pub_queue pub{"cloud publish", {512, 1024 * 1024}, {5000, 2 * 1024 * 1024}};
  // mqtt_sub_rx_list: the receive thread routes 100 a second at most, so 256
  // waiting messages are answered within about three seconds.
  kivo_mqtt_rx_queue rx{"cloud receive", {256, 512 * 1024}};
  kivo_mqtt_thread_group threads;
  std::atomic<bool> stopping{false};
  std::atomic<bool> running{false};

  std::mutex wait_lock;  // paired with cv
  std::atomic<uint64_t> wake_gen{0};  // counts notifications (see kivo_mqtt_cloud_wait)
  std::condition_variable cv;
};

kivo_mqtt_cloud_t& kivo_mqtt_cloud();
// Wakes every thread waiting on the cloud state.
void kivo_mqtt_cloud_notify();
// Waits up to `ms` of clock time until pred() or the service stops. pred().
bool kivo_mqtt_cloud_wait(int64_t ms, const std::function<bool()>& pred);
// Sleeps `ms` of clock time; false when the service is stopping.
bool kivo_mqtt_cloud_sleep(int64_t ms);
// Starts a detached thread counted in the cloud thread group. 0 or -1.
int kivo_mqtt_cloud_thread(void* (*fn)(void*), void* arg, const char* name);

// Threads and callbacks of the other cloud files.
void* async_mqtt_list_pub(void* arg) noexcept;
void* mqtt_submessage_rx_handler(void* arg) noexcept;
int async_msgarrvd(void* context, char* topicName, int topicLen, MQTTAsync_message* message);
// Publishes the connection state on the event loop and the local bus.
void evn_mqtt_connect_publish(int connected);
