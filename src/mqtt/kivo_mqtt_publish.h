// Publishing to the cloud MQTT broker.
//
// The cloud MQTT service is not part of this build yet: mqtt_publish_api logs
// that the service is not available and refuses the message (-1).
#pragma once

#include <cstddef>

// Queues one message for the cloud broker on `topic` with `qos` (0..2) and the
// retain flag (1 = retained). 0 queued, -1 refused.
int mqtt_publish_api(const char* topic, int qos, int retain, const char* payload, size_t plen);
