// Expected ("fake") statuses of fastcon lights after a scene touch: the
// touched scene is looked up in the store and, for each fastcon light it
// drives, the scene's values are published as the light's status 3 s later
// (the lights do not report a new state by themselves). At most one status
// per light waits; a newer touch replaces it.
#include <pthread.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "bus/client/kivo_event_msg.h"
#include "bus/store/kivo_redis.h"
#include "bus/store/kivo_redis_internal.h"
#include "model/identity/kivo_info.h"
#include "model/registry/kivo_devlist.h"
#include "mqtt/kivo_mqtt_crypt.h"
#include "mqtt/local_mqtt_event.h"
#include "platform/kivo_paths.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_thread.h"

namespace {

// The delay between a scene touch and the publication of its expected statuses.
constexpr int64_t kFakeDelayMs = 3000;

// One pending expected status (`fastcon_false_status`).
struct fastcon_false_status {
  std::string mac;
  // Set to the touch time plus kFakeDelayMs. The thread compares it with kivo_clock_mono_ms().
  int64_t due_ms;     // monotonic clock
  std::string jopt;   // option names (JSON array text)
  std::string jp;     // values (JSON array text)
};

// Uses the lock, condition variable and stopping flag of kivo_thread_control to share the list
// between inserters and the publishing thread.
struct fake_state_t : kivo_thread_control {
  std::deque<fastcon_false_status> false_status_list;  // insertion order; guarded by lock
};

fake_state_t& fs() {
  // The state is created on first use and never deleted, so it stays valid for the thread even
  // during static destruction at exit.
  static fake_state_t* s = new fake_state_t;
  return *s;
}

// Any pending entry for the same MAC is removed before the new one is appended, so each light has
// at most one entry. The thread reads only the front, so entries go out in insertion order.
void false_status_list_insert(fastcon_false_status node) {
  {
    std::lock_guard<std::mutex> g(fs().lock);
    auto& l = fs().false_status_list;
    for (auto it = l.begin(); it != l.end(); ++it)
      if (it->mac == node.mac) {
        KIVO_LOGI("device %s status isreplaced\n", node.mac.c_str());
        l.erase(it);
        break;
      }
    l.push_back(std::move(node));
    KIVO_LOGI("list is %zu\n", l.size());
  }
  // The notify comes after the lock is released and wakes a thread that is waiting on an empty
  // list.
  fs().cv.notify_all();
}

// Publishes the expected status of `mac` (a registered device).
void publish_false_fastcon_status(const std::string& mac, const std::string& jopt, const std::string& jp) {
  // The device is looked up again at publish time. If it is no longer registered, nothing is
  // published.
  auto snap = product_subdev_snapshot(mac.c_str());
  if (!snap) {
    KIVO_LOGW("dev_list is null\n");
    return;
  }
  kivo_cjson_ptr cols(cJSON_Parse(jopt.c_str())), dat(cJSON_Parse(jp.c_str()));
  if (!cJSON_IsArray(cols.get()) || !cJSON_IsArray(dat.get())) {
    KIVO_LOGW("json_clos or json_dat is null\n");
    return;
  }
  kivo_cjson_ptr body(cJSON_CreateObject());
  // release() moves each array into `body`, which then owns it, so each array is freed exactly
  // once.
  cJSON_AddItemToObject(body.get(), "cols", cols.release());
  cJSON_AddItemToObject(body.get(), "dat", dat.release());
  cJSON_AddStringToObject(body.get(), "mac", snap->rec.mac);
  cJSON_AddStringToObject(body.get(), "mid", snap->rec.mid);
  cJSON_AddNumberToObject(body.get(), "r", 200);
  cJSON_AddStringToObject(body.get(), "t", "dat");
  cJSON_AddNumberToObject(body.get(), "fakeStatus", 1);
  std::string pack;
  // The status body is encrypted with the home key and travels as the envelope's "pack" string.
  if (!kivo_mqtt_encrypt(product_get_home_key(), event_msg_print(body.get()), &pack)) {
    KIVO_LOGW("fake status of %s could not be encrypted\n", mac.c_str());
    return;
  }
  const std::string home = product_get_mac_str();
  kivo_cjson_ptr env(cJSON_CreateObject());
  cJSON_AddStringToObject(env.get(), "cid", home.c_str());
  cJSON_AddNumberToObject(env.get(), "i", 0);
  cJSON_AddNumberToObject(env.get(), "uid", 0);
  cJSON_AddStringToObject(env.get(), "pack", pack.c_str());
  cJSON_AddStringToObject(env.get(), "t", "pack");
  cJSON_AddStringToObject(env.get(), "tcid", "0");
  const std::string text = event_msg_print(env.get());
  // For example, home "H1" and light "L2" give the topic "/fakeStatus/H1/L2".
  const std::string topic = "/fakeStatus/" + home + "/" + mac;
  (void)mqtt_event_publish(topic.c_str(), text.c_str(), text.size(), 0);
}

void* false_status_push(void*) noexcept {
  std::unique_lock<std::mutex> lk(fs().lock);
  while (!fs().stopping) {
    auto& l = fs().false_status_list;
    if (l.empty()) {
      (void)kivo_clock_wait_for(fs().cv, lk, 10000, [] { return fs().stopping || !fs().false_status_list.empty(); });
      continue;
    }
    const int64_t wait = l.front().due_ms - kivo_clock_mono_ms();
    if (wait > 0) {
      (void)kivo_clock_wait_for(fs().cv, lk, wait, [] { return fs().stopping; });
      continue;
    }
    // The entry is moved out and popped under the lock. The publish runs unlocked, so inserts and
    // counts never wait on MQTT.
    fastcon_false_status node = std::move(l.front());
    l.pop_front();
    const size_t left = l.size();
    lk.unlock();
    publish_false_fastcon_status(node.mac, node.jopt, node.jp);
    KIVO_LOGI("fasle status remaining num is %zu\n", left);
    lk.lock();
  }
  fs().leave(lk);
  return nullptr;
}

// The number of the touched scene, or -1.
long scene_number(const cJSON* data) {
  const cJSON* n = cJSON_GetObjectItemCaseSensitive(data, "subSceneID");
  if (!cJSON_IsNumber(n)) n = cJSON_GetObjectItemCaseSensitive(data, "linksceneid");
  if (!cJSON_IsNumber(n) || n->valuedouble < 0 || n->valuedouble > 4294967295.0) return -1;
  return static_cast<long>(n->valuedouble);
}

// The "SceneItems" of the scene whose first sub-scene has "FakeId" `id`, or null.
const cJSON* find_scene(const cJSON* page, long id) {
  const cJSON* scene = nullptr;
  cJSON_ArrayForEach(scene, page) {
    const cJSON* subs = cJSON_GetObjectItemCaseSensitive(scene, "sub_scenes");
    if (!cJSON_IsArray(subs)) {
      KIVO_LOGW("json_sub_array_scenes is null\n");
      continue;
    }
    const cJSON* first = cJSON_GetArrayItem(subs, 0);
    if (!cJSON_IsObject(first)) {
      KIVO_LOGW("json_sub_scenes_data is null\n");
      continue;
    }
    const cJSON* fake = cJSON_GetObjectItemCaseSensitive(first, "FakeId");
    if (!cJSON_IsNumber(fake)) {
      KIVO_LOGW("json_fakeid is null\n");
      continue;
    }
    if (fake->valuedouble == static_cast<double>(id)) return first;
  }
  return nullptr;
}

}  // namespace

int false_status_push_thread() { return fs().start(false_status_push, nullptr, "false_status_push") == 0 ? 0 : -1; }

void false_status_stop_for_test() {
  // Stops the thread and empties the pending list, so a later test starts with no entries.
  fs().stop({}, [] { fs().false_status_list.clear(); });
}

int fastcon_false_status_count() {
  std::lock_guard<std::mutex> g(fs().lock);
  return static_cast<int>(fs().false_status_list.size());
}

int scene_touch_status_push_handle(const cJSON* data) {
  const long id = scene_number(data);
  // A touch without a usable scene number is not an error, so 0 is returned.
  if (id < 0) return 0;
  const std::string script = read_lua_file(kivo_path(KIVO_PATH_HOST_LUA));
  // The script is read before the default-scene check, so a missing script gives -1 even for
  // scenes 1 and 2.
  if (script.empty()) return -1;
  if (id == 1 || id == 2) {
    KIVO_LOGI("default scene need ignore\n");
    return 0;
  }
  // The time is taken before connecting and scanning, so the 3 s count from the touch, not from
  // the end of the lookup.
  const int64_t touched = kivo_clock_mono_ms();
  kivo_redis_ctx_ptr c = redis_connect_configured();
  if (!c) {
    KIVO_LOGW("redis_handle is null\n");
    return -1;
  }
  kivo_cjson_ptr found;
  // The scan stops at the first page holding the scene. The match is duplicated because `page` is
  // freed once the consumer returns.
  const int rc = redis_scan(c.get(), script, "scene*", [&](const cJSON* page) {
    const cJSON* s = find_scene(page, id);
    if (s) found.reset(cJSON_Duplicate(s, 1));
    return found != nullptr;
  });
  c.reset();
  if (rc != 0) return -1;
  // A scene that is not in the store gives 0, with nothing queued.
  if (!found) {
    KIVO_LOGW("%ld sceneId  not found\n", id);
    return 0;
  }
  const cJSON* items = cJSON_GetObjectItemCaseSensitive(found.get(), "SceneItems");
  if (!cJSON_IsArray(items)) {
    KIVO_LOGW("json_subitem is null\n");
    return -1;
  }
  KIVO_LOGI("start to push virtual fastcon status\n");
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, items) {
    const cJSON* cmd = cJSON_GetObjectItemCaseSensitive(item, "CmdPlaintext");
    const cJSON* sub = cJSON_GetObjectItemCaseSensitive(cmd, "sub");
    const cJSON* opt = cJSON_GetObjectItemCaseSensitive(cmd, "opt");
    const cJSON* p = cJSON_GetObjectItemCaseSensitive(cmd, "p");
    // Items without a string "sub" or without array "opt" and "p" values are skipped.
    if (!cJSON_IsString(sub) || !cJSON_IsArray(opt) || !cJSON_IsArray(p)) continue;
    auto snap = product_subdev_snapshot(sub->valuestring);
    // Only registered fastcon lights get an expected status, and other devices are passed over.
    if (!snap || snap->rec.dev_type != DEV_TYPE_FASTCON) continue;
    // Each light's entry holds the snapshot's MAC and the printed "opt" and "p" arrays. It
    // replaces any entry still waiting for that light.
    false_status_list_insert({snap->rec.mac, touched + kFakeDelayMs, event_msg_print(opt), event_msg_print(p)});
  }
  return 0;
}
