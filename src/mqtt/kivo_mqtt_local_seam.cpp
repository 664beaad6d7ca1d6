// Placeholder body of the local MQTT client: not available in this build;
// the call is logged and fails.
#include "mqtt/kivo_mqtt_local.h"

#include "runtime/kivo_log.h"

int delete_mqtt_retain(const char* topic) {
  KIVO_LOGW("local mqtt service is not available (retain %s)\n", topic ? topic : "");
  return -1;
}
