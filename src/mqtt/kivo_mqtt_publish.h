// Publishing to the cloud MQTT broker.
#pragma once

#include <cstddef>

// Queues one message for the cloud broker on `topic` with `qos` (above 2
// becomes 2) and the retain flag (retained only when exactly 1). A status
// report of a sub-device ("jsonStatus" topics other than the host's own)
// replaces any pending status of the same topic; everything else joins the
// control list, which is always sent first. 0 queued, -1 refused (null topic
// or payload, zero length, topic over 64 characters).
int mqtt_publish_api(const char* topic, int qos, int retain, const char* payload, size_t plen);
