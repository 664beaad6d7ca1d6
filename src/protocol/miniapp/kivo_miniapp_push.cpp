// Mini-app pages pushed with repetition, and the three paged pushes (online
// devices, failed devices of a check, the device list). See
// kivo_miniapp_push.h.
//
// Lock order: the registry lock (held by handlers) before g_lock; the timer
// callback takes g_lock only. Nothing is sent under either: the page goes out
// through event 4106 on the event-loop and pipeline threads.
#include "protocol/miniapp/kivo_miniapp_push.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cmath>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <cstdio>
#include <string>
#include <vector>

#include "model/identity/kivo_info.h"
#include "model/registry/kivo_devlist.h"
#include "model/registry/kivo_linkinglist.h"
#include "runtime/kivo_events.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_thread.h"
#include "runtime/kivo_timer.h"

namespace {

// With the counter checked before each increment, one send plus 10 resends go out before the timer
// stops.
constexpr int kMaxRepeat = 9;  // repeats after the first send: 10

std::mutex g_lock;
int g_timer = -1;         // guarded by g_lock
std::string g_target;     // guarded by g_lock: MAC of the page's target
// Atomic so checkRes_send_retry_cansle can set it without taking g_lock.
std::atomic<int> g_repeat{0};
int g_online_start = 0;   // guarded by g_lock
int g_check_start = 0;    // guarded by g_lock
// Incremented at the start of each check, so pages of one check share an id.
int g_check_id = 0;       // guarded by g_lock
// Offline MACs snapshotted when a check starts. Later pages of that check read this list, not the
// registry.
std::vector<std::string> g_fail_devs;  // guarded by g_lock

// The context is freed here only when posting fails; once posted it goes to the event loop. A null
// context posts nothing.
void post_page(const std::string& mac) {
  void* ctx = kivo_event_mac_ctx(mac.c_str());
  if (ctx && kivo_event_loop_send(KIVO_EVENT_MINIAPP_RES, ctx) != 0) {
    KIVO_LOGW("miniAppRes event could not be posted\n");
    free(ctx);
  }
}

// Runs every 1000 ms. After a send the counter is 0, ticks 1 to 10 raise it to 10 and post, and
// the 11th tick sees 10 > 9, resets it to 0 and stops the timer. The post happens outside g_lock.
void resend_cb(void*) {
  std::string target;
  {
    std::lock_guard<std::mutex> g(g_lock);
    KIVO_LOGI("miniAppRes_repeat is %d\n", g_repeat.load());
    if (g_repeat.load() > kMaxRepeat) {
      g_repeat.store(0);
      if (g_timer >= 0) (void)kivo_timer_stop(g_timer);
      return;
    }
    g_repeat.fetch_add(1);
    target = g_target;
  }
  post_page(target);
}

// The target's registry entry: `dev` looked up again by MAC, or "miniApp".
kivo_subdev_list_t* target_entry(const kivo_subdev_list_t* dev) {
  // Without a device, the page goes to the registry entry named "miniApp".
  return product_get_subdev_form_host(dev ? dev->mac : "miniApp");
}

// True for entries that are not listed in the online and check pages.
bool skipped(const kivo_subdev_list_t* e, const std::string& home) {
  if (!e) {
    KIVO_LOGW("host_info->subList is NULL!\n");
    return true;
  }
  if (e->dev_type == DEV_TYPE_MINIPRO || e->dev_type == DEV_TYPE_NONE) return true;
  // An entry bearing the home MAC is skipped.
  if (home == e->mac) {
    KIVO_LOGW("why the subList have host info %s??????\n", e->mac);
    return true;
  }
  return false;
}

// Moves a push's start index: 0 with flag_start, else `index` unless it goes
// backwards (false then, nothing is sent).
bool move_start(int* start, int index, bool flag_start) {
  // With a start of 20, index 10 returns false and nothing is sent, while index 30 moves the start
  // to 30.
  if (flag_start) {
    *start = 0;
    return true;
  }
  if (index < *start) {
    KIVO_LOGW("send device index is error,old:%d,new:%d\n", *start, index);
    return false;
  }
  *start = index;
  return true;
}

int push_json(kivo_subdev_list_t* dev, const cJSON* page) {
  kivo_cjson_text text(cJSON_PrintUnformatted(page));
  if (!text) return -1;
  // The target's record is copied out; the send looks the entry up again.
  kivo_subdev_list_t copy{};
  {
    // The registry lock covers only the lookup and copy. The send below takes the registry lock
    // again itself, so it has to run after this scope.
    auto registry = product_registry_lock();
    kivo_subdev_list_t* target = target_entry(dev);
    if (!target) {
      KIVO_LOGW("miniApp get dev target failed\n");
      return -1;
    }
    product_subdev_copy_plain(target, &copy);
  }
  return miniApp_retry_response_send(&copy, text.get());
}

}  // namespace

int miniApp_activation_res_push(int isSuccess) {
  // A local record is used only for its MAC, so the send fails unless a "miniApp" entry is
  // registered.
  kivo_subdev_list_t app{};
  app.dev_socket.fd = -1;
  snprintf(app.mac, sizeof app.mac, "%s", "miniApp");
  const std::string text = std::string("{\"t\":\"activationPush\",\"r\":") + (isSuccess ? "200" : "500") + "}";
  if (miniApp_retry_response_send(&app, text.c_str()) != 0) {
    KIVO_LOGW("activation result (%d) could not be pushed to the mini app\n", isSuccess);
    return -1;
  }
  return 0;
}

int miniApp_retry_response_send(kivo_subdev_list_t* dev, const char* str) {
  if (!dev || !str) {
    KIVO_LOG_INVALID_ARG(!dev ? "dev" : "str");
    return -1;
  }
  // Bounded so an unterminated or huge input is not scanned past KIVO_SUBDEV_DATA_SIZE.
  const size_t len = strnlen(str, KIVO_SUBDEV_DATA_SIZE);
  if (len > KIVO_MINIAPP_PAGE_MAX) {
    KIVO_LOGW("'%s' page of %zu bytes or more does not fit the page buffer, not sent\n", dev->mac,
              KIVO_SUBDEV_DATA_SIZE);
    return -1;
  }
  std::string mac;
  {
    auto registry = product_registry_lock();
    kivo_subdev_list_t* e = product_get_subdev_form_host(dev->mac);
    if (!e) {
      KIVO_LOGW("'%s' is not a registered device, page not sent\n", dev->mac);
      return -1;
    }
    mac = e->mac;
    // Taken while the registry lock is held, in the file's lock order.
    std::lock_guard<std::mutex> g(g_lock);
    // A new page cancels the resends of the previous one and restarts the counter for the new
    // target.
    if (g_timer >= 0) (void)kivo_timer_stop(g_timer);
    (void)kivo_subdev_set_data(e, str, len);  // fits: the length was checked above
    g_repeat.store(0);
    g_target = mac;
  }
  // The first send is immediate, and the timer repeats it.
  post_page(mac);
  std::lock_guard<std::mutex> g(g_lock);
  // The timer is created once and then restarted for later pages. If creation fails, the page has
  // still been posted once.
  if (g_timer < 0) {
    g_timer = kivo_timer_create("miniApp_resend_timer", resend_cb, 1000, nullptr, 1);
    if (g_timer < 0) {
      KIVO_LOGW("miniApp_resend_timer timer is fail!\n");
      return -1;
    }
    return 0;
  }
  return kivo_timer_start(g_timer);
}

void checkRes_send_retry_cansle() {
  // Does not stop the timer. The next tick sees a count above kMaxRepeat and stops it.
  g_repeat.store(kMaxRepeat + 1);
  KIVO_LOGI("miniAppRes_repeat is %d\n", g_repeat.load());
}

int checkRes_devOnlinePush_send(kivo_subdev_list_t* dev, int index, bool flag_start) {
  int start;
  {
    std::lock_guard<std::mutex> g(g_lock);
    if (!move_start(&g_online_start, index, flag_start)) return 0;
    start = g_online_start;
  }
  const std::string home = product_get_mac_str();
  auto registry = product_registry_lock();
  const uint32_t count = product_get_host_list()->devCnt;
  // The host is not listed, so devCnt 25 gives a sum of 24.
  const int listed = count > 0 ? static_cast<int>(count) - 1 : 0;
  if (start >= listed) {
    KIVO_LOGI("index_start:%d more than devCnt %d\n", start, listed);
    return 0;
  }
  kivo_cjson_ptr page(cJSON_CreateObject());
  cJSON_AddStringToObject(page.get(), "t", "DevOnlinePush");
  cJSON* online = cJSON_AddArrayToObject(page.get(), "online");
  cJSON* offline = cJSON_AddArrayToObject(page.get(), "offline");
  if (!online || !offline) {
    KIVO_LOGW("onlie_json == NULL || failDev_json == NULL || jonline == NULL || joffline == NULL || "
              "jfailDev == NULL \n\n");
    return -1;
  }
  // `seen` counts registry slots scanned, skipped ones included, so a page may list fewer than
  // KIVO_ONLINE_PAGE MACs.
  for (uint32_t i = static_cast<uint32_t>(start), seen = 0; i < count && seen < KIVO_ONLINE_PAGE; i++, seen++) {
    const kivo_subdev_list_t* e = product_get_indexdev_form_host(i);
    if (skipped(e, home)) continue;
    cJSON_AddItemToArray(e->online == 1 ? online : offline, cJSON_CreateString(e->mac));
  }
  cJSON_AddNumberToObject(page.get(), "sum", listed);
  cJSON_AddNumberToObject(page.get(), "i", start);
  // Released before push_json, which takes the registry lock itself.
  registry.unlock();
  return push_json(dev, page.get());
}

int checkRes_checkResPush_send(kivo_subdev_list_t* dev, int index, bool flag_start) {
  std::vector<std::string> fails;
  // The offline list is built before g_lock is taken, so the registry lock is never requested
  // while g_lock is held.
  if (flag_start) {
    const std::string home = product_get_mac_str();
    auto registry = product_registry_lock();
    const uint32_t count = product_get_host_list()->devCnt;
    for (uint32_t i = 0; i < count; i++) {
      const kivo_subdev_list_t* e = product_get_indexdev_form_host(i);
      if (!skipped(e, home) && e->online == 0) fails.emplace_back(e->mac);
    }
  }
  int start, check_id;
  std::vector<std::string> page_macs;
  size_t total;
  {
    std::lock_guard<std::mutex> g(g_lock);
    if (flag_start) {
      g_check_id++;
      g_fail_devs.swap(fails);
    }
    if (!move_start(&g_check_start, index, flag_start)) return 0;
    start = g_check_start;
    check_id = g_check_id;
    total = g_fail_devs.size();
    // With no failed devices the check still sends one page, with an empty "failDev" and a sum of
    // 0.
    if (static_cast<size_t>(start) >= total && total != 0) {
      KIVO_LOGI("index_start:%d more than fail dev number %zu\n", start, total);
      return 0;
    }
    // The MACs are copied under g_lock so the page is built without holding it.
    for (size_t i = static_cast<size_t>(start); i < total && page_macs.size() < KIVO_CHECKRES_PAGE; i++)
      page_macs.push_back(g_fail_devs[i]);
  }
  kivo_cjson_ptr page(cJSON_CreateObject());
  cJSON_AddStringToObject(page.get(), "t", "CheckResPush");
  cJSON* fail = cJSON_AddArrayToObject(page.get(), "failDev");
  if (!fail) {
    KIVO_LOGW("checkRes_json == NULL || faiDevSend_json == NULL\n");
    return -1;
  }
  for (const std::string& m : page_macs) cJSON_AddItemToArray(fail, cJSON_CreateString(m.c_str()));
  cJSON_AddNumberToObject(page.get(), "i", start);
  cJSON_AddNumberToObject(page.get(), "sum", static_cast<double>(total));
  cJSON_AddNumberToObject(page.get(), "checkId", check_id);
  return push_json(dev, page.get());
}

int kivo_miniApp_devListPush_send(kivo_subdev_list_t* dev, bool isRegisterList, int index, void* list, int type) {
  if (!list || index < 0) {
    KIVO_LOGW("dev or list is NULL\n");
    return -1;
  }
  {
    auto registry = product_registry_lock();
    // Fails early when no page target is registered, before any page is built.
    if (!target_entry(dev)) {
      KIVO_LOGW("miniApp get dev target failed\n");
      return -1;
    }
  }
  cJSON* page = nullptr;
  int sum = 0;
  if (isRegisterList) {
    kivo_host_info_t* host = static_cast<kivo_host_info_t*>(list);
    page = product_devList_subdev_jsonArry_get(host, static_cast<uint32_t>(index), KIVO_DEVLIST_PAGE, type);
    auto registry = product_registry_lock();
    sum = product_subDevList_devType_count(host->subList, KIVO_SUBLIST_SLOTS, type);
  } else {
    kivo_subdev_info_list_t* linking = static_cast<kivo_subdev_info_list_t*>(list);
    page = product_devList_info_jsonArry_get(linking, static_cast<uint32_t>(index), KIVO_DEVLIST_PAGE, type);
    sum = static_cast<int>(product_subdev_info_list_count(linking));
  }
  // When no page is returned for the index, nothing is sent and the call counts as done.
  if (!page) return 0;
  return miniApp_devListPush_Package_send(dev, index, sum, page);
}

int miniApp_devListPush_Package_send(kivo_subdev_list_t* dev, int index, int sum, cJSON* devList_jarry) {
  // Takes ownership of the array: it is freed here when the page cannot be created, otherwise
  // moved into the page.
  kivo_cjson_ptr list(devList_jarry);
  kivo_cjson_ptr page(cJSON_CreateObject());
  if (!page || !list) {
    KIVO_LOGW("json_push create fail!\n");
    return -1;
  }
  cJSON_AddStringToObject(page.get(), "t", "devListPush");
  cJSON_AddNumberToObject(page.get(), "i", index);
  cJSON_AddNumberToObject(page.get(), "sum", sum);
  cJSON_AddItemToObject(page.get(), "devList", list.release());
  return push_json(dev, page.get());
}

// Next index = "i" + "num", or -1 when either is missing, not a number, negative, non-finite or
// above INT_MAX, or when the sum exceeds INT_MAX. i 20 and num 10 give 30. Fractions are
// truncated, so 2.7 counts as 2.
long long kivo_miniapp_next_index(const cJSON* root) {
  const cJSON* i = cJSON_GetObjectItemCaseSensitive(root, "i");
  const cJSON* num = cJSON_GetObjectItemCaseSensitive(root, "num");
  if (!cJSON_IsNumber(i) || !cJSON_IsNumber(num)) return -1;
  const double a = i->valuedouble, b = num->valuedouble;
  if (!std::isfinite(a) || !std::isfinite(b) || a < 0 || b < 0 || a > INT_MAX || b > INT_MAX) return -1;
  const long long next = static_cast<long long>(a) + static_cast<long long>(b);
  return next > INT_MAX ? -1 : next;
}

int kivo_miniapp_repeat() { return g_repeat.load(); }

bool kivo_miniapp_timer_running() {
  std::lock_guard<std::mutex> g(g_lock);
  // True only while the timer exists and is in the started state.
  return g_timer >= 0 && kivo_timer_get_state(g_timer) == TIMER_START;
}

int kivo_miniapp_check_id() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_check_id;
}

void kivo_miniapp_reset_for_test() {
  std::lock_guard<std::mutex> g(g_lock);
  // Deleting the timer lets the next page create a fresh one.
  if (g_timer >= 0) (void)kivo_timer_delete(&g_timer);
  g_timer = -1;
  g_target.clear();
  g_repeat.store(0);
  g_online_start = g_check_start = g_check_id = 0;
  g_fail_devs.clear();
}
