// The event loop thread and delayed posting. See kivo_event_loop.h.
//
// Lock order: g_init_lock, then g_delay_lock, then the queue or timer locks
// (taken inside their modules). The delayed-post timer callback takes
// g_delay_lock, so it waits until the poster has stored the timer id.
#include "runtime/kivo_event_loop.h"
#include "runtime/kivo_events.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/kivo_paths.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_queue.h"
#include "runtime/kivo_thread.h"
#include "runtime/kivo_timer.h"

static_assert(sizeof(kivo_event_loop_data_t) <= KIVO_QUEUE_MSG_SIZE, "event fits a queue message");

namespace {

std::atomic<int> g_event_queue_handle{-1};
std::atomic<kivo_event_loop_cb_t> g_event_handler_cb{nullptr};

kivo_thread_control& control() {
  static kivo_thread_control c;
  return c;
}

std::mutex g_init_lock;
std::mutex g_delay_lock;
int event_loop_delay_timer = -1;                    // guarded by g_delay_lock
kivo_event_loop_data_t* g_delay_record = nullptr;   // guarded by g_delay_lock

bool stop_requested() { return control().stop_requested(); }

// The pause between two events; ends early only when the loop is stopped.
void pace() {
  kivo_thread_control& c = control();
  std::unique_lock<std::mutex> l(c.lock);
  (void)kivo_clock_wait_for(c.cv, l, KIVO_EVENT_LOOP_PACE_MS, [&c] { return c.stopping; });
}

void run_event(const msgbuf& msg) {
  kivo_event_loop_data_t event_data;
  memcpy(&event_data, msg.mtext, sizeof event_data);
  KIVO_LOGD("event_data.event ->%d\n", event_data.event);
  kivo_event_loop_cb_t cb = g_event_handler_cb.load();
  if (!cb) {
    KIVO_LOGW("Event handler is empty\n");
    return;
  }
  if (cb(event_data.event, event_data.ctx) != 0) KIVO_LOGW("Event handling failed\n");
}

// Message type of the wake-up that a shutdown posts; it carries no event.
constexpr long kWakeType = 2;

void* kivo_event_loop_task(void*) noexcept {
  const int handle = g_event_queue_handle.load();
  while (!stop_requested()) {
    msgbuf msg{};
    int ret = kivo_queue_recv(handle, &msg, KIVO_QUEUE_MSG_SIZE, 0);
    if (stop_requested()) {
      // An event taken just as the stop came is still handled: its context
      // is released by its handler.
      if (ret >= 0 && msg.mtype != kWakeType) run_event(msg);
      break;
    }
    if (ret < 0) {
      KIVO_LOGW("g_event_queue_handle recv is fail!\n");
      continue;
    }
    if (msg.mtype == kWakeType) continue;
    run_event(msg);
    pace();
  }
  std::unique_lock<std::mutex> l(control().lock);
  control().leave(l);
  return nullptr;
}

// Fires on the timer tick when a delayed post is due.
void event_send_timer_cb(void* ctx) {
  std::lock_guard<std::mutex> g(g_delay_lock);
  auto* event_data = static_cast<kivo_event_loop_data_t*>(ctx);
  if (event_data != g_delay_record) return;  // dropped by a shutdown meanwhile
  KIVO_LOGD("event_data->event -> %d\n", event_data->event);
  (void)kivo_event_loop_send(event_data->event, event_data->ctx);
  free(event_data);
  g_delay_record = nullptr;
  (void)kivo_timer_delete(&event_loop_delay_timer);
}

}  // namespace

int kivo_event_loop_init(kivo_event_loop_cb_t cb) {
  if (!cb) {
    KIVO_LOG_INVALID_ARG("cb");
    return -2;
  }
  std::lock_guard<std::mutex> init(g_init_lock);
  if (g_event_queue_handle.load() != -1) {
    KIVO_LOGW("<%d> The event loop has been initialized\n", g_event_queue_handle.load());
    return -1;
  }
  int handle = kivo_queue_create(kivo_path(KIVO_PATH_QUEUE_KEY), KIVO_QUEUE_EVENT_PROJ_ID);
  if (handle < 0) return -1;
  g_event_handler_cb.store(cb);
  g_event_queue_handle.store(handle);
  if (control().start(kivo_event_loop_task, nullptr, "kivo_event_loop_task") != 0) {
    g_event_queue_handle.store(-1);
    g_event_handler_cb.store(nullptr);
    return -1;
  }
  return 0;
}

int kivo_event_loop_send(kivo_event_loop_t event, void* ctx) {
  const int handle = g_event_queue_handle.load();
  if (handle == -1) {
    KIVO_LOGW("<%d> The event loop isn't initialized\n", handle);
    return -1;
  }
  msgbuf msg{};
  msg.mtype = 1;
  kivo_event_loop_data_t event_data{event, ctx};
  memcpy(msg.mtext, &event_data, sizeof event_data);
  if (kivo_queue_send(handle, &msg, KIVO_QUEUE_MSG_SIZE, IPC_NOWAIT) != 0) {
    KIVO_LOGW("<%d> g_event_queue_handle send is failed!\n", handle);
    return -1;
  }
  return 0;
}

int kivo_event_loop_delay_send(kivo_event_loop_t event, void* ctx, unsigned int delay_ms) {
  const int handle = g_event_queue_handle.load();
  if (handle == -1) {
    KIVO_LOGW("<%d> The event loop isn't initialized\n", handle);
    return -1;
  }
  if (delay_ms == 0) return kivo_event_loop_send(event, ctx);
  auto* event_data = static_cast<kivo_event_loop_data_t*>(kivo_malloc_or_die(sizeof(kivo_event_loop_data_t)));
  event_data->event = event;
  event_data->ctx = ctx;
  std::lock_guard<std::mutex> g(g_delay_lock);
  int id = kivo_timer_create("event_loop_delay", event_send_timer_cb, delay_ms, event_data, 0);
  if (id < 0) {
    KIVO_LOGW("event_loop_delay timer is fail!\n");
    free(event_data);
    return -1;
  }
  event_loop_delay_timer = id;
  g_delay_record = event_data;
  KIVO_LOGI("event_loop_delay timer is success, id : %d\n", id);
  return 0;
}

void kivo_event_loop_shutdown() {
  std::lock_guard<std::mutex> init(g_init_lock);
  const int handle = g_event_queue_handle.load();
  control().stop([handle] {
    // Wake a receiver waiting on an empty queue; it sees the stop and leaves.
    msgbuf wake{};
    wake.mtype = kWakeType;
    if (kivo_queue_send(handle, &wake, KIVO_QUEUE_MSG_SIZE, IPC_NOWAIT) != 0) (void)kivo_queue_delete(handle);
  });
  // From here on posts fail (their posters free what they carry); events
  // already posted, and a delayed one not yet due, go to the callback now,
  // unpaced, so that the contexts they own are released.
  g_event_queue_handle.store(-1);
  kivo_event_loop_data_t delayed{};
  bool have_delayed = false;
  {
    std::lock_guard<std::mutex> g(g_delay_lock);
    if (g_delay_record) {
      delayed = *g_delay_record;
      have_delayed = true;
      free(g_delay_record);
      g_delay_record = nullptr;
      if (event_loop_delay_timer != -1) (void)kivo_timer_delete(&event_loop_delay_timer);
    }
    event_loop_delay_timer = -1;
  }
  if (handle != -1) {
    msgbuf msg{};
    while (kivo_queue_recv(handle, &msg, KIVO_QUEUE_MSG_SIZE, IPC_NOWAIT) >= 0) {
      if (msg.mtype != kWakeType) run_event(msg);
      msg = msgbuf{};
    }
  }
  if (have_delayed) {
    msgbuf msg{};
    memcpy(msg.mtext, &delayed, sizeof delayed);
    run_event(msg);
  }
  if (handle != -1) (void)kivo_queue_delete(handle);
  g_event_handler_cb.store(nullptr);
}

void* kivo_event_mac_ctx(const char* mac) {
  if (!mac || strlen(mac) > 16) return nullptr;
  char* copy = strdup(mac);
  if (!copy) kivo_progress_exit("malloc failed!!!");
  return copy;
}
