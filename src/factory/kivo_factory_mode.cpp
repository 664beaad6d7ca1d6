// Factory mode, the test node's state word, the panel's hooks and the field
// buses' test scene.
#include <cjson/cJSON.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "bus/client/kivo_event_msg.h"
#include "bus/kivo_uds_publish.h"
#include "factory/kivo_factory.h"
#include "factory/kivo_factory_internal.h"
#include "model/identity/kivo_info.h"
#include "mqtt/local_mqtt_event.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"

namespace {

// The hooks are atomics so the panel's hooks can be installed while other threads call them; each
// load sees one whole pointer.
std::atomic<void (*)()> g_led_enter{nullptr};
std::atomic<void (*)()> g_led_exit{nullptr};
std::atomic<void (*)()> g_pair{nullptr};

void call(const std::atomic<void (*)()>& hook) {
  // The hook is read once, so a hook cleared between the check and the call is never called
  // through null; an unset hook does nothing.
  void (*fn)() = hook.load();
  if (fn) fn();
}

// The scene command to one field-bus side: a control request addressed to
// the side's name ("can", "485"), under the product default key.
void send_scene_to(const char* side, dev_type_t type, const std::string& text) {
  // The record starts zeroed. The side's name goes in the mac field, and snprintf cuts each text
  // to its field's size.
  kivo_subdev_list_t rec{};
  snprintf(rec.mac, sizeof rec.mac, "%s", side);
  rec.dev_type = type;
  snprintf(rec.key, sizeof rec.key, "%s", product_get_default_key().c_str());
  // binCmd takes a non-const pointer, so the text is copied first. The size counts the terminating
  // NUL: "abc" gives 4.
  std::string cmd = text;
  rec.binCmd = cmd.data();
  rec.binCmd_size = static_cast<int32_t>(cmd.size() + 1);
  if (even_dev_ctrl_publish(&rec, UDS_TYPE_CTRL) != 0) KIVO_LOGW("test scene to the %s side not sent\n", side);
}

}  // namespace

factory_shared_t& factory_shared() {
  static factory_shared_t* s = new factory_shared_t;  // detached threads may outlive main
  return *s;
}

void factory_mode_enter() {
  {
    // The flag changes under mode_lock before the notify, so a waiter that checks the flag under
    // the same lock cannot miss a change between its check and its wait.
    std::lock_guard<std::mutex> g(factory_shared().mode_lock);
    factory_shared().flag_host_click_enter_test.store(1);
  }
  factory_shared().mode_cv.notify_all();
  KIVO_LOGI("factory mode on\n");
}

void factory_mode_exit() {
  {
    std::lock_guard<std::mutex> g(factory_shared().mode_lock);
    factory_shared().flag_host_click_enter_test.store(0);
  }
  factory_shared().mode_cv.notify_all();
  KIVO_LOGI("factory mode off\n");
}

void factory_mode_enter_test_node() {
  // Mode goes on first, so the server thread started next already finds factory mode set.
  factory_mode_enter();
  (void)test_node_init();
}

int status_factory_mode() { return factory_shared().flag_host_click_enter_test.load(); }

int flag_test_node_get() { return factory_shared().flag_test_node.load(); }

void kivo_factory_set_hooks(const kivo_factory_hooks_t& hooks) {
  // Each hook is stored on its own, so a call made meanwhile may see old and new hooks mixed.
  g_led_enter.store(hooks.led_factory_enter);
  g_led_exit.store(hooks.led_factory_exit);
  g_pair.store(hooks.pair_net_state);
}

void factory_led_enter() { call(g_led_enter); }
void factory_led_exit() { call(g_led_exit); }
void factory_pair_net_state() { call(g_pair); }

void test_node_start_led() { factory_led_enter(); }

int factory_publish(const char* topic, cJSON* plaintext) {
  const std::string home = product_get_mac_str();
  const std::string host = product_get_host_mac_str();
  // The payload carries the home MAC as both mac and sub. Its printed text is wrapped in an
  // envelope from the host MAC. Either failure, or an empty print, gives -1.
  kivo_cjson_ptr payload(event_msg_payload_aseemble(home.c_str(), home.c_str(), product_get_mid_str().c_str(), plaintext));
  if (!payload) return -1;
  const std::string text = event_msg_print(payload.get());
  kivo_cjson_ptr env(event_msg_package_aseemble(host.c_str(), 0, home.c_str(), 0, text.c_str()));
  if (!env) return -1;
  const std::string wire = event_msg_print(env.get());
  if (wire.empty()) return -1;
  return mqtt_event_publish(topic, wire.c_str(), wire.size(), 0);
}

void test_send_default_scene(int kind, int n) {
  if (!status_factory_mode()) {
    KIVO_LOGI("test key %d %d outside factory mode: nothing sent\n", kind, n);
    return;
  }
  kivo_cjson_ptr o(cJSON_CreateObject());
  cJSON_AddStringToObject(o.get(), "t", "cmd");
  cJSON_AddNumberToObject(o.get(), "sceneId", kind);
  cJSON* opt = cJSON_AddArrayToObject(o.get(), "opt");
  cJSON_AddItemToArray(opt, cJSON_CreateString("Pow"));
  cJSON* p = cJSON_AddArrayToObject(o.get(), "p");
  // With kind 2 and n 1 this gives {"t":"cmd","sceneId":2,"opt":["Pow"],"p":[1]}; any n other than
  // 1 gives 0.
  cJSON_AddItemToArray(p, cJSON_CreateNumber(n == 1 ? 1 : 0));
  const std::string text = event_msg_print(o.get());
  KIVO_LOGI("test scene %s\n", text.c_str());
  // Both sides get the same text, and a failure on the CAN side does not stop the RS-485 send.
  send_scene_to("can", DEV_TYPE_CAN, text);
  send_scene_to("485", DEV_TYPE_485, text);
}
