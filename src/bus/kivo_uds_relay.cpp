// The device relay even_dev_ctrl_publish: a device's cached status, its
// pending control command, its energy figures and timer texts put on the bus.
//
// The record's fields are copied out first; building, encrypting and queueing
// work on the copies.
#include <cstring>
#include <string>

#include "bus/client/kivo_event_msg.h"
#include "bus/kivo_uds_publish.h"
#include "bus/kivo_uds_publish_internal.h"
#include "model/identity/kivo_info.h"
#include "mqtt/kivo_mqtt_crypt.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"

namespace {

// Owned copies of the record fields a relay reads, so building, encrypting and queueing never
// touch the record itself.
struct relay_src_t {
  std::string mac, mid, key, data, binCmd;
  dev_type_t type = DEV_TYPE_NONE;
};

relay_src_t copy_record(const kivo_subdev_list* d) {
  relay_src_t s;
  s.mac = d->mac;
  s.mid = d->mid;
  s.key = d->key;
  s.type = d->dev_type;
  // Reads stop at KIVO_SUBDEV_DATA_SIZE for data and binCmd_size for the command, even when no
  // terminator comes first. Null pointers leave empty strings, which later read as missing.
  if (d->data) s.data.assign(d->data, strnlen(d->data, KIVO_SUBDEV_DATA_SIZE));
  if (d->binCmd && d->binCmd_size > 0) s.binCmd.assign(d->binCmd, strnlen(d->binCmd, static_cast<size_t>(d->binCmd_size)));
  return s;
}

// The status object of a cached status text: its "jsonStatus" member when
// present, else the whole.
const cJSON* status_of(const cJSON* data) {
  const cJSON* js = cJSON_GetObjectItemCaseSensitive(data, "jsonStatus");
  return cJSON_IsObject(js) ? js : data;
}

// Tries name a, then name b, so either layout (cols/dat or opt/p) is read. relay_status prefers
// cols/dat; the energy and MQTT relays prefer opt/p.
const cJSON* member_or(const cJSON* o, const char* a, const char* b) {
  const cJSON* m = cJSON_GetObjectItemCaseSensitive(o, a);
  return m ? m : cJSON_GetObjectItemCaseSensitive(o, b);
}

// A missing member becomes an empty array, so every status body always has cols and dat.
cJSON* dup(const cJSON* o) { return o ? cJSON_Duplicate(o, 1) : cJSON_CreateArray(); }

// Publishes `body` (taken over) on `topic`: the body itself for status and
// request topics, otherwise inside a bus payload about the record.
int relay_publish(const std::string& topic, const relay_src_t& s, cJSON* body, int retain) {
  const std::string home = product_get_mac_str();
  // cid is the home MAC only for the home device's own record; any other record, and the empty MAC
  // of timer texts, use the host MAC.
  const std::string cid = !s.mac.empty() && s.mac == home ? home : product_get_host_mac_str();
  // rfind(x, 0) is a prefix test. Topics from bus_home_topic("/jsonStatus", …) go bare;
  // calculationstatus/ and the timer topics are wrapped.
  const bool bare = topic.rfind("/jsonStatus", 0) == 0 || topic.rfind("/jsonRequest", 0) == 0;
  // An empty record mid falls back to the host model.
  cJSON* pack = bare ? body : event_msg_payload_aseemble(home.c_str(), s.mac.c_str(),
                                                         s.mid.empty() ? product_get_mid_str().c_str() : s.mid.c_str(),
                                                         body);
  return bus_publish_pack(topic.c_str(), cid, s.mac, 0, pack, retain);
}

int relay_status(const relay_src_t& s) {
  kivo_cjson_ptr data(s.data.empty() ? nullptr : cJSON_Parse(s.data.c_str()));
  if (!cJSON_IsObject(data.get())) {
    KIVO_LOGW("'%s' dev_info->data is NULL!\n", s.mac.c_str());
    return -1;
  }
  const cJSON* st = status_of(data.get());
  cJSON* body = cJSON_CreateObject();
  cJSON_AddItemToObject(body, "cols", dup(member_or(st, "cols", "opt")));
  cJSON_AddItemToObject(body, "dat", dup(member_or(st, "dat", "p")));
  cJSON_AddNumberToObject(body, "r", 200);
  cJSON_AddStringToObject(body, "t", "dat");
  cJSON_AddStringToObject(body, "mid", s.mid.c_str());
  cJSON_AddStringToObject(body, "mac", s.mac.c_str());
  // The topic is /jsonStatus/HOME/MAC and the body goes unwrapped, not retained.
  return relay_publish(bus_home_topic("/jsonStatus", s.mac.c_str()), s, body, 0);
}

int relay_ctrl(const relay_src_t& s) {
  kivo_cjson_ptr cmd(s.binCmd.empty() ? nullptr : cJSON_Parse(s.binCmd.c_str()));
  if (!cmd) {
    KIVO_LOGW("dev_info->binCmd is NULL!\n");
    return -1;
  }
  // The command is printed again and encrypted with the device's own key. If encryption fails,
  // nothing is queued.
  const std::string text = event_msg_print(cmd.get());
  std::string sealed;
  if (!kivo_mqtt_encrypt(s.key, text, &sealed)) {
    KIVO_LOGW("control of %s could not be encrypted with its key\n", s.mac.c_str());
    return -1;
  }
  const std::string topic = bus_home_topic("/jsonRequest", s.mac.c_str());
  const std::string home = product_get_mac_str();
  const std::string cid = s.mac == home ? home : product_get_host_mac_str();
  // The sealed text is queued as text with "i" 2, bypassing relay_publish.
  return bus_publish_text(topic.c_str(), cid, s.mac, 2, sealed, 0);
}

// Only these six names count as energy figures.
bool energy_name(const char* n) {
  static const char* const kNames[] = {"PVGenedPwt", "PSSGoCPwt", "PVPwtGen", "PSSPwtGen", "PSSPwtCons",
                                       "QuantityElectricity"};
  for (const char* k : kNames)
    if (strcmp(n, k) == 0) return true;
  return false;
}

int relay_energy(const relay_src_t& s) {
  kivo_cjson_ptr data(s.data.empty() ? nullptr : cJSON_Parse(s.data.c_str()));
  const cJSON* st = cJSON_IsObject(data.get()) ? status_of(data.get()) : nullptr;
  const cJSON* opt = st ? member_or(st, "opt", "cols") : nullptr;
  const cJSON* p = st ? member_or(st, "p", "dat") : nullptr;
  if (!cJSON_IsArray(opt) || !cJSON_IsArray(p)) {
    KIVO_LOGW("'%s' has no energy figures\n", s.mac.c_str());
    return -1;
  }
  kivo_cjson_ptr cols(cJSON_CreateArray()), dat(cJSON_CreateArray());
  // Only index pairs present in both arrays are read: opt with 5 items and p with 3 reads pairs 0
  // to 2.
  const int n = cJSON_GetArraySize(opt) < cJSON_GetArraySize(p) ? cJSON_GetArraySize(opt) : cJSON_GetArraySize(p);
  for (int i = 0; i < n; ++i) {
    const cJSON* name = cJSON_GetArrayItem(opt, i);
    const cJSON* v = cJSON_GetArrayItem(p, i);
    // Example: opt ["PVPwtGen","temp"] and p [12,"x"] yield cols ["PVPwtGen"], dat [12]. The
    // second pair fails the name test.
    if (!cJSON_IsString(name) || !energy_name(name->valuestring) || !(cJSON_IsString(v) || cJSON_IsNumber(v)))
      continue;
    cJSON_AddItemToArray(cols.get(), cJSON_CreateString(name->valuestring));
    cJSON_AddItemToArray(dat.get(), cJSON_Duplicate(v, 1));
  }
  // With no figure kept, nothing is published and the smart pointers free both arrays.
  if (cJSON_GetArraySize(cols.get()) == 0) return -1;
  cJSON* body = cJSON_CreateObject();
  cJSON_AddStringToObject(body, "t", "dat");
  cJSON_AddItemToObject(body, "cols", cols.release());
  cJSON_AddItemToObject(body, "dat", dat.release());
  return relay_publish("calculationstatus/" + s.mac, s, body, 0);
}

int relay_status_mqtt(const relay_src_t& s) {
  kivo_cjson_ptr data(s.data.empty() ? nullptr : cJSON_Parse(s.data.c_str()));
  if (!cJSON_IsObject(data.get())) {
    KIVO_LOGW("'%s' dev_info->data is NULL!\n", s.mac.c_str());
    return -1;
  }
  const cJSON* st = status_of(data.get());
  cJSON* body = cJSON_CreateObject();
  cJSON_AddStringToObject(body, "t", "dat");
  cJSON_AddItemToObject(body, "cols", dup(member_or(st, "opt", "cols")));
  cJSON_AddItemToObject(body, "dat", dup(member_or(st, "p", "dat")));
  const std::string home = product_get_mac_str();
  const std::string topic =
      s.type == DEV_TYPE_HOST && s.mac == home ? "/jsonStatus/" + home : bus_home_topic("/jsonStatus", s.mac.c_str());
  return relay_publish(topic, s, body, 0);
}

int relay_text(const char* text, const char* prefix, int retain) {
  cJSON* body = text ? cJSON_Parse(text) : nullptr;
  if (!body) {
    KIVO_LOGW("the broadcast text cjson parse fail!!!!!!!!!!!!!\n");
    return -1;
  }
  // The empty source gives cid the host MAC and mid the host model. The topic is PREFIX/HOME.
  return relay_publish(bus_home_topic(prefix), relay_src_t{}, body, retain);
}

}  // namespace

int even_dev_ctrl_publish(void* ctx, uds_type_t pub_type) {
  // A null ctx is -2 for every kind, including those that publish nothing.
  if (!ctx) {
    KIVO_LOG_INVALID_ARG("ctx");
    return -2;
  }
  switch (pub_type) {
    case UDS_TYPE_TIMER_BROACSAST:
      // For the timer kinds ctx is read as JSON text, never as a record.
      return relay_text(static_cast<const char*>(ctx), "TimerBroadcast", 0);
    case UDS_TYPE_TIMERINFO:
      return relay_text(static_cast<const char*>(ctx), "TimerInfo", 1);
    case UDS_TYPE_DELETEDEVINFO:
    case UDS_TYPE_NONE:
      return 0;
    default:
      break;
  }
  // The record is copied once, before any parsing or encryption.
  const relay_src_t s = copy_record(static_cast<const kivo_subdev_list*>(ctx));
  switch (pub_type) {
    case UDS_TYPE_STATUS:
      return relay_status(s);
    case UDS_TYPE_CTRL:
      return relay_ctrl(s);
    case UDS_TYPE_CALCULATIONSTATUS:
      return relay_energy(s);
    case UDS_TYPE_STATUS_MQTT:
      return relay_status_mqtt(s);
    default:
      // Values outside the listed kinds are logged and return -1.
      KIVO_LOGW("unknown relay kind %d\n", static_cast<int>(pub_type));
      return -1;
  }
}
