// The reply topic of bus requests, shared between the bus handlers that set
// it and the socket writer that publishes under it.
#include <mutex>

#include "mqtt/local_mqtt_event.h"

namespace {
std::mutex g_lock;
std::string g_topic;
}  // namespace

void uds_send_topic_set(const char* topic) {
  std::lock_guard<std::mutex> g(g_lock);
  g_topic = topic ? topic : "";
}

std::string uds_send_topic() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_topic;
}
