// The BLE provisioning dialogue at the pipeline level: the key exchange
// ("bind"), the network key and Wi-Fi credentials ("GnetDev"), the probe
// ("bleCheck"), the home binding ("homeBind") and the list of wired devices
// ("subBDev"). Packets arrive over BLE; the answers are the bt_send_*_make
// texts, which the pipeline wraps for the phone.
#include <cjson/cJSON.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bus/kivo_uds_publish.h"
#include "fastcon/fastcon_queue.h"
#include "model/identity/kivo_info.h"
#include "model/registry/kivo_devlist.h"
#include "model/registry/kivo_linkinglist.h"
#include "protocol/handlers/kivo_handle_ble.h"
#include "protocol/handlers/kivo_handle_bind.h"
#include "protocol/handlers/kivo_handle_hooks.h"
#include "protocol/handlers/kivo_handle_util.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_secret_log.h"
#include "wifi/kivo_wifi_manager.h"

namespace {

// The dis server named in "GnetDev" listens on this port.
constexpr uint16_t kDisPort = 1812;
// Largest home id that fits the 8 digits of a generated home MAC.
constexpr double kHomeIdMax = 99999999.0;
// Wired devices listed for "subBDev".
constexpr size_t kSubBDevMax = 200;

int reply_text(request_data_t* data, const std::string& text, aes_key_t key) {
  if (text.empty()) return -1;
  KIVO_LOGI("notify :%s\n", kivo_mask_payload(text).c_str());
  return kivo_handle_reply_text(data, text.c_str(), text.size(), key);
}

}  // namespace

std::vector<kivo_subdev_info_t> kivo_linking_copies(size_t max) {
  std::vector<kivo_subdev_info_t> out;
  kivo_subdev_info_list_t* list = product_get_host_list()->subLinkingList;
  if (!list) return out;
  std::lock_guard<std::mutex> g(list->lock);
  for (size_t i = 0; i < list->list.size() && out.size() < max; i++)
    if (list->list[i]) out.push_back(*list->list[i]);
  return out;
}

int request_bind_handle(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev) {
  if (!root || !data || !dev) return -1;
  const uint32_t count = product_subdev_info_list_count(product_get_host_list()->subLinkingList);
  const std::string text = bt_send_blekey_make(product_get_random_key().c_str(), static_cast<int>(count),
                                               product_get_host_mac_str().c_str());
  return reply_text(data, text, AES_KEY_TYPE_DEFAULT);
}

int request_GnetDev_handle(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev) {
  if (!root || !data || !dev) return -1;
  static const kivo_field_t fields[] = {
      {"GnetID", KIVO_FIELD_NUMBER, true, 0},  {"GnetKey", KIVO_FIELD_STRING, true, 8},
      {"BleinfoSend", KIVO_FIELD_NUMBER, true, 0}, {"ssid", KIVO_FIELD_STRING, true, 127},
      {"psw", KIVO_FIELD_STRING, true, 127},   {"host", KIVO_FIELD_STRING, true, 63},
  };
  const cJSON* f[6] = {};
  if (kivo_fields_get(root, fields, f) != KIVO_FIELDS_OK || f[0]->valuedouble < 0 ||
      f[0]->valuedouble > 4294967295.0) {
    KIVO_LOGW("package is invalid!\n");
    return 0;
  }
  const uint32_t gnet_id = static_cast<uint32_t>(f[0]->valuedouble);
  (void)product_set_host_info_gnetkey(f[1]->valuestring);
  (void)product_set_Gnetkey(f[1]->valuestring);
  (void)at_setinfo_msg_add_queue();
  (void)product_set_GnetID(gnet_id);
  (void)product_set_ssid(f[3]->valuestring);
  (void)product_set_wifiPsw(f[4]->valuestring);
  (void)product_set_dis_server_info(f[5]->valuestring, kDisPort);
  // The Wi-Fi manager joins on its own thread: starting the supplicant takes
  // seconds, and the pipeline answers every other device meanwhile. The
  // phone hears the outcome through the network monitor's confirmation.
  (void)kivo_wifi_join(f[3]->valuestring, f[4]->valuestring, [] { (void)kivo_hook_wifi_connect_confirm(); });
  const std::string text = bt_send_GnetOK_make(gnet_id, product_get_host_mac_str().c_str(),
                                               product_get_mid_str().c_str(), product_get_protocol_ver().c_str());
  return reply_text(data, text, AES_KEY_TYPE_RANDOM);
}

int request_bleCheck_handle(cJSON*, request_data_t*, kivo_subdev_list_t*) { return 0; }

int request_homeBind_handle(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev) {
  if (!root || !data || !dev) return -1;
  static const kivo_field_t fields[] = {
      {"t", KIVO_FIELD_STRING, true, 0},       {"homeId", KIVO_FIELD_NUMBER, true, 0},
      {"homeMac", KIVO_FIELD_STRING, true, 16}, {"homeKey", KIVO_FIELD_STRING, true, 16},
  };
  const cJSON* f[4] = {};
  if (kivo_fields_get(root, fields, f) != KIVO_FIELDS_OK || strcmp(f[0]->valuestring, "homeBind") != 0) {
    KIVO_LOGW("data illegal!\n");
    return -1;
  }
  const double home_id = f[1]->valuedouble;
  const char* home_mac = f[2]->valuestring;
  const char* home_key = f[3]->valuestring;
  const bool first = home_mac[0] == '\0' || home_key[0] == '\0';
  if (!std::isfinite(home_id) || home_id < 0 || home_id > (first ? kHomeIdMax : 2147483647.0)) {
    KIVO_LOGW("data illegal!\n");
    return -1;
  }
  if (first) {
    KIVO_LOGI("first host register\n");
    char mac[32];
    snprintf(mac, sizeof mac, "02C3D504%08d", static_cast<int>(home_id));
    (void)product_set_home_key(product_get_random_key().c_str());
    (void)product_set_homeId(static_cast<int32_t>(home_id));
    (void)product_set_mac_str(mac);
  } else {
    (void)product_set_mac_str(home_mac);
    (void)product_set_home_key(home_key);
    (void)product_set_homeId(static_cast<int32_t>(home_id));
  }
  const char* domain = kivo_field_str(root, "domain");
  if (domain) {
    (void)product_set_APIDomain(domain);
    (void)event_parameter_publish("domain", domain, -1);
  }
  int active = 0;
  if (kivo_field_int(root, "isActive", &active)) (void)product_set_active_status(active);
  const std::string text = bt_send_homeBindOk_make(product_get_mac_str().c_str(), product_get_home_key().c_str(),
                                                   product_get_homeHost_mid_str().c_str());
  return reply_text(data, text, AES_KEY_TYPE_RANDOM);
}

int request_subBDev_handle(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev) {
  if (!root || !data || !dev) return -1;
  const std::vector<kivo_subdev_info_t> devs = kivo_linking_copies(kSubBDevMax);
  // From "i" on (0 when absent); an index outside the list gives an empty list.
  int start = 0;
  const bool has_start = cJSON_GetObjectItemCaseSensitive(root, "i") != nullptr;
  if (has_start && (!kivo_field_int(root, "i", &start) || start < 0 || static_cast<size_t>(start) >= devs.size()))
    start = static_cast<int>(devs.size());
  std::string text;
  for (size_t i = static_cast<size_t>(start); i < devs.size(); i++) {
    if (!text.empty()) text += '#';
    text.append(devs[i].mac, strnlen(devs[i].mac, 16));
    text += '|';
    text.append(devs[i].mid, strnlen(devs[i].mid, 15));
  }
  KIVO_LOGI("pack_str:%s\n", kivo_mask_payload(text).c_str());
  return reply_text(data, bt_send_subBList_make(0, text.c_str()), AES_KEY_TYPE_RANDOM);
}
