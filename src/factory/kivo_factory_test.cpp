// The MQTT factory test: the station's "start" and "end" on "Factory/event",
// the result record on "Factory/data" and the monitor thread that runs a
// test's steps.
//
// The monitor sleeps until a start arrives; while a test runs it takes one
// step a second (record "NET", relays on, five steps of waiting, relays off,
// sixty steps of waiting, then -1 for every path still silent) and an "end"
// brings it back to rest at once. The record is guarded by the state's lock;
// it is printed under the lock and published after it.
#include <cjson/cJSON.h>

#include <condition_variable>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>

#include "bus/client/kivo_event_msg.h"
#include "factory/kivo_factory.h"
#include "factory/kivo_factory_internal.h"
#include "model/config/kivo_flash.h"
#include "model/identity/kivo_info.h"
#include "mqtt/kivo_mqtt_crypt.h"
#include "mqtt/local_mqtt_event.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_thread.h"

namespace {

enum FactoryTestStatus : int { Test_START = 0, Test_END = 1 };
enum StateType : int {
  STATE_IDLE = 0,
  STATE_NET = 1,
  STATE_CAN_485_OPEN = 2,
  STATE_WAIT = 3,
  STATE_CAN_485_CLOSE = 4,
  STATE_END = 5,
};

constexpr int64_t kStepMs = 1000;
constexpr int kWaitSteps = 5;
constexpr int kEndSteps = 60;
constexpr size_t kCidMax = 20;
const char* const kPaths[] = {"NET", "CAN", "RS485-1", "BLE"};

struct factory_test_t {
  std::mutex lock;
  std::condition_variable cv;
  int TestStatus = Test_END;
  uint8_t factory_event = 0;  // 1 start received, 2 end received, 0 consumed
  int factory_State = STATE_IDLE;
  bool first_StartFactory = false;  // the result topics are subscribed
  bool monitor_started = false;
  bool init_started = false;
  time_t start_time = 0;
  kivo_cjson_ptr FactoryData_root;
  std::string FourInchCentralControl_id;
  std::string host_randomkey;
  std::string FACTORY_FASTCON, TOPIC_FASTCON;
  std::function<void(const char* const*, int)> subscribe;
};

factory_test_t& ft() {
  static factory_test_t* s = new factory_test_t;  // the monitor thread outlives main
  return *s;
}

// The record's data object. Caller holds the lock; null between tests.
cJSON* data_object() {
  cJSON* arr = cJSON_GetObjectItemCaseSensitive(ft().FactoryData_root.get(), "data");
  return cJSON_GetArrayItem(arr, 0);
}

// A fresh record {"t":"data","data":[{}]}. Caller holds the lock.
void new_record() {
  kivo_cjson_ptr root(cJSON_CreateObject());
  cJSON_AddStringToObject(root.get(), "t", "data");
  cJSON* arr = cJSON_AddArrayToObject(root.get(), "data");
  cJSON_AddItemToArray(arr, cJSON_CreateObject());
  ft().FactoryData_root = std::move(root);
}

// Sets `key` in the data object under the lock (value -1, or the seconds
// since the start); returns the record's text to publish, empty when no test
// runs.
std::string set_result(cJSON* data, const char* key, long value) {
  cJSON* item = cJSON_GetObjectItemCaseSensitive(data, key);
  if (item) {
    cJSON_SetNumberValue(item, static_cast<double>(value));
    KIVO_LOGI("key Already exist,set value:%ld\n", value);
  } else {
    cJSON_AddNumberToObject(data, key, static_cast<double>(value));
    KIVO_LOGI("Not find key:%s set value:%ld\n", key, value);
  }
  return event_msg_print(ft().FactoryData_root.get());
}

void publish_record(const std::string& text) {
  if (text.empty()) return;
  if (factory_publish("Factory/data", cJSON_Parse(text.c_str())) != 0) KIVO_LOGW("Factory/data not published\n");
}

// Records `key`: -1, or `value` (a wall-clock time) minus the start time.
void AssembleDataPacket(const char* key, long value) {
  std::string text;
  {
    std::lock_guard<std::mutex> g(ft().lock);
    cJSON* data = data_object();
    if (!data) return;  // no test runs
    text = set_result(data, key, value == -1 ? -1 : value - static_cast<long>(ft().start_time));
  }
  publish_record(text);
}

// -1 for every path that gave no sign.
void record_missing() {
  std::string text;
  {
    std::lock_guard<std::mutex> g(ft().lock);
    cJSON* data = data_object();
    if (!data) return;
    for (const char* k : kPaths)
      if (!cJSON_GetObjectItemCaseSensitive(data, k)) text = set_result(data, k, -1);
  }
  publish_record(text);
}

void relays(const char* t) {
  for (const char* topic : {"Factory/cmd/can", "Factory/cmd/485"}) {
    cJSON* o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "t", t);
    if (factory_publish(topic, o) != 0) KIVO_LOGW("%s not published\n", topic);
  }
}

void subscribe_results() {
  std::function<void(const char* const*, int)> sub;
  std::string fastcon;
  {
    std::lock_guard<std::mutex> g(ft().lock);
    sub = ft().subscribe;
    fastcon = ft().TOPIC_FASTCON;
  }
  const char* topics[] = {fastcon.c_str(), "Factory/can", "Factory/485-1"};
  if (sub)
    sub(topics, 3);
  else
    (void)local_sub_topic_3("factory", topics, 3, FactoryTest_MqttEvent_handler);
  std::lock_guard<std::mutex> g(ft().lock);
  ft().first_StartFactory = true;
}

// One step of a running test. Caller holds `lk`; it is released around
// publications.
void step(std::unique_lock<std::mutex>& lk, int& count) {
  factory_test_t& s = ft();
  switch (s.factory_State) {
    case STATE_NET:
      s.factory_State = STATE_CAN_485_OPEN;
      lk.unlock();
      AssembleDataPacket("NET", static_cast<long>(kivo_clock_wall()));
      lk.lock();
      break;
    case STATE_CAN_485_OPEN:
      s.factory_State = STATE_WAIT;
      lk.unlock();
      relays("on");
      lk.lock();
      break;
    case STATE_WAIT:
      if (++count >= kWaitSteps) {
        count = 0;
        s.factory_State = STATE_CAN_485_CLOSE;
      }
      break;
    case STATE_CAN_485_CLOSE:
      s.factory_State = STATE_END;
      lk.unlock();
      relays("off");
      lk.lock();
      break;
    case STATE_END:
      if (++count >= kEndSteps) {
        count = 0;
        s.factory_State = STATE_IDLE;
        lk.unlock();
        record_missing();
        lk.lock();
      }
      break;
    default:
      break;
  }
}

void* MonitorDeviceStatus(void*) noexcept {
  factory_test_t& s = ft();
  int count = 0;
  std::unique_lock<std::mutex> lk(s.lock);
  for (;;) {
    if (s.factory_State == STATE_IDLE) {
      // At rest: no tick, only the next start wakes the thread.
      (void)kivo_clock_wait_for(s.cv, lk, 3600 * 1000, [&] { return s.factory_event == 1; });
      if (s.factory_event != 1) continue;
      s.factory_event = 0;
      s.factory_State = STATE_NET;
      count = 0;
      if (!s.first_StartFactory) {
        lk.unlock();
        subscribe_results();
        lk.lock();
      }
      continue;
    }
    (void)kivo_clock_wait_for(s.cv, lk, kStepMs, [&] { return s.factory_event != 0; });
    if (s.factory_event == 2) {
      // An end: back to rest without this state's step.
      s.factory_event = 0;
      s.factory_State = STATE_IDLE;
      count = 0;
      continue;
    }
    if (s.factory_event == 1) {
      // An end and a new start came within one step: the new test begins.
      s.factory_event = 0;
      s.factory_State = STATE_NET;
      count = 0;
      continue;
    }
    step(lk, count);
  }
  return nullptr;
}

// "start" and "end" of the station.
void on_event_plaintext(const cJSON* plain) {
  const cJSON* t = cJSON_GetObjectItemCaseSensitive(plain, "t");
  if (!cJSON_IsString(t)) {
    KIVO_LOGI("factory event without \"t\"\n");
    return;
  }
  factory_test_t& s = ft();
  if (strncmp(t->valuestring, "start", 5) == 0) {
    bool start_monitor = false;
    {
      std::lock_guard<std::mutex> g(s.lock);
      if (s.TestStatus != Test_END) {
        KIVO_LOGI("a test runs already: start ignored\n");
        return;
      }
      factory_shared().flag_test_node.store(TEST_NODE_RUNNING);
      s.TestStatus = Test_START;
      new_record();
      s.start_time = kivo_clock_wall();
      s.factory_event = 1;
      start_monitor = !s.monitor_started;
      s.monitor_started = true;
    }
    s.cv.notify_all();
    factory_led_enter();
    if (start_monitor) {
      if (kivo_pthread_create_detach(nullptr, nullptr, MonitorDeviceStatus, nullptr, "MonitorDeviceStatus") == 0) {
        KIVO_LOGI("thread_test_logic succeed\n\n");
      } else {
        std::lock_guard<std::mutex> g(s.lock);
        s.monitor_started = false;
      }
    }
  } else if (strncmp(t->valuestring, "end", 3) == 0) {
    {
      std::lock_guard<std::mutex> g(s.lock);
      if (s.TestStatus != Test_START) return;
      s.FactoryData_root.reset();
      s.TestStatus = Test_END;
      s.factory_event = 2;
    }
    s.cv.notify_all();
    KIVO_LOGI("end FactoryTest\n");
  }
}

void on_factory_event(const char* evt_data) {
  kivo_cjson_ptr env(cJSON_Parse(evt_data));
  if (!cJSON_IsObject(env.get())) {
    KIVO_LOGE("Error before: %.32s\n", evt_data);
    return;
  }
  const cJSON* cid = cJSON_GetObjectItemCaseSensitive(env.get(), "cid");
  const cJSON* pack = cJSON_GetObjectItemCaseSensitive(env.get(), "pack");
  if (!cJSON_IsString(pack)) {
    KIVO_LOGI("Error parsing JSON\n\n");
    return;
  }
  std::string key;
  {
    std::lock_guard<std::mutex> g(ft().lock);
    if (cJSON_IsString(cid) && strlen(cid->valuestring) <= kCidMax) ft().FourInchCentralControl_id = cid->valuestring;
    key = ft().host_randomkey;
  }
  std::string plain;
  if (key.empty() || !kivo_mqtt_decrypt(key, pack->valuestring, &plain)) {
    KIVO_LOGI("Error parsing JSON\n\n");
    return;
  }
  kivo_cjson_ptr body(cJSON_Parse(plain.c_str()));
  const cJSON* pt = cJSON_IsObject(body.get()) ? cJSON_GetObjectItemCaseSensitive(body.get(), "plaintext") : nullptr;
  if (!body) {
    KIVO_LOGI("Error parsing JSON\n\n");
    return;
  }
  if (!cJSON_IsObject(pt)) {
    KIVO_LOGI("Error finding 'plaintext' or it is not an object\n\n");
    return;
  }
  on_event_plaintext(pt);
}

bool begins(const char* topic, const std::string& prefix) {
  return !prefix.empty() && strncmp(topic, prefix.c_str(), prefix.size()) == 0;
}

// Reads the host random key (once a second until present) and fills the
// fastcon factory topics. Returns the key.
std::string wait_randomkey() {
  char key[17] = {0};
  while (get_data_from_config("randomkey", key, sizeof key, TYPE_STRING) != 0 || key[0] == 0)
    kivo_clock_sleep_ms(1000);
  return key;
}

void fill_topics(const std::string& key) {
  const std::string home = product_get_mac_str();
  std::lock_guard<std::mutex> g(ft().lock);
  ft().host_randomkey = key;
  ft().FACTORY_FASTCON = "/jsonRequest/" + home + "/";
  ft().TOPIC_FASTCON = ft().FACTORY_FASTCON + "#";
  KIVO_LOGI("TOPIC_FASTCON:%s\n", ft().TOPIC_FASTCON.c_str());
}

void* factory_init_task(void*) noexcept {
  fill_topics(wait_randomkey());
  const char* topics[] = {"Factory/request", "Factory/event"};
  (void)local_sub_topic_3("factory", topics, 2, FactoryTest_MqttEvent_handler);
  return nullptr;
}

}  // namespace

void FactoryTest_MqttEvent_handler(const char* topic, const char* evt_data) {
  if (!topic || !evt_data) return;
  std::string fastcon;
  {
    std::lock_guard<std::mutex> g(ft().lock);
    fastcon = ft().FACTORY_FASTCON;
  }
  if (strncmp(topic, "Factory/request", 15) == 0) {
    factory_led_enter();
    static const char kResp[] = "{\"t\":\"factory\"}";
    (void)mqtt_event_publish("Factory/request/resp", kResp, sizeof kResp - 1, 0);
  } else if (strncmp(topic, "Factory/event", 13) == 0) {
    on_factory_event(evt_data);
  } else if (begins(topic, fastcon)) {
    AssembleDataPacket("BLE", static_cast<long>(kivo_clock_wall()));
  } else if (strncmp(topic, "Factory/can", 11) == 0) {
    AssembleDataPacket("CAN", static_cast<long>(kivo_clock_wall()));
  } else if (strncmp(topic, "Factory/485-1", 13) == 0) {
    AssembleDataPacket("RS485-1", static_cast<long>(kivo_clock_wall()));
  }
}

int kivo_FactoryTest_init() {
  {
    std::lock_guard<std::mutex> g(ft().lock);
    if (ft().init_started) return -1;
    ft().init_started = true;
  }
  if (kivo_pthread_create_detach(nullptr, nullptr, factory_init_task, nullptr, "factory_init") != 0) {
    std::lock_guard<std::mutex> g(ft().lock);
    ft().init_started = false;
    return -1;
  }
  return 0;
}

void kivo_factory_test_setup_for_test(const std::string& randomkey,
                                      std::function<void(const char* const* topics, int n)> subscribe) {
  {
    std::lock_guard<std::mutex> g(ft().lock);
    ft().subscribe = std::move(subscribe);
  }
  fill_topics(randomkey);
}

bool kivo_factory_test_subscribed() {
  std::lock_guard<std::mutex> g(ft().lock);
  return ft().first_StartFactory;
}

int kivo_factory_test_state() {
  std::lock_guard<std::mutex> g(ft().lock);
  return ft().factory_State;
}
