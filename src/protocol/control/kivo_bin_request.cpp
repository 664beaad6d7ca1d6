// The announcement of a binary command on the local MQTT broker, so the
// board's other processes see what the host sent to a binary device.
#include <string>

#include "model/identity/kivo_info.h"
#include "mqtt/kivo_mqtt_crypt.h"
#include "mqtt/local_mqtt_event.h"
#include "protocol/control/kivo_ctrl_route.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_secret_log.h"

int pub_binReques_event(const kivo_subdev_list_t* dev, const char* bincmd, size_t len) {
  if (!dev || !bincmd) {
    KIVO_LOG_INVALID_ARG("dev && bincmd");
    return -2;
  }
  std::string pack;
  if (!kivo_mqtt_encrypt(dev->key, std::string(bincmd, len), &pack)) {
    KIVO_LOGW("binRequest create failed\n");
    return -1;
  }
  const std::string topic = "/binRequest/" + product_get_mac_str() + "/" + dev->mac;
  KIVO_LOGI("binrequest is %s,topic  --> %s\n", kivo_mask_payload(pack).c_str(), topic.c_str());
  return local_mqtt_pack_publish(topic.c_str(), product_get_host_mac_str().c_str(), dev->mac, 2, pack.c_str(), 0);
}
