// Publishing on the local event bus (the board's MQTT broker).
//
// The local MQTT service is not part of this build yet: mqtt_event_publish
// logs that the service is not available and refuses the message (-1).
// The topic under which pipeline replies of bus requests are published
// (`uds_send_topic`) is held here, behind a lock.
#pragma once

#include <cstddef>
#include <string>

// Queues `message` (`len` bytes) for the local broker on `topic`; retained
// when `retain` is 1. 0 queued, -1 refused.
int mqtt_event_publish(const char* topic, const char* message, size_t len, int retain);

// The topic for replies to requests that came over the bus (SOCKET_CONNECT_TYPE_UDS).
void uds_send_topic_set(const char* topic);
std::string uds_send_topic();
