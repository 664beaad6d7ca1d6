// The heartbeat answer on the bus: a UDP device or central controller that
// beats through a board process gets {"t":"hbok"} under its own key.
#include <cstring>
#include <string>

#include "bus/kivo_uds_publish.h"
#include "bus/kivo_uds_publish_internal.h"
#include "model/identity/kivo_info.h"
#include "model/registry/kivo_devlist.h"
#include "mqtt/kivo_mqtt_crypt.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_timer.h"

int event_hb_handle(const cJSON* payload) {
  // A null payload is treated the same as one without a string "cid", and returns -1.
  const cJSON* cid = payload ? cJSON_GetObjectItemCaseSensitive(payload, "cid") : nullptr;
  if (!cJSON_IsString(cid)) {
    KIVO_LOGW("pack packet have not 'cid' key!\n");
    return -1;
  }
  const cJSON* rssi = cJSON_GetObjectItemCaseSensitive(payload, "RSSI");
  std::string mac, key;
  {
    // The registry lock is held only while the record is read and updated. mac and key are copied
    // out so that encryption and publishing run unlocked.
    auto lock = product_registry_lock();
    kivo_subdev_list* d = product_get_subdev_form_host(cid->valuestring);
    if (!d) {
      KIVO_LOGW("'%s' is not registered, heartbeat ignored\n", cid->valuestring);
      return -1;
    }
    // Registered devices of any other type are accepted silently (0), with no answer and no tick
    // update.
    if (d->dev_type != DEV_TYPE_UDP && d->dev_type != DEV_TYPE_CENTCTRL) return 0;
    d->hb_ticks = static_cast<unsigned long>(kivo_get_ticks());
    if (cJSON_IsNumber(rssi)) d->RSSI = rssi->valueint;
    mac = d->mac;
    key = d->key;
  }
  std::string sealed;
  if (!kivo_mqtt_encrypt(key, R"({"t":"hbok"})", &sealed)) {
    KIVO_LOGW("hbok for %s could not be encrypted\n", mac.c_str());
    return -1;
  }
  // Published with i = 2 on "/hbok/<product_get_mac_str>/<device mac>", from the host MAC to the
  // device.
  return bus_publish_text(bus_home_topic("/hbok", mac.c_str()).c_str(), product_get_host_mac_str(), mac, 2, sealed, 0);
}
