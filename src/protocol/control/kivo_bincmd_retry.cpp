// The per-device command queues, their 100 ms countdown and the handler
// thread that sends, resends and retires commands. See kivo_bincmd_retry.h.
//
// The command in hand of a queue is always its front: commands are appended
// at the back and only the front is ever retired. Only the handler thread
// (bincmd_retry_walk) retires commands and deletes queues, so it may release
// the queue lock between the steps of one queue without the front changing
// under it; producers only append and mark.
#include "protocol/control/kivo_bincmd_retry.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <vector>

#include "model/registry/kivo_devlist.h"
#include "protocol/pipeline/kivo_pipeline.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_thread.h"
#include "runtime/kivo_timer.h"

namespace {

struct bincmd_cmd_node {
  std::string cmd;
  bincmd_res_t flag_res = FLAG_RES_IDLE;
  bool sent = false;  // sent at least once: only then can an answer be for it
};

struct bincmd_retry_node {
  char mac[17]{};
  int32_t timer = 0;
  int32_t retry_count = BINCMD_RETRY_SENDS;
  std::deque<bincmd_cmd_node> cmd_list;  // front: the command in hand
};

}  // namespace

// The handler thread's `cv` is told when a queue may have become due or a
// stop was asked; the members below are guarded by `lock`.
struct kivo_bincmd_list_t : kivo_thread_control {
  std::condition_variable idle_cv;  // the handler thread waits with nothing due
  std::list<bincmd_retry_node> queues;
  bool idle = false;
  int64_t last_walk_ms = 0;
  bool walked = false;
  int timer_id = -1;
  bool countdown_armed = false;  // the 100 ms timer runs only while a queue counts down
  std::function<int(const std::string&)> sender;  // test replacement
};

namespace {

kivo_bincmd_list_t g_list;

bincmd_retry_node* find_locked(kivo_bincmd_list_t* list, const char* mac) {
  for (auto& q : list->queues)
    if (strcmp(q.mac, mac) == 0) return &q;
  return nullptr;
}

bool due(const bincmd_retry_node& q) { return q.timer <= 0 && !q.cmd_list.empty(); }

bool any_due_locked(kivo_bincmd_list_t* list) {
  for (const auto& q : list->queues)
    if (due(q)) return true;
  return false;
}

// A queue started counting down its resend interval: the 100 ms countdown
// runs until no queue counts any more (then it stops, so an idle host is not
// woken ten times a second for nothing). List lock held; the timer calls only
// notify the tick thread and never wait for it.
void countdown_arm_locked(kivo_bincmd_list_t* list) {
  if (list->timer_id < 0 || list->countdown_armed) return;
  if (kivo_timer_start(list->timer_id) == 0) list->countdown_armed = true;
}

// Retires the command in hand: its successor takes its place from a fresh start.
void cmd_node_delete_locked(bincmd_retry_node* q) {
  if (q->cmd_list.empty()) return;
  q->cmd_list.pop_front();
  q->timer = 0;
  q->retry_count = BINCMD_RETRY_SENDS;
  KIVO_LOGI("delete done,have %zu node \n", q->cmd_list.size());
}

void retry_node_delete_locked(kivo_bincmd_list_t* list, const char* mac) {
  if (list->queues.empty()) {
    KIVO_LOGW("list is empty\n");
    return;
  }
  int index = 0;
  for (auto it = list->queues.begin(); it != list->queues.end(); ++it, ++index) {
    if (strcmp(it->mac, mac) != 0) continue;
    KIVO_LOGI("delete cmd node in %s retry list node\n", mac);
    list->queues.erase(it);
    KIVO_LOGI("delete index %d done have %zu devices node\n", index, list->queues.size());
    return;
  }
}

bool device_registered(const char* mac) {
  auto registry = product_registry_lock();
  return product_get_subdev_form_host(mac) != nullptr;
}

// Reports the answer or time-out of the command last copied into the device's
// binCmd. 1 when the device was removed.
int report(const char* mac, int res) {
  kivo_subdev_list_t copy{};
  std::string text;
  {
    auto registry = product_registry_lock();
    const kivo_subdev_list_t* dev = product_get_subdev_form_host(mac);
    if (!dev) return 0;
    product_subdev_copy_plain(dev, &copy);
    if (dev->binCmd) text = dev->binCmd;
  }
  copy.binCmd = text.data();
  copy.binCmd_size = static_cast<int32_t>(text.size() + 1);
  return kivo_udp_respone_handle(&copy, text.c_str(), res);
}

// The send of a due command: a "binCmd" request to the pipeline over the
// device's own transport (TCP link or UDP).
int send_binCmd(kivo_bincmd_list_t* list, const char* mac) {
  std::function<int(const std::string&)> sender;
  {
    std::lock_guard<std::mutex> g(list->lock);
    sender = list->sender;
  }
  if (sender) return sender(mac);
  connect_type_t type;
  {
    auto registry = product_registry_lock();
    const kivo_subdev_list_t* dev = product_get_subdev_form_host(mac);
    if (!dev) return -1;
    type = dev->dev_socket.type == SOCKET_CONNECT_TYPE_TCP ? SOCKET_CONNECT_TYPE_TCP : SOCKET_CONNECT_TYPE_UDP;
  }
  KIVO_LOGI("send binCmd packet.\n");
  return kivo_send_packet_dev("binCmd", type, mac);
}

// For the queue of `mac`: drops ignored commands and retires an
// answered one (reporting it). Returns false when the queue has nothing left
// to send in this walk.
bool settle_answered(kivo_bincmd_list_t* list, const char* mac) {
  for (;;) {
    if (!device_registered(mac)) {
      std::lock_guard<std::mutex> g(list->lock);
      KIVO_LOGW("%s haven't this device,clear the retry list node\n", mac);
      retry_node_delete_locked(list, mac);
      return false;
    }
    bincmd_res_t res;
    {
      std::lock_guard<std::mutex> g(list->lock);
      bincmd_retry_node* q = find_locked(list, mac);
      if (!q) return false;
      while (!q->cmd_list.empty() && q->cmd_list.front().flag_res == FLAG_RES_IGNORE) {
        KIVO_LOGI("this node is ignore.....\n");
        cmd_node_delete_locked(q);
      }
      if (q->cmd_list.empty()) return false;
      res = q->cmd_list.front().flag_res;
      if (res != FLAG_RES_SUCCESS && res != FLAG_RES_FAILURE) return true;
    }
    KIVO_LOGI("delete at response\n");
    if (report(mac, res) == 1) continue;  // removed: the check above deletes the queue
    std::lock_guard<std::mutex> g(list->lock);
    bincmd_retry_node* q = find_locked(list, mac);
    if (!q) return false;
    cmd_node_delete_locked(q);
    return !q->cmd_list.empty();
  }
}

// For the queue of `mac` whose command in hand is waiting.
void send_in_hand(kivo_bincmd_list_t* list, const char* mac) {
  std::string text;
  {
    std::lock_guard<std::mutex> g(list->lock);
    bincmd_retry_node* q = find_locked(list, mac);
    if (!q || q->cmd_list.empty()) return;
    if (q->cmd_list.size() > static_cast<size_t>(BINCMD_QUEUE_LIMIT)) {
      q->cmd_list.pop_front();
      q->retry_count = BINCMD_RETRY_SENDS;
      KIVO_LOGW("%s device send bincmd is %s\n", mac, q->cmd_list.front().cmd.c_str());
    }
    text = q->cmd_list.front().cmd;
  }
  {
    auto registry = product_registry_lock();
    kivo_subdev_list_t* dev = product_get_subdev_form_host(mac);
    if (!dev) return;  // gone meanwhile: the next walk deletes the queue
    (void)kivo_subdev_binCmd_store(dev, text.c_str());
  }
  bool send = false, timed_out = false;
  {
    std::lock_guard<std::mutex> g(list->lock);
    bincmd_retry_node* q = find_locked(list, mac);
    if (!q || q->cmd_list.empty()) return;
    if (q->retry_count > 0) {
      send = true;
      q->cmd_list.front().sent = true;
    }
    if (--q->retry_count < 0) {
      timed_out = true;
      cmd_node_delete_locked(q);
    } else {
      q->timer = BINCMD_RETRY_INTERVAL_MS;
      countdown_arm_locked(list);
    }
  }
  if (send && send_binCmd(list, mac) != 0) KIVO_LOGW("binCmd of %s could not be handed to the pipeline\n", mac);
  if (!timed_out) return;
  KIVO_LOGW("timeout ,delete at retry done\n");
  (void)report(mac, FLAG_RES_TIMEOUT);
  // The next command waits a full interval, also one the report just queued.
  std::lock_guard<std::mutex> g(list->lock);
  if (bincmd_retry_node* q = find_locked(list, mac)) {
    q->timer = BINCMD_RETRY_INTERVAL_MS;
    countdown_arm_locked(list);
  }
}

void countdown_cb(void*) { bincmd_retry_countdown(&g_list); }

// Deletes the countdown timer, outside the list lock (its callback takes it).
void delete_countdown_timer() {
  int id;
  {
    std::lock_guard<std::mutex> g(g_list.lock);
    id = g_list.timer_id;
    g_list.timer_id = -1;
    g_list.countdown_armed = false;
  }
  if (id >= 0) (void)kivo_timer_delete(&id);
}

void* bincmd_retry_handler(void* arg) noexcept {
  auto* list = static_cast<kivo_bincmd_list_t*>(arg);
  std::unique_lock<std::mutex> l(list->lock);
  while (!list->stopping) {
    if (!any_due_locked(list)) {
      list->idle = true;
      list->idle_cv.notify_all();
      list->cv.wait(l, [list] { return list->stopping || any_due_locked(list); });
      list->idle = false;
      continue;
    }
    // Walks at least BINCMD_WALK_PACE_MS apart while queues are busy.
    const int64_t since = kivo_clock_mono_ms() - list->last_walk_ms;
    if (list->walked && since < BINCMD_WALK_PACE_MS) {
      (void)kivo_clock_wait_for(list->cv, l, BINCMD_WALK_PACE_MS - since, [list] { return list->stopping; });
      continue;
    }
    l.unlock();
    bincmd_retry_walk(list);
    l.lock();
    list->last_walk_ms = kivo_clock_mono_ms();
    list->walked = true;
  }
  list->leave(l);
  list->idle_cv.notify_all();
  return nullptr;
}

}  // namespace

kivo_bincmd_list_t* kivo_bincmd_retry_list() { return &g_list; }

void bincmd_retry_list_init(kivo_bincmd_list_t* list) {
  if (!list) return;
  std::lock_guard<std::mutex> g(list->lock);
  list->queues.clear();
}

int bincmd_cmd_node_insert(kivo_bincmd_list_t* list, const char* mac, const char* text) {
  if (!list || !mac || !text) {
    KIVO_LOG_INVALID_ARG("list && mac && text");
    return -2;
  }
  if (strlen(mac) >= sizeof(bincmd_retry_node{}.mac)) {
    KIVO_LOGW("mac %.20s is too long for a retry queue\n", mac);
    return -1;
  }
  std::lock_guard<std::mutex> g(list->lock);
  bincmd_retry_node* q = find_locked(list, mac);
  if (!q) {
    KIVO_LOGI("insert cmd node in %s,it has 0 node now \n", mac);
    KIVO_LOGI("create %s bincmd retry node\n", mac);
    q = &list->queues.emplace_back();
    memcpy(q->mac, mac, strlen(mac) + 1);
  } else {
    KIVO_LOGI("insert cmd node in %s,it has %zu node now \n", mac, q->cmd_list.size());
  }
  const bool was_empty = q->cmd_list.empty();
  q->cmd_list.push_back(bincmd_cmd_node{text, FLAG_RES_IDLE, false});
  if (was_empty) {
    q->retry_count = BINCMD_RETRY_SENDS;
    q->timer = 0;
    KIVO_LOGI("insert bincmd[%s] node in new retry list done!\n", mac);
    list->cv.notify_all();
  }
  return 0;
}

int bincmd_cmd_node_clean_safe(kivo_bincmd_list_t* list, const char* mac) {
  if (!list || !mac) return -2;
  std::lock_guard<std::mutex> g(list->lock);
  bincmd_retry_node* q = find_locked(list, mac);
  if (!q) return -1;
  for (auto& c : q->cmd_list) c.flag_res = FLAG_RES_IGNORE;
  return 0;
}

void bincmd_retry_countdown(kivo_bincmd_list_t* list) {
  if (!list) return;
  std::lock_guard<std::mutex> g(list->lock);
  bool became_due = false, counting = false;
  for (auto& q : list->queues) {
    if (q.timer <= 0) continue;
    q.timer -= BINCMD_COUNTDOWN_STEP_MS;
    if (due(q)) became_due = true;
    if (q.timer > 0) counting = true;
  }
  if (!counting && list->countdown_armed && list->timer_id >= 0) {
    (void)kivo_timer_stop(list->timer_id);
    list->countdown_armed = false;
  }
  if (became_due) list->cv.notify_all();
}

void bincmd_retry_walk(kivo_bincmd_list_t* list) {
  if (!list) return;
  std::vector<std::string> macs;
  {
    std::lock_guard<std::mutex> g(list->lock);
    for (const auto& q : list->queues)
      if (due(q)) macs.emplace_back(q.mac);
  }
  for (const std::string& mac : macs)
    if (settle_answered(list, mac.c_str())) send_in_hand(list, mac.c_str());
}

int bincmd_res_handle(kivo_bincmd_list_t* list, const char* mac, int isSuccess) {
  if (!mac) {
    KIVO_LOG_INVALID_ARG("mac");
    return -2;
  }
  if (!list) list = &g_list;
  std::lock_guard<std::mutex> g(list->lock);
  bincmd_retry_node* q = find_locked(list, mac);
  if (!q || q->cmd_list.empty()) return 0;
  bincmd_cmd_node& c = q->cmd_list.front();
  if (!c.sent || c.flag_res != FLAG_RES_IDLE) return 0;
  c.flag_res = isSuccess ? FLAG_RES_SUCCESS : FLAG_RES_FAILURE;
  // Retired on the next walk, which the countdown reaches within 2 s.
  return 0;
}

int subdev_udp_bincmd_ctrl(const kivo_subdev_list_t* dev, const char* text) {
  if (!dev) {
    KIVO_LOGW("subdev is null\n");
    return -1;
  }
  if (!text) {
    KIVO_LOGW("bincmd is null\n");
    return -1;
  }
  return bincmd_cmd_node_insert(&g_list, dev->mac, text) == 0 ? 0 : -1;
}

int subdev_udp_bincmd_clean(const kivo_subdev_list_t* dev) {
  if (!dev) {
    KIVO_LOGW("subdev is null\n");
    return -1;
  }
  (void)bincmd_cmd_node_clean_safe(&g_list, dev->mac);
  return 0;
}

int bincmd_retry_thread() {
  {
    std::lock_guard<std::mutex> g(g_list.lock);
    if (g_list.alive) return -1;
    g_list.queues.clear();
    g_list.idle = false;
    g_list.walked = false;
  }
  const int id = kivo_timer_create("bincmd_retry_timer_reflesh", countdown_cb, BINCMD_COUNTDOWN_STEP_MS, nullptr, 1);
  if (id < 0) {
    KIVO_LOGW("bincmd_retry_timer_reflesh timer create fail!\n");
    return -1;
  }
  {
    // Created running; it waits stopped until a queue counts down.
    std::lock_guard<std::mutex> g(g_list.lock);
    (void)kivo_timer_stop(id);
    g_list.timer_id = id;
    g_list.countdown_armed = false;
  }
  if (g_list.start(bincmd_retry_handler, &g_list, "bincmd_retry_handler") != 0) {
    delete_countdown_timer();
    return -1;
  }
  return 0;
}

kivo_bincmd_queue_info_t bincmd_retry_queue_info(const char* mac) {
  kivo_bincmd_queue_info_t info;
  std::lock_guard<std::mutex> g(g_list.lock);
  const bincmd_retry_node* q = mac ? find_locked(&g_list, mac) : nullptr;
  if (!q) return info;
  info.exists = true;
  info.count = static_cast<int>(q->cmd_list.size());
  info.timer = q->timer;
  info.retry_count = q->retry_count;
  if (!q->cmd_list.empty()) {
    info.in_hand = q->cmd_list.front().cmd;
    info.flag = q->cmd_list.front().flag_res;
  }
  return info;
}

int bincmd_retry_queue_count() {
  std::lock_guard<std::mutex> g(g_list.lock);
  return static_cast<int>(g_list.queues.size());
}

void bincmd_retry_set_sender_for_test(std::function<int(const std::string& mac)> sender) {
  std::lock_guard<std::mutex> g(g_list.lock);
  g_list.sender = std::move(sender);
}

bool bincmd_retry_countdown_running() {
  std::lock_guard<std::mutex> g(g_list.lock);
  return g_list.countdown_armed;
}

bool bincmd_retry_wait_idle_for_test(int timeout_ms) {
  std::unique_lock<std::mutex> l(g_list.lock);
  return g_list.idle_cv.wait_for(l, std::chrono::milliseconds(timeout_ms),
                                 [] { return !g_list.alive || (g_list.idle && !any_due_locked(&g_list)); });
}

void bincmd_retry_stop_for_test() {
  g_list.stop();
  delete_countdown_timer();
  std::lock_guard<std::mutex> g(g_list.lock);
  g_list.queues.clear();
  g_list.walked = false;
}
