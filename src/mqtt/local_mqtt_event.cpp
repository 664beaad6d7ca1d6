// Placeholder of the local bus publisher: the service is not available in
// this build, so every message is refused with a warning.
#include "mqtt/local_mqtt_event.h"

#include "runtime/kivo_log.h"

int mqtt_event_publish(const char* topic, const char*, size_t len, int retain) {
  KIVO_LOGW("local MQTT service is not available (topic %s, retain %d, %zu bytes dropped)\n",
            topic ? topic : "NULL", retain, len);
  return -1;
}
