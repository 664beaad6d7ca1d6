// Placeholder of the cloud MQTT publisher: the service is not available in
// this build, so every message is refused with a warning.
#include "mqtt/kivo_mqtt_publish.h"

#include "runtime/kivo_log.h"

int mqtt_publish_api(const char* topic, int qos, int retain, const char*, size_t plen) {
  KIVO_LOGW("cloud MQTT service is not available (topic %s, qos %d, retain %d, %zu bytes dropped)\n",
            topic ? topic : "NULL", qos, retain, plen);
  return -1;
}
