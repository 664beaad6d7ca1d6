// Scenes and switch bindings asked for by the apps, and the list of unbound
// wired devices: "sceneSinglepush" (one scene created or deleted through the
// scene service on the bus, answered later as "sceneSingleSetRes"),
// "switchBindPush" (scene keys of switches bound or unbound, answered on the
// bus as "switchBindRes"), "subDev" (wired devices without a registry entry).
//
// The request ids and collected answers are shared by the pipeline thread
// (the handlers) and the bus and local MQTT threads (the answers): they live
// under g_lock.
#include <cjson/cJSON.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bus/client/kivo_event_msg.h"
#include "bus/client/kivo_event_uds.h"
#include "bus/kivo_uds_publish.h"
#include "model/identity/kivo_info.h"
#include "model/registry/kivo_devlist.h"
#include "mqtt/local_mqtt_event.h"
#include "protocol/handlers/kivo_handle_bind.h"
#include "protocol/handlers/kivo_handle_hooks.h"
#include "protocol/handlers/kivo_handle_util.h"
#include "protocol/miniapp/kivo_miniapp_push.h"
#include "protocol/pipeline/kivo_pipeline.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_thread.h"

namespace {

// Both the stored pending id and the id sent on the bus are cut to these first 30 characters. An
// answer carrying the sent id therefore equals the stored one, even when the app sent a longer id.
constexpr size_t kReqIdMax = 30;   // kept characters of a scene request id
// At most 32 unbound devices go into one "subList" reply. The reply's "i" tells the app where the
// next page starts.
constexpr size_t kSubDevPage = 32;

// Guards the five members below. The two subscription flags are atomics and live outside it.
std::mutex g_lock;
std::string g_scene_reqid;          // guarded: the mini app's pending scene request
std::string g_scene_target;         // guarded: the mini app's MAC
std::string g_bind_reqid;           // guarded: the last switchBindPush request id
std::string g_bind_final;           // guarded: the request id that completes the answers
kivo_cjson_ptr g_bind_collect;      // guarded: collected bind answers
// Set by the first request of each kind (create or delete). A failed start puts it back to false,
// so a later request tries again.
std::atomic<bool> g_create_sub{false};
std::atomic<bool> g_delete_sub{false};

// Sends `plain` to the scene service on `topic` as a bus message from the home.
int scene_bus_send(const char* topic, cJSON* plain) {
  // Wraps `plain` in a payload addressed with the home's MAC and mid, then in a message to the
  // "host" on `topic`. Returns -1 when either envelope can't be built or printing gives empty
  // text; otherwise it returns what event_publish returns.
  cJSON* payload = event_msg_payload_aseemble(product_get_mac_str().c_str(), "", product_get_mid_str().c_str(), plain);
  if (!payload) return -1;
  kivo_cjson_ptr msg(event_msg_send_aseemble(0, topic, payload, "host", "data", false));
  if (!msg) return -1;
  const std::string text = event_msg_print(msg.get());
  return text.empty() ? -1 : event_publish(text.c_str(), text.size());
}

// The scene service's answer for the mini app, stored in its page buffer and
// sent with the "sceneSingleSetRes" builder.
void scene_answer_to_miniapp(const cJSON* answer) {
  std::string target;
  {
    std::lock_guard<std::mutex> g(g_lock);
    // The target is copied under g_lock and used outside it. Without a recorded scene request the
    // answer goes to the record named "miniApp".
    target = g_scene_target.empty() ? "miniApp" : g_scene_target;
  }
  // The answer is printed before the registry lock is taken, so that lock covers only the lookup
  // and the store.
  kivo_cjson_text text(cJSON_PrintUnformatted(answer));
  if (!text) return;
  {
    // The entry pointer is only used while the registry lock is held. The lock is released before
    // the packet is queued.
    auto registry = product_registry_lock();
    kivo_subdev_list_t* e = product_get_subdev_form_host(target.c_str());
    if (!e || kivo_subdev_set_data(e, text.get(), strlen(text.get())) != 0) {
      KIVO_LOGW("'%s' scene answer has no target\n", target.c_str());
      return;
    }
  }
  if (kivo_send_packet_dev("sceneSingleSetRes", SOCKET_CONNECT_TYPE_UDP, target.c_str()) != 0)
    KIVO_LOGW("sceneSingleSetRes request enqueue failed\n");
}

// These adapt the handlers to the subscription callback signature. The topic is ignored and the
// results are dropped.
void scene_create_cb(const char*, const char* payload) { (void)scene_create_resp(payload); }
void scene_check_cb(const char*, const char* payload) { (void)scene_check_handle(payload); }

// The thread makes one subscribe call and ends. A failure is only logged and never reported to the
// starter.
void* check_subscribe_task(void*) noexcept {
  if (mqtt_local_event_subscribe("demo_1", "scene/checkExe/resp", scene_check_cb) < 0)
    KIVO_LOGW("scene/checkExe/resp subscription failed\n");
  return nullptr;
}
void scene_delete_cb(const char*, const char* payload) { (void)scene_delete_resp(payload); }

// A non-null arg selects the create topic and callback, and null selects delete. The arg is only a
// flag and is never dereferenced.
void* subscribe_task(void* arg) noexcept {
  const bool create = arg != nullptr;
  const char* topic = create ? "scene/create/resp" : "scene/delete/resp";
  if (mqtt_local_event_subscribe("demo_1", topic, create ? scene_create_cb : scene_delete_cb) < 0)
    KIVO_LOGW("%s subscription failed\n", topic);
  return nullptr;
}

}  // namespace

int kivo_scene_resp_subscribe_start(bool create) {
  pthread_t tid;
  // The bool travels as the pointer value 1 or null. The detached thread then needs no storage
  // that outlives this call.
  void* arg = create ? reinterpret_cast<void*>(1) : nullptr;
  // Returns 0 as soon as the thread exists, even if the subscription inside it fails later.
  if (kivo_pthread_create_detach(&tid, nullptr, subscribe_task, arg,
                                 create ? "scene_create_resp" : "scene_delete_resp") != 0) {
    KIVO_LOGW("scene answer subscription thread failed\n");
    return -1;
  }
  return 0;
}

int kivo_scene_check_subscribe_start() {
  pthread_t tid;
  if (kivo_pthread_create_detach(&tid, nullptr, check_subscribe_task, nullptr, "scene_check_resp") != 0) {
    KIVO_LOGW("scene check subscription thread failed\n");
    return -1;
  }
  return 0;
}

// Goes through the hook, so the daemon decides how the scene check subscription starts.
int start_subscribe_scene_check_rsp() { return kivo_hook_scene_check_subscribe(); }

namespace {

// Starts the subscription to the scene service's answers once (through the
// hook the daemon installs: unit tests start no broker client).
void start_scene_resp_subscription(bool create) {
  // Create and delete each have their own flag, so each kind subscribes once.
  std::atomic<bool>& started = create ? g_create_sub : g_delete_sub;
  // exchange returns the previous value. Only the first caller sees false and goes on; concurrent
  // and later callers return at once.
  if (started.exchange(true)) return;
  // Only a non-zero hook result clears the flag and allows a retry on the next request.
  if (kivo_hook_scene_resp_subscribe(create) != 0) started.store(false);
}

// One "switchBindPush" element forwarded to the scene service of its switch.
int bind_forward(const cJSON* element, const char* type, const char* sub) {
  kivo_cjson_text text(cJSON_PrintUnformatted(element));
  if (!text) return -1;
  char topic[128];
  // The topic is built from the element's type and subMac: type "bind" with subMac "AABB" gives
  // "scene/bind/AABB". snprintf truncates anything past 127 characters.
  snprintf(topic, sizeof topic, "scene/%s/%s", type, sub);
  // The element's printed text is wrapped in a package from the host MAC to the home MAC. It is
  // sent on the local MQTT client, not on the bus used for scenes.
  kivo_cjson_ptr msg(
      event_msg_package_aseemble(product_get_host_mac_str().c_str(), 0, product_get_mac_str().c_str(), 0, text.get()));
  if (!msg) return -1;
  const std::string out = event_msg_print(msg.get());
  return out.empty() ? -1 : mqtt_event_publish(topic, out.c_str(), out.size(), 0);
}

// Builds the immediate per-element result {"reqId": copy, "r": 200} for isWaitReq 0. Returns null
// for an element without reqId, and the caller then leaves it out.
cJSON* bind_result(const cJSON* element) {
  const cJSON* reqid = cJSON_GetObjectItemCaseSensitive(element, "reqId");
  if (!reqid) {
    KIVO_LOGW("json_config_reqid is null or isWaitReq is not 0\n");
    return nullptr;
  }
  cJSON* r = cJSON_CreateObject();
  cJSON_AddItemToObject(r, "reqId", cJSON_Duplicate(reqid, 1));
  cJSON_AddNumberToObject(r, "r", 200);
  return r;
}

// The bind answer {"t":"switchBindRes","requestId","bindRes"}; takes `results`.
int publish_bind_answer(const std::string& reqid, cJSON* results) {
  kivo_cjson_ptr answer(cJSON_CreateObject());
  cJSON_AddStringToObject(answer.get(), "t", "switchBindRes");
  cJSON_AddStringToObject(answer.get(), "requestId", reqid.c_str());
  // A null `results` becomes an empty array, so "bindRes" is always present.
  cJSON_AddItemToObject(answer.get(), "bindRes", results ? results : cJSON_CreateArray());
  return event_switch_bind_publish(answer.get());
}

// Text of a scalar member (numbers printed), or "" when absent.
std::string scalar_text(const cJSON* v) {
  if (cJSON_IsString(v)) return v->valuestring;
  if (cJSON_IsNumber(v)) {
    // A numeric id prints as its number, so 12345 and "12345" give the same text and compare
    // equal.
    kivo_cjson_text t(cJSON_PrintUnformatted(v));
    return t ? t.get() : "";
  }
  return "";
}

// The scene service answer {"pack","i"} opened: its plaintext when it is for the home.
kivo_cjson_ptr open_scene_answer(const char* payload) {
  // The payload is opened with the default key. A null payload or one that doesn't open gives
  // null.
  kivo_cjson_ptr inner(payload ? local_mqtt_get_pack_str(payload, product_get_default_key().c_str(), 0) : nullptr);
  if (!inner) return nullptr;
  const char* mac = kivo_field_str(inner.get(), "mac");
  // Answers addressed to any other MAC are dropped. Only the home's own MAC is accepted.
  if (!mac || product_get_mac_str() != mac) {
    KIVO_LOGW("target device isn't host!!\n");
    return nullptr;
  }
  const cJSON* plain = cJSON_GetObjectItemCaseSensitive(inner.get(), "plaintext");
  if (!cJSON_IsObject(plain)) return nullptr;
  // The plaintext is duplicated so it outlives `inner`, which is freed on return.
  return kivo_cjson_ptr(cJSON_Duplicate(plain, 1));
}

// `oper` is 0 for create and 1 for delete. It is echoed in the answer and picks the log wording.
int scene_resp(const char* payload, int oper) {
  kivo_cjson_ptr plain = open_scene_answer(payload);
  if (!plain) return -1;
  const std::string reqid = scalar_text(cJSON_GetObjectItemCaseSensitive(plain.get(), "reqId"));
  int r = 0;
  const bool has_r = kivo_field_int(plain.get(), "r", &r);
  std::string pending;
  {
    std::lock_guard<std::mutex> g(g_lock);
    // The pending id is copied under the lock and compared outside it. A newer sceneSinglepush may
    // replace it in the meantime.
    pending = g_scene_reqid;
  }
  // All four conditions must hold. With pending "abc", an answer {"reqId":"abc","r":200} is ok.
  // "r":500, a missing "r" or reqId "abd" gives res 500 and sceneid -1.
  const bool ok = has_r && r == 200 && !reqid.empty() && reqid == pending;
  kivo_cjson_ptr answer(cJSON_CreateObject());
  cJSON_AddStringToObject(answer.get(), "t", "sceneSingleSetRes");
  cJSON_AddNumberToObject(answer.get(), "oper", oper);
  const cJSON* scene = cJSON_GetObjectItemCaseSensitive(plain.get(), "sceneId");
  const cJSON* fastcon = cJSON_GetObjectItemCaseSensitive(plain.get(), "fastconId");
  if (ok && !scene) KIVO_LOGW("r=200,but sceneId_json is null\n");
  if (!ok) KIVO_LOGW("scene/%s/resp data is error , reqId:[%s]\n", oper == 0 ? "create" : "delete", reqid.c_str());
  cJSON_AddItemToObject(answer.get(), "sceneid", ok && scene ? cJSON_Duplicate(scene, 1) : cJSON_CreateNumber(-1));
  cJSON_AddNumberToObject(answer.get(), "res", ok ? 200 : 500);
  // fastconId is only passed on for a successful create. A delete always reports -1.
  cJSON_AddItemToObject(answer.get(), "fastconId",
                        ok && oper == 0 && fastcon ? cJSON_Duplicate(fastcon, 1) : cJSON_CreateNumber(-1));
  // The requestId is the mini app's pending id, not the answer's, so even a mismatched answer is
  // reported under the current request.
  cJSON_AddStringToObject(answer.get(), "requestId", pending.c_str());
  // The answer is sent to the app whether or not it is ok. Only the return value reflects `ok`.
  scene_answer_to_miniapp(answer.get());
  return ok ? 0 : -1;
}

}  // namespace

// Requests from records that aren't mini apps are ignored: they get 0 and no reply.
int request_handle_sceneSinglepush(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev) {
  if (!root || !data || !dev || dev->dev_type != DEV_TYPE_MINIPRO) return 0;
  const cJSON* scene = cJSON_GetObjectItemCaseSensitive(root, "scene");
  int oper = -1, type = -1;
  const std::string reqid = scalar_text(cJSON_GetObjectItemCaseSensitive(root, "requestId"));
  // "scene" is required even for delete, where only "sceneid" is sent on.
  if (!scene || !kivo_field_int(root, "oper", &oper) || !kivo_field_int(root, "type", &type) || reqid.empty()) {
    KIVO_LOGW("@@@@@j_sceneList or j_oper or j_type  or j_requestId is NULL\n");
    return -1;
  }
  if (oper != 0 && oper != 1) {
    KIVO_LOGW("oper value is error\n");
    return -1;
  }
  if (type != 0 && type != 1) {
    KIVO_LOGW("scene_type is error\n");
    return -1;
  }
  {
    std::lock_guard<std::mutex> g(g_lock);
    // Pending id and target are stored before the bus send, so an answer arriving quickly finds
    // them.
    g_scene_reqid = reqid.substr(0, kReqIdMax);
    g_scene_target = dev->mac;
  }
  char topic[64];
  // Four topics are possible. For example, oper 1 with type 0 gives "scene/delete/interactive".
  snprintf(topic, sizeof topic, "scene/%s/%s", oper == 0 ? "create" : "delete", type == 0 ? "interactive" : "scene");
  cJSON* plain = cJSON_CreateObject();
  cJSON_AddStringToObject(plain, "reqId", reqid.substr(0, kReqIdMax).c_str());
  if (oper == 0) {
    // A create sends the whole scene object as "data". A delete sends the root's "sceneid" as
    // "sceneId", or null when it is absent.
    cJSON_AddItemToObject(plain, "data", cJSON_Duplicate(scene, 1));
  } else {
    const cJSON* id = cJSON_GetObjectItemCaseSensitive(root, "sceneid");
    cJSON_AddItemToObject(plain, "sceneId", id ? cJSON_Duplicate(id, 1) : cJSON_CreateNull());
  }
  // A send failure is only logged. The app still gets res 200 below.
  if (scene_bus_send(topic, plain) != 0) KIVO_LOGW("%s could not be queued for the bus\n", topic);
  start_scene_resp_subscription(oper == 0);
  // This acknowledges receipt at once. The outcome reaches the app later through scene_resp as
  // "sceneSingleSetRes".
  kivo_cjson_ptr reply(cJSON_CreateObject());
  cJSON_AddStringToObject(reply.get(), "t", "sceneSinglepushRes");
  cJSON_AddNumberToObject(reply.get(), "res", 200);
  return kivo_handle_reply(data, reply.get(), AES_KEY_TYPE_RANDOM);
}

int request_handle_switchBindPush(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev) {
  if (!root || !data || !dev) return -1;
  const cJSON* type = cJSON_GetObjectItemCaseSensitive(root, "type");
  const cJSON* config = cJSON_GetObjectItemCaseSensitive(root, "config");
  const std::string reqid = scalar_text(cJSON_GetObjectItemCaseSensitive(root, "requestId"));
  int wait = 0;
  if (!type || !config || reqid.empty() || !kivo_field_int(root, "isWaitReq", &wait)) {
    KIVO_LOGW("type  or config or json_reqId or  json_reqflag of switchbindpush is null\n");
    return -1;
  }
  {
    std::lock_guard<std::mutex> g(g_lock);
    // Only a repeat of the last id with isWaitReq 1 is rejected. With isWaitReq 0 the same id is
    // processed again.
    const bool same = reqid == g_bind_reqid && wait == 1;
    if (same) {
      KIVO_LOGW("json_reqId is same\n");
      return -1;
    }
    // Answers collected for the previous request are discarded, and its final id is forgotten.
    g_bind_reqid = reqid;
    g_bind_collect.reset();
    g_bind_final.clear();
  }
  // This check runs after the reset, so a malformed config still clears the previous request's
  // state.
  if (!cJSON_IsArray(config) || cJSON_GetArraySize(config) == 0) {
    KIVO_LOGW("json_config format is error\n");
    return -1;
  }
  // The last element's reqId marks completion: magic_bind_resp_payload_handle publishes once that
  // id comes back. For reqIds "a","b","c" it is "c".
  const cJSON* last = cJSON_GetArrayItem(config, cJSON_GetArraySize(config) - 1);
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_bind_final = scalar_text(cJSON_GetObjectItemCaseSensitive(last, "reqId"));
  }
  // With isWaitReq 0 the results are built locally and published at the end. With 1 none are
  // built, and the bus answers are collected instead.
  kivo_cjson_ptr results(wait == 0 ? cJSON_CreateArray() : nullptr);
  const cJSON* element = nullptr;
  cJSON_ArrayForEach(element, config) {
    const char* etype = kivo_field_str(element, "type");
    if (!etype) {
      KIVO_LOGW("type valuestring of switchbindpush is failed format\n");
      // An element without a type aborts the loop. Earlier elements have already been forwarded,
      // and the local results are freed without being published.
      return -1;
    }
    const char* sub = kivo_field_str(element, "subMac");
    if (!sub) {
      KIVO_LOGW("subMac valuestring of switchbindpush is failed format\n");
      // A missing subMac skips only this element.
      continue;
    }
    if (results) {
      cJSON* r = bind_result(element);
      if (r) cJSON_AddItemToArray(results.get(), r);
    }
    if (bind_forward(element, etype, sub) != 0) KIVO_LOGW("switch bind of %s could not be queued\n", sub);
  }
  // release hands the array to publish_bind_answer, which adds it to the answer.
  if (results) (void)publish_bind_answer(reqid, results.release());
  return 0;
}

int request_handle_subDev(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev) {
  if (!root || !data || !dev) return -1;
  int start = 0;
  // All four members are required. "i" is the start index of the requested page.
  if (!kivo_field_str(root, "mac") || !cJSON_GetObjectItemCaseSensitive(root, "cid") || !kivo_field_str(root, "t") ||
      !kivo_field_int(root, "i", &start)) {
    KIVO_LOGW("parameters invalid!\n");
    return -1;
  }
  std::vector<kivo_subdev_info_t> unbound;
  // Lists the devices seen on the link that have no registry entry. The order of the copies
  // decides what each page holds.
  for (const kivo_subdev_info_t& d : kivo_linking_copies(KIVO_LINKING_SUM_SIZE))
    if (!product_get_subdev_form_host(d.mac)) unbound.push_back(d);
  kivo_cjson_ptr reply(cJSON_CreateObject());
  cJSON_AddStringToObject(reply.get(), "t", "subList");
  cJSON* list = cJSON_CreateArray();
  // "i" defaults to the total count. A negative or too large start gives an empty list and "i"
  // equal to "c".
  size_t next = unbound.size();
  if (start >= 0 && static_cast<size_t>(start) < unbound.size()) {
    size_t i = static_cast<size_t>(start);
    // With 70 unbound devices, start 32 sends entries 32 to 63 and returns "i" 64. Start 64 sends
    // 6 entries and returns "i" 70, which equals "c".
    for (; i < unbound.size() && static_cast<size_t>(cJSON_GetArraySize(list)) < kSubDevPage; i++) {
      cJSON* o = cJSON_CreateObject();
      // The mac is bounded to 16 characters and the mid to 15, because the fields need not be
      // terminated.
      cJSON_AddStringToObject(o, "mac", std::string(unbound[i].mac, strnlen(unbound[i].mac, 16)).c_str());
      cJSON_AddNumberToObject(o, "on", unbound[i].online ? 1 : 0);
      cJSON_AddStringToObject(o, "mid", std::string(unbound[i].mid, strnlen(unbound[i].mid, 15)).c_str());
      cJSON_AddItemToArray(list, o);
    }
    if (cJSON_GetArraySize(list) == static_cast<int>(kSubDevPage)) KIVO_LOGI("devices insert 32 devices!\n");
    next = i;
  }
  KIVO_LOGI("All of the devices ,have %zu ,commit %d now at index %d\n", unbound.size(), cJSON_GetArraySize(list),
            start);
  cJSON_AddNumberToObject(reply.get(), "i", static_cast<double>(next));
  cJSON_AddNumberToObject(reply.get(), "c", static_cast<double>(unbound.size()));
  cJSON_AddNumberToObject(reply.get(), "r", 200);
  cJSON_AddStringToObject(reply.get(), "tcid", "0");
  cJSON_AddStringToObject(reply.get(), "cid", product_get_mac_str().c_str());
  cJSON_AddItemToObject(reply.get(), "list", list);
  return kivo_handle_reply(data, reply.get(), AES_KEY_TYPE_RANDOM);
}

// Handles answers to forwarded bind and unbind elements. Every answer is collected, but only the
// one whose reqId equals the final id publishes the whole collection.
int magic_bind_resp_payload_handle(const cJSON* payload) {
  const cJSON* plain = cJSON_GetObjectItemCaseSensitive(payload, "plaintext");
  if (!cJSON_IsObject(plain)) {
    KIVO_LOGW("bindresp plaintext_json is null\n");
    return -1;
  }
  const std::string reqid = scalar_text(cJSON_GetObjectItemCaseSensitive(plain, "reqId"));
  if (reqid.empty()) {
    KIVO_LOGW("bindresp reqid_json is NULL\n");
    return -1;
  }
  std::string push_reqid;
  kivo_cjson_ptr results;
  {
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_bind_collect) g_bind_collect.reset(cJSON_CreateArray());
    cJSON_AddItemToArray(g_bind_collect.get(), cJSON_Duplicate(plain, 1));
    // Returns 0 while the final id hasn't arrived, or when no switchBindPush set one.
    if (g_bind_final.empty() || reqid != g_bind_final) return 0;
    push_reqid = g_bind_reqid;
    // Moving the array out leaves g_bind_collect null, while g_bind_final stays. A repeated final
    // answer therefore publishes a new array holding only itself.
    results = std::move(g_bind_collect);
  }
  // Publishing happens after the lock is released.
  return publish_bind_answer(push_reqid, results.release());
}

// Unbind answers share the same collection and completion rule.
int magic_unbind_resp_payload_handle(const cJSON* payload) { return magic_bind_resp_payload_handle(payload); }

int scene_check_handle(const char* payload) {
  kivo_cjson_ptr inner(payload ? local_mqtt_get_pack_str(payload, product_get_default_key().c_str(), 0) : nullptr);
  if (!inner) {
    KIVO_LOGW("scene check answer does not open\n");
    return -1;
  }
  // The members travel in the bus payload's "plaintext" (or bare).
  const cJSON* plain = cJSON_GetObjectItemCaseSensitive(inner.get(), "plaintext");
  // When there is no "plaintext" object, the opened payload itself holds the members.
  if (!cJSON_IsObject(plain)) plain = inner.get();
  const cJSON* reqid = cJSON_GetObjectItemCaseSensitive(plain, "reqId");
  const cJSON* scene = cJSON_GetObjectItemCaseSensitive(plain, "sceneId");
  const cJSON* can = cJSON_GetObjectItemCaseSensitive(plain, "canExe");
  if (!reqid || !scene || !can) {
    KIVO_LOGW("reqId_json or sceneid or canExe is null!!\n");
    return -1;
  }
  kivo_cjson_ptr answer(cJSON_CreateObject());
  cJSON_AddStringToObject(answer.get(), "t", "CheckSceneExeRes");
  // The members are copied as they are, whatever their JSON type.
  cJSON_AddItemToObject(answer.get(), "reqId", cJSON_Duplicate(reqid, 1));
  cJSON_AddItemToObject(answer.get(), "sceneId", cJSON_Duplicate(scene, 1));
  cJSON_AddItemToObject(answer.get(), "canExe", cJSON_Duplicate(can, 1));
  kivo_cjson_text text(cJSON_PrintUnformatted(answer.get()));
  // A temporary record with fd -1 and mac "miniApp" names the mini app as receiver for
  // miniApp_retry_response_send.
  kivo_subdev_list_t app{};
  app.dev_socket.fd = -1;
  snprintf(app.mac, sizeof app.mac, "%s", "miniApp");
  if (!text || miniApp_retry_response_send(&app, text.get()) != 0) {
    KIVO_LOGW("CheckSceneExeRes send failed\n");
    return -1;
  }
  return 0;
}

int scene_create_resp(const char* payload) { return scene_resp(payload, 0); }
int scene_delete_resp(const char* payload) { return scene_resp(payload, 1); }

// Clears the request state only. The subscription flags stay set.
void kivo_scene_handlers_reset_for_test() {
  std::lock_guard<std::mutex> g(g_lock);
  g_scene_reqid.clear();
  g_scene_target.clear();
  g_bind_reqid.clear();
  g_bind_final.clear();
  g_bind_collect.reset();
}
