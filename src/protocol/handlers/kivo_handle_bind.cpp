// "UBind": a LAN device, a central controller or the phone mini app binds
// itself to the host. The record is the pipeline's: the sender's registry
// entry, or the scratch record of a new sender whose mac is the sender's.
// The members present are copied into it, a new or changed sender is added
// to the registry, and the answer tells it the home it now belongs to.
#include <cstdio>
#include <cstring>
#include <string>

#include "fastcon/fastcon_state.h"
#include "model/identity/kivo_info.h"
#include "model/registry/kivo_devlist.h"
#include "mqtt/kivo_mqtt_local.h"
#include "protocol/control/kivo_bincmd_retry.h"
#include "protocol/control/kivo_ctrl_route.h"
#include "protocol/handlers/kivo_handle_status.h"
#include "protocol/handlers/kivo_handle_util.h"
#include "protocol/pipeline/kivo_pipeline.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_timer.h"

namespace {

// Copies a string member into a fixed field; a member that does not fit is
// refused (identifiers must match exactly). True when the field changed.
template <size_t N>
bool copy_member(const cJSON* root, const char* name, char (&field)[N], bool* refused) {
  // A member that is absent or not a string leaves the field alone and does not count as a change.
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(root, name);
  if (!cJSON_IsString(v)) return false;
  // The field needs room for the terminator, so a 16-byte field takes at most 15 characters. A
  // longer value is refused but does not stop the later members.
  if (strlen(v->valuestring) >= N) {
    KIVO_LOGW("'%s' of %zu characters does not fit, refused\n", name, strlen(v->valuestring));
    *refused = true;
    return false;
  }
  // An equal value reports no change, so a sender that repeats its members is not added to the
  // registry again.
  if (strcmp(field, v->valuestring) == 0) return false;
  // The length was checked above, so the copy and its terminator fit the field.
  memcpy(field, v->valuestring, strlen(v->valuestring) + 1);
  return true;
}

// Removes the retained message on "devInfoHttp/<host mac>/<device mac>"; snprintf cuts the topic
// at 127 characters.
void clear_retained_devinfo(const char* mac) {
  char topic[128];
  snprintf(topic, sizeof topic, "devInfoHttp/%s/%s", product_get_mac_str().c_str(), mac);
  (void)delete_mqtt_retain(topic);
}

// A released device binding again. True when the handler ends here.
bool rebind_released(const cJSON* root, kivo_subdev_list_t* dev) {
  // Only a registered entry in the released state, of the UDP or central-controller type, is
  // checked; every other sender binds the normal way.
  if (!kivo_subdev_is_registered(dev) || dev->f_register != SERVER_RELEASE ||
      (dev->dev_type != DEV_TYPE_UDP && dev->dev_type != DEV_TYPE_CENTCTRL))
    return false;
  const char* devkey = kivo_field_str(root, "devkey");
  // Without a "devkey" the released entry is left as it is and binding goes on.
  if (!devkey) return false;
  int gnet = -1;
  const bool has_gnet = kivo_field_int(root, "GnetID", &gnet);
  // A UDP device whose key matches is sent a reset command, and the handler returns 0 without
  // building an answer.
  if (dev->dev_type == DEV_TYPE_UDP && strcmp(dev->key, devkey) == 0) {
    KIVO_LOGI("key paired,old devices,reset it.\n");
    (void)subdev_udp_reset_command_send(dev);
    return true;
  }
  // A central controller must also send a "GnetID" equal to its stored short id before it is
  // reset.
  if (dev->dev_type == DEV_TYPE_CENTCTRL && strcmp(dev->key, devkey) == 0 && has_gnet && dev->macId == gnet) {
    KIVO_LOGI("key and short id paired,old devices,reset it.\n");
    (void)subdev_udp_reset_command_send(dev);
    return true;
  }
  // On a mismatch the entry is demoted and its short id cleared. Returning false lets copy_members
  // fill it again from this request.
  KIVO_LOGW("key unpaired,%s devices change to unregister!\n", dev->mac);
  dev->f_register = SERVER_UNREGISTER;
  dev->macId = -1;
  clear_retained_devinfo(dev->mac);
  return false;
}

// The members present. -1 when one must be refused.
int copy_members(const cJSON* root, kivo_subdev_list_t* dev, bool* changed, bool* id_sync) {
  // Every member is processed even after one is refused. On -1 the members copied so far stay
  // written in the record.
  bool refused = false;
  *changed |= copy_member(root, "mid", dev->mid, &refused);
  *changed |= copy_member(root, "ver", dev->ver, &refused);
  *changed |= copy_member(root, "devkey", dev->key, &refused);
  int v = 0;
  // The value is cut to 8 bits, so 257 is stored as 1; "lock" never counts as a change.
  if (kivo_field_int(root, "lock", &v)) dev->lock = static_cast<uint8_t>(v);
  // A missing "hid" is only logged at debug level and is not refused.
  if (!cJSON_GetObjectItemCaseSensitive(root, "hid")) KIVO_LOGD("'%s' key is not exist\n", "hid");
  *changed |= copy_member(root, "hid", dev->hid, &refused);
  // A non-negative "devCnt" sets the host's mini app count and restarts its current count at 0; a
  // negative one is ignored.
  if (kivo_field_int(root, "devCnt", &v) && v >= 0) {
    kivo_host_info_t* h = product_get_host_list();
    h->miniproCnt = static_cast<uint32_t>(v);
    h->miniprocurCnt = 0;
  }
  // The comparison uses the 8-bit value, so 256 matches a stored 0 and changes nothing.
  if (kivo_field_int(root, "scene", &v) && dev->scene != static_cast<uint8_t>(v)) {
    dev->scene = static_cast<uint8_t>(v);
    *changed = true;
  }
  // Only the low 16 bits are kept, so 65537 becomes 1; the short id does not mark the record
  // changed.
  if (kivo_field_int(root, "GnetID", &v)) dev->macId = v & 0xFFFF;
  *id_sync = kivo_field_int(root, "idSync", &v) && v == 1;
  return refused ? -1 : 0;
}

// The mini app's extra members: the fastcon MAC, the home key, the Gnetkey and optional id lists.
void answer_minipro(cJSON* reply, bool id_sync) {
  const kivo_host_info_t* h = product_get_host_list();
  cJSON_AddStringToObject(reply, "fastconMac", fastcon_state().fa_mac().c_str());
  cJSON_AddStringToObject(reply, "key", product_get_home_key().c_str());
  // The host's device count less one, never below 0: 5 gives 4, and 0 gives 0.
  cJSON_AddNumberToObject(reply, "devCnt", h->devCnt > 0 ? h->devCnt - 1 : 0);
  const std::string gnetkey = product_get_Gnetkey();
  cJSON_AddStringToObject(reply, "Gnetkey", gnetkey.c_str());
  // The id lists are sent only when the request carried "idSync" equal to 1.
  if (id_sync) {
    // Inside the binding's registry section.
    cJSON_AddItemToObject(reply, "fIdList", product_get_fastcon_Id_List_locked(product_get_GnetID()));
    cJSON_AddItemToObject(reply, "bIdList", product_get_BLE_Id_List_locked());
  }
  const uint8_t match = product_get_match_status();
  // "enable":0 is added only when the host is not active, a Gnetkey is set, and the match status
  // is 2 or 3.
  if (product_get_active_status() == 0 && !gnetkey.empty() && (match == 2 || match == 3))
    cJSON_AddNumberToObject(reply, "enable", 0);
  cJSON_AddNumberToObject(reply, "mappVer", 2);
}

void answer_centctrl(cJSON* reply) {
  const kivo_host_info_t* h = product_get_host_list();
  cJSON_AddStringToObject(reply, "key", product_get_home_key().c_str());
  if (h->Gnetkey[0])
    cJSON_AddStringToObject(reply, "Gnetkey", h->Gnetkey);
  else
    KIVO_LOGW("Gnetkey not found!\n");
  // Host devices not counting the mini apps and one more, never below 0: devCnt 6 and minipro 2
  // give 3, while devCnt 3 and minipro 2 give 0.
  const uint32_t others = h->minipro + 1;
  cJSON_AddNumberToObject(reply, "devCnt", h->devCnt > others ? h->devCnt - others : 0);
  const std::string nlu = product_get_nlu_host();
  // "nluInfo" is present only when an NLU host is set; the port is read only then.
  if (!nlu.empty()) {
    cJSON* info = cJSON_AddObjectToObject(reply, "nluInfo");
    cJSON_AddStringToObject(info, "nluHost", nlu.c_str());
    cJSON_AddNumberToObject(info, "nluPort", product_get_nlu_port());
  } else {
    KIVO_LOGW("nlu not found!\n");
  }
  const std::string province = product_get_province();
  if (!province.empty()) cJSON_AddStringToObject(reply, "province", province.c_str());
  else KIVO_LOGW("province not found!\n");
  const std::string city = product_get_city();
  if (!city.empty()) cJSON_AddStringToObject(reply, "city", city.c_str());
  else KIVO_LOGW("city not found!\n");
  cJSON_AddNumberToObject(reply, "homeId", product_get_homeId());
  cJSON_AddNumberToObject(reply, "udpVer", 1);
}

// Builds the common members of "UBindok", adds those of the sender's type, and stores the reply in
// the pipeline data.
int answer(request_data_t* data, const kivo_subdev_list_t* dev, bool id_sync) {
  kivo_cjson_ptr reply(cJSON_CreateObject());
  cJSON_AddStringToObject(reply.get(), "t", "UBindok");
  cJSON_AddStringToObject(reply.get(), "mac", product_get_mac_str().c_str());
  cJSON_AddStringToObject(reply.get(), "mid", product_get_homeHost_mid_str().c_str());
  cJSON_AddStringToObject(reply.get(), "ver", product_get_protocol_ver().c_str());
  cJSON_AddStringToObject(reply.get(), "hid", product_get_hid().c_str());
  // The mini app gets no "roomId"; every other type gets the record's.
  if (dev->dev_type != DEV_TYPE_MINIPRO) cJSON_AddNumberToObject(reply.get(), "roomId", dev->roomId);
  switch (dev->dev_type) {
    case DEV_TYPE_MINIPRO:
      answer_minipro(reply.get(), id_sync);
      // Only the mini app's answer is sealed with the default key; every other type gets the
      // random key below.
      return kivo_handle_reply(data, reply.get(), AES_KEY_TYPE_DEFAULT);
    case DEV_TYPE_CENTCTRL:
      answer_centctrl(reply.get());
      break;
    case DEV_TYPE_UDP:
      cJSON_AddNumberToObject(reply.get(), "udpVer", 1);
      break;
    // Any other type gets just the common members.
    default:
      break;
  }
  return kivo_handle_reply(data, reply.get(), AES_KEY_TYPE_RANDOM);
}

}  // namespace

int request_handle_UBind(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev) {
  // A record without a mac cannot be bound.
  if (!root || !data || !dev || dev->mac[0] == '\0') return -1;
  // Registration is read before rebind_released can demote the entry, so that step does not change
  // this flag.
  const bool known = kivo_subdev_is_registered(dev);
  // The sender mac "miniApp" sets the mini app type before the rebind check and the copy.
  if (strcmp(dev->mac, "miniApp") == 0) dev->dev_type = DEV_TYPE_MINIPRO;
  // A released device that was reset gets no "UBindok".
  if (rebind_released(root, dev)) return 0;
  bool changed = false, id_sync = false;
  // A refused member ends the request with -1 and no answer.
  if (copy_members(root, dev, &changed, &id_sync) != 0) return -1;
  // The mini app's stored key is always the home key, whatever "devkey" it sent.
  if (dev->dev_type == DEV_TYPE_MINIPRO) {
    snprintf(dev->key, sizeof dev->key, "%s", product_get_home_key().c_str());
  } else {
    (void)product_subdev_type_adapter(dev);
  }
  const dev_type_t type = dev->dev_type;
  const bool was_online = dev->online == 1;
  // A central controller's online flag is not set here.
  if (type != DEV_TYPE_CENTCTRL) dev->online = 1;
  // The connect notice goes out only when one of these types changes from offline to online.
  if (!was_online && (type == DEV_TYPE_UDP || type == DEV_TYPE_PWRGATEWAY || type == DEV_TYPE_WIFI))
    (void)kivo_send_udpdev_connect(nullptr, nullptr);
  // A central controller is never swept for heart-beats: a new one starts at
  // -1 and a known one keeps its tick.
  if (type != DEV_TYPE_CENTCTRL)
    dev->hb_ticks = kivo_get_ticks();
  else if (!known)
    dev->hb_ticks = static_cast<unsigned long>(-1);
  // An unchanged known sender is answered from its record; a new or changed one is answered from
  // the entry the registry returns.
  kivo_subdev_list_t* entry = dev;
  if (!known || changed) {
    KIVO_LOGI("new device or device info update\n");
    // By this point a NONE type has already had its online flag and tick updated, but it gets no
    // answer.
    if (type == DEV_TYPE_NONE) {
      KIVO_LOGW("device type is none,ignore\n");
      return -1;
    }
    entry = product_add_subdev_to_host(dev);
    if (!entry) return -1;
    // The room id is applied again through the registry's entry for a UDP device.
    if (type == DEV_TYPE_UDP) (void)kivo_udpdev_set_roomId(entry, entry->roomId);
  }
  return answer(data, entry, id_sync);
}
