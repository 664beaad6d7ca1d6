// Publications of the fastcon service. See fastcon_publish.h.
#include "fastcon/fastcon_publish.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "fastcon/fastcon_models.h"
#include "fastcon/fastcon_service.h"
#include "fastcon/fastcon_state.h"
#include "fastcon/kivo_fastcon.h"
#include "fastcon/link/fastcon_debug.h"
#include "model/identity/kivo_info.h"
#include "model/registry/kivo_devlist.h"
#include "bus/client/kivo_event_msg.h"
#include "mqtt/local_mqtt_event.h"
#include "runtime/codec/kivo_convert.h"
#include "runtime/kivo_event_loop.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_secret_log.h"

namespace {

// The host event that reports a device's new status upstream (context: a
// malloc'd copy of the device MAC).
constexpr kivo_event_loop_t kEventJsonStatus = 4100;
// Room for the per-model converter's output.
constexpr size_t kConvOut = 4096;

// Guards g_observer and g_hooks.
std::mutex g_hook_lock;
// Guards g_status_list.
std::mutex g_status_lock;
std::deque<std::string> g_status_list;
// Statuses pushed while the list holds this many are dropped.
constexpr size_t kStatusListMax = 1024;
// A codec status kept in the registry is cut to this many characters.
constexpr size_t kStoredStatusMax = 1023;
// Called with each publication's topic, sub, mid and plaintext before the message goes out.
std::function<void(const fastcon_publication_t&)> g_observer;
fastcon_hooks_t g_hooks;

// Empty string when cJSON fails to print.
std::string print(const cJSON* o) {
  kivo_cjson_text t(cJSON_PrintUnformatted(o));
  return t ? std::string(t.get()) : std::string();
}

// The observer is copied under the lock and called outside it, so it may itself set the observer
// or hooks without deadlocking.
void observe(const fastcon_publication_t& p) {
  std::function<void(const fastcon_publication_t&)> obs;
  {
    std::lock_guard<std::mutex> g(g_hook_lock);
    obs = g_observer;
  }
  if (obs) obs(p);
}

// Bus payload from the host, in a package envelope under the host random key.
void publish_bus(const char* op, const char* topic, const char* sub, const char* mid, cJSON* plain_owned) {
  // The observer sees the plaintext even when wrapping or publishing fails later. The body is
  // wrapped twice, first as a payload from the host and then in a package envelope, and any failed
  // step ends in the error log.
  const std::string host = fastcon_state().host_mac();
  const std::string plaintext = print(plain_owned);
  observe({topic, sub, mid, plaintext});
  kivo_cjson_ptr payload(event_msg_payload_aseemble(host.c_str(), sub, mid, plain_owned));
  const std::string text = payload ? event_msg_print(payload.get()) : std::string();
  kivo_cjson_ptr env(text.empty() ? nullptr : event_msg_package_aseemble(host.c_str(), 0, "", 0, text.c_str()));
  const std::string wire = env ? event_msg_print(env.get()) : std::string();
  FASTCON_LOG(FA_DBG_LOG, "[FASTCON][%s]%s\n\r", op, kivo_mask_payload(text).c_str());
  if (wire.empty() || mqtt_event_publish(topic, wire.c_str(), wire.size(), 0) != 0)
    FASTCON_LOG(FA_DBG_ERROR, "[%s]publish on %s failed\n\r", op, topic);
}

// A null reqId is sent as an empty string.
cJSON* result_body(const char* reqId, int r) {
  cJSON* o = cJSON_CreateObject();
  cJSON_AddStringToObject(o, "reqId", reqId != nullptr ? reqId : "");
  cJSON_AddNumberToObject(o, "r", r);
  return o;
}

// Two lowercase hex digits per byte: {0x0a, 0xff} gives "0aff".
std::string hex_of(const uint8_t* p, int n) {
  std::string s;
  char b[3];
  for (int i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// The codec output's status into the registry entry, and the upstream report.
void store_in_registry(const char* mac, const char* text) {
  {
    auto guard = product_registry_lock();
    kivo_subdev_list* dev = product_get_subdev_form_host(mac);
    if (dev == nullptr) return;
    if (kivo_subdev_set_data(dev, text, strnlen(text, kStoredStatusMax)) != 0) {
      FASTCON_LOG(FA_DBG_ERROR, "[FASTCON]fastcon_status is error!\n\r");
      return;
    }
  }
  char* ctx = strdup(mac);
  // On a successful send the event loop receives the MAC copy; if the send fails it is freed here.
  if (ctx != nullptr && kivo_event_loop_send(kEventJsonStatus, ctx) != 0) free(ctx);
}

// The status of a device (or of one switch channel, `id` = MAC and channel)
// on "/jsonStatus/<home>/<id>": the body under the home key in an envelope
// that says so (cid = home MAC, "i" 0) and names the device as its target, so
// that every reader of the bus, the host's status relay to the cloud and its
// main subscription among them, opens it with the home key.
void publish_status_text(const std::string& id, const std::string& text) {
  // The observer is told even when the envelope cannot be built and nothing is published.
  const std::string home = fastcon_state().home_mac();
  const std::string topic = "/jsonStatus/" + home + "/" + id;
  kivo_cjson_ptr env(event_msg_package_aseemble(home.c_str(), 0, id.c_str(), 0, text.c_str()));
  const std::string wire = env ? event_msg_print(env.get()) : std::string();
  observe({topic, id, "", text});
  if (wire.empty()) {
    FASTCON_LOG(FA_DBG_ERROR, "[FASTCON]fastcon_status is error!\n\r");
    return;
  }
  FASTCON_LOG(FA_DBG_LOG, "[FASTCON][%s]%s\n\r", "fastcon_host_status_event_send", kivo_mask_payload(text).c_str());
  (void)mqtt_event_publish(topic.c_str(), wire.c_str(), wire.size(), 0);
}

// Takes ownership of plain_owned and frees it after printing.
void publish_status(const std::string& id, cJSON* plain_owned) {
  kivo_cjson_ptr plain(plain_owned);
  publish_status_text(id, print(plain.get()));
}

}  // namespace

void fastcon_publish_set_observer(std::function<void(const fastcon_publication_t&)> observer) {
  std::lock_guard<std::mutex> g(g_hook_lock);
  g_observer = std::move(observer);
}

void fastcon_hooks_set(fastcon_hooks_t hooks) {
  std::lock_guard<std::mutex> g(g_hook_lock);
  g_hooks = std::move(hooks);
}

fastcon_hooks_t fastcon_hooks() {
  std::lock_guard<std::mutex> g(g_hook_lock);
  return g_hooks;
}

// A registry fastcon device matches the first record whose MAC is a prefix of its own. It is
// listed as online only when that record's online is 1, and registry devices without a matching
// record appear in neither list.
void fastcon_online_event_send(const std::vector<host_fastcon_devcie_info_t>& recs) {
  kivo_cjson_ptr on(cJSON_CreateArray());
  kivo_cjson_ptr off(cJSON_CreateArray());
  product_subdev_for_each([&](kivo_subdev_list* dev) {
    if (dev->dev_type != DEV_TYPE_FASTCON) return true;
    for (const host_fastcon_devcie_info_t& r : recs) {
      const size_t n = strnlen(r.mac, sizeof r.mac);
      if (n == 0 || strncmp(dev->mac, r.mac, n) != 0) continue;
      cJSON_AddItemToArray(r.online == 1 ? on.get() : off.get(), cJSON_CreateString(dev->mac));
      break;
    }
    return true;
  });
  cJSON* o = cJSON_CreateObject();
  cJSON_AddStringToObject(o, "t", "connect");
  cJSON_AddItemToObject(o, "onlineSub", on.release());
  cJSON_AddItemToObject(o, "offlineSub", off.release());
  publish_bus("fastcon_online_event_send", "/online", "", "", o);
}

int fastcon_host_status_event_send(const host_fastcon_devcie_info_t& rec, const uint8_t* frame, int len, int flag) {
  (void)flag;
  // The frame is sent as hex to the model's converter; no output, or output that is not a JSON
  // object, returns -1 and publishes nothing.
  if (frame == nullptr || len <= 0) return -1;
  const std::string mac(rec.mac, strnlen(rec.mac, sizeof rec.mac));
  kivo_cjson_ptr req(cJSON_CreateObject());
  cJSON_AddStringToObject(req.get(), "t", "bin");
  cJSON_AddStringToObject(req.get(), "mac", mac.c_str());
  cJSON_AddStringToObject(req.get(), "atcmd", "AT+MDATA");
  cJSON_AddStringToObject(req.get(), "bin", hex_of(frame, len).c_str());
  // The converter writes into a 4096-byte buffer, which is then cut at its first NUL.
  std::string out(kConvOut, '\0');
  if (hex_to_json(rec.mid, print(req.get()).c_str(), out.data()) < 1) return -1;
  out.resize(strnlen(out.data(), out.size()));
  kivo_cjson_ptr conv(cJSON_Parse(out.c_str()));
  if (!cJSON_IsObject(conv.get())) {
    FASTCON_LOG(FA_DBG_JSON, "[FA_CJSON][%s]cJSON_Parse error!\n\r", "fastcon_host_status_event_send");
    return -1;
  }
  // Deleting first leaves exactly one "t" key, set to "dat", in the stored status.
  cJSON_DeleteItemFromObjectCaseSensitive(conv.get(), "t");
  cJSON_AddStringToObject(conv.get(), "t", "dat");
  store_in_registry(mac.c_str(), print(conv.get()).c_str());

  const cJSON* opt = cJSON_GetObjectItemCaseSensitive(conv.get(), "opt");
  const cJSON* p = cJSON_GetObjectItemCaseSensitive(conv.get(), "p");
  // Builds one status body; a missing or non-array "opt" or "p" becomes an empty array.
  auto body = [&](const std::string& id) {
    cJSON* o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "t", "dat");
    cJSON_AddItemToObject(o, "cols", cJSON_IsArray(opt) ? cJSON_Duplicate(opt, 1) : cJSON_CreateArray());
    cJSON_AddItemToObject(o, "dat", cJSON_IsArray(p) ? cJSON_Duplicate(p, 1) : cJSON_CreateArray());
    cJSON_AddStringToObject(o, "mid", rec.mid);
    cJSON_AddStringToObject(o, "mac", id.c_str());
    cJSON_AddNumberToObject(o, "r", 200);
    return o;
  };
  const bool gangs = fastcon_model(rec.mid).gangs > 0;
  if (!gangs) {
    publish_status(mac, body(mac));
    return 0;
  }
  // Multi-gang switches: one message per gang named in "opt".
  static const char* const kGang[] = {"Sw1", "Sw2", "Sw3", "Sw4"};
  // present counts each gang once even if "opt" names it twice, so num is the number of distinct
  // gangs. Gang Sw2 is published under the MAC followed by "01", with currentIndex 2.
  int present[4] = {0, 0, 0, 0};
  int num = 0;
  const cJSON* gangs_opt = cJSON_IsArray(opt) ? opt : nullptr;
  const cJSON* it = nullptr;
  cJSON_ArrayForEach(it, gangs_opt) {
    for (int g = 0; g < 4; ++g)
      if (cJSON_IsString(it) && strcmp(it->valuestring, kGang[g]) == 0 && !present[g]) {
        present[g] = 1;
        ++num;
      }
  }
  for (int g = 0; g < 4; ++g) {
    if (!present[g]) continue;
    char id[20];
    snprintf(id, sizeof id, "%s%02d", mac.c_str(), g);
    cJSON* o = body(id);
    cJSON_AddNumberToObject(o, "num", num);
    cJSON_AddNumberToObject(o, "currentIndex", g + 1);
    publish_status(id, o);
  }
  return 0;
}

void fastcon_scene_set_status_event_send(const host_fastcon_devcie_info_t& rec, const char* reqId, int r) {
  publish_bus("fastcon_scene_set_status_event_send", "scene/resp", rec.mac, rec.mid, result_body(reqId, r));
}

void fastcon_scene_bind_status_event_send(const host_fastcon_devcie_info_t& rec, const char* reqId, int r) {
  cJSON* o = nullptr;
  // A 300 result is sent with "r" alone, without reqId.
  if (r == 300) {
    o = cJSON_CreateObject();
    cJSON_AddNumberToObject(o, "r", 300);
  } else {
    o = result_body(reqId, r);
  }
  publish_bus("fastcon_scene_bind_status_event_send", "scene/bind/resp", rec.mac, rec.mid, o);
}

void fastcon_scene_unbind_status_event_send(const host_fastcon_devcie_info_t& rec, const char* reqId, int r) {
  publish_bus("fastcon_scene_unbind_status_event_send", "scene/unbind/resp", rec.mac, rec.mid, result_body(reqId, r));
}

void fastcon_linkpad_sceneid_send(uint32_t id) {
  cJSON* o = cJSON_CreateObject();
  cJSON_AddNumberToObject(o, "linksceneid", id);
  publish_bus("fastcon_linkpad_sceneid_send", "/linkpad/scenebroadcast", "", "", o);
}

void fastcon_linkpad2_sceneid_send(uint32_t id) {
  cJSON* o = cJSON_CreateObject();
  cJSON_AddNumberToObject(o, "linksceneid", id);
  publish_bus("fastcon_linkpad2_sceneid_send", "/linkpad2/scenebroadcast", "", "", o);
  // The assumed states are applied after the broadcast is published.
  fastcon_linkpad2_assumed_states(id);
}

void fastcon_pair_send(int v) {
  cJSON* o = cJSON_CreateObject();
  cJSON* opt = cJSON_AddArrayToObject(o, "opt");
  cJSON* p = cJSON_AddArrayToObject(o, "p");
  // Any other value is logged and published with empty "opt" and "p" arrays.
  if (v == 1 || v == 0) {
    cJSON_AddItemToArray(opt, cJSON_CreateString("pair"));
    cJSON_AddItemToArray(p, cJSON_CreateString(v == 1 ? "success" : "fail"));
  } else {
    FASTCON_LOG(FA_DBG_ERROR, "[FASTCON]Pair number is error!\n\r");
  }
  publish_bus("fastcon_pair_send", "/fastcon/pair", "", "", o);
}

void fastcon_scene_lock_send(int lock1, int lock2) {
  // last_lock1 is updated on every call. An unlock is published only when both locks are 0 and the
  // previous lock1 was not: (1,0) then (0,0) publishes, and a second (0,0) does not.
  const int last = fastcon_state().last_lock1.exchange(lock1);
  if (lock1 == 0 && lock2 == 0 && last != 0) {
    cJSON* o = cJSON_CreateObject();
    cJSON* cols = cJSON_AddArrayToObject(o, "cols");
    cJSON_AddItemToArray(cols, cJSON_CreateString("scenelock"));
    cJSON* dat = cJSON_AddArrayToObject(o, "dat");
    cJSON_AddItemToArray(dat, cJSON_CreateNumber(0));
    publish_bus("fastcon_scene_lock_send", "/parameter", "", "", o);
    return;
  }
  FASTCON_LOG(FA_DBG_LOG, "[FASTCON]SCENE_LOCK is lock!\n\r");
}

void fastcon_scene_lock3_send(int v) {
  (void)v;
  int expected = 1;
  // The flag is cleared as it is read, so each time it is set to 1 yields one publication; v plays
  // no part.
  if (!fastcon_state().scene_lock_three.compare_exchange_strong(expected, 0)) return;
  cJSON* o = cJSON_CreateObject();
  cJSON* cols = cJSON_AddArrayToObject(o, "cols");
  cJSON_AddItemToArray(cols, cJSON_CreateString("scenelock3"));
  cJSON* dat = cJSON_AddArrayToObject(o, "dat");
  cJSON_AddItemToArray(dat, cJSON_CreateNumber(1));
  publish_bus("fastcon_scene_lock3_send", "/scene/lock3", "", "", o);
}

void fastcon_status_list_push(const std::string& text) {
  std::lock_guard<std::mutex> g(g_status_lock);
  if (g_status_list.size() >= kStatusListMax) {
    FASTCON_LOG(FA_DBG_ERROR, "[%s]status list full, status dropped\n\r", "fastcon_status_list_push");
    return;
  }
  g_status_list.push_back(text);
  fastcon_time_wake();  // published one per 100 ms tick
}

size_t fastcon_status_list_count() {
  std::lock_guard<std::mutex> g(g_status_lock);
  return g_status_list.size();
}

// False only when the list is empty. A malformed entry, whose cid is missing, empty or longer than
// 14 characters, is popped and dropped but still returns true, so callers keep draining.
bool fastcon_status_list_publish_one() {
  std::string text;
  {
    std::lock_guard<std::mutex> g(g_status_lock);
    if (g_status_list.empty()) return false;
    text = std::move(g_status_list.front());
    g_status_list.pop_front();
  }
  kivo_cjson_ptr o(cJSON_Parse(text.c_str()));
  const cJSON* cid = cJSON_GetObjectItemCaseSensitive(o.get(), "cid");
  if (!cJSON_IsString(cid) || strlen(cid->valuestring) == 0 || strlen(cid->valuestring) > 14) {
    FASTCON_LOG(FA_DBG_JSON, "[FA_CJSON][%s]get [cid] error!\n\r", "fastcon_status_list_publish_one");
    return true;
  }
  // In the home-key envelope like every device status, so the relay to the
  // cloud and the host's own subscription can open it.
  publish_status_text(cid->valuestring, text);
  return true;
}
