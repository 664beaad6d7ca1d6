// The pipeline thread and its per-request work.
//
// kivo_pipeline_process() is one request: clear the per-request state, take
// the request, unwrap it (or prepare an outbound message), dispatch and reply.
// The registry lock is held only while the request's device is looked up, its
// reply path adopted and its record copied; the handler runs without it, on
// the copy, and takes a registry section (kivo_dev_section) where it reads or
// changes the live entry. So a handler that saves parameters, starts a
// service or publishes holds up no other thread. The reply is encrypted and
// written from a copy too.
// request_handle_task is a loop of receive + process; device_handle_create
// starts it (the daemon starts the event loop and the heart-beat timer beside).
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "model/registry/kivo_devlist.h"
#include "model/identity/kivo_info.h"
#include "protocol/pipeline/kivo_pipeline_internal.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_event_loop.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_secret_log.h"
#include "runtime/kivo_thread.h"
#include "runtime/kivo_timer.h"

namespace {

std::atomic<void (*)()> g_on_exit{nullptr};

// The pipeline's copy of the registry entry of the request in hand (null when
// the handler got one of the pipeline's own records), on the pipeline thread.
thread_local const kivo_subdev_list_t* t_entry_copy = nullptr;
// Work deferred to the end of the calling thread's open section.
thread_local int t_section_depth = 0;
thread_local std::vector<std::function<void()>>* t_after = nullptr;

void run_after_section() {
  if (!t_after) return;
  std::vector<std::function<void()>> work;
  work.swap(*t_after);
  delete t_after;
  t_after = nullptr;
  for (auto& fn : work) fn();
}

// Start and stop of the thread (stopped by tests only).
kivo_thread_control& control() {
  static kivo_thread_control c;
  return c;
}

bool stop_requested() { return control().stop_requested(); }

// Per-request state back to its start.
void begin_request(kivo_pipeline_t* p) {
  memset(p->mqtt_target, 0, sizeof p->mqtt_target);
  p->key_type = AES_KEY_TYPE_NONE;
  p->scratch = kivo_subdev_list_t{};
  p->scratch.dev_socket.fd = -1;
  memset(p->rd.req_data, 0, p->rd.req_bufSize);
  p->req.key_type = AES_KEY_TYPE_NONE;
  p->req.msgId = 0;
  memset(p->req.cid, 0, sizeof p->req.cid);
  memset(p->req.tcid, 0, sizeof p->req.tcid);
  p->rd.ctx = nullptr;
}

// Takes a request that is not already in the pipeline's records. 0 or -1.
int take_request(kivo_pipeline_t* p, const request_type_t* req) {
  if (req->size >= p->rd.req_bufSize || (!req->data && req->size)) {
    KIVO_LOGW("request of %u bytes does not fit the request buffer, dropped\n", req->size);
    return -1;
  }
  if (req->size) memcpy(p->rd.req_data, req->data, req->size);
  p->rd.req_data[req->size] = '\0';
  p->req.size = req->size;
  p->req.data_type = req->data_type;
  if (req->sockinfo) {
    p->sock = *req->sockinfo;
  } else {
    p->sock = dev_socket_t{};
    p->sock.fd = -1;
  }
  return 0;
}

}  // namespace

kivo_dev_section::kivo_dev_section(kivo_subdev_list_t* handed) : guard_(product_registry_lock()) {
  t_section_depth++;
  if (!handed) return;
  if (handed != t_entry_copy) {
    dev_ = handed;
    return;
  }
  dev_ = product_get_subdev_form_host(handed->mac);
  if (dev_ && strcmp(dev_->mac, handed->mac) != 0) dev_ = nullptr;  // only a gang of it is left
  if (!dev_) KIVO_LOGW("'%s' was removed meanwhile\n", handed->mac);
}

kivo_dev_section::~kivo_dev_section() { close(); }

void kivo_dev_section::close() {
  if (!guard_.owns_lock()) return;
  dev_ = nullptr;
  guard_.unlock();
  if (--t_section_depth == 0) run_after_section();
}

void kivo_after_section(std::function<void()> fn) {
  if (!fn) return;
  if (t_section_depth == 0) {
    fn();
    return;
  }
  if (!t_after) t_after = new std::vector<std::function<void()>>();
  t_after->push_back(std::move(fn));
}

bool kivo_pipeline_is_entry_copy(const kivo_subdev_list_t* dev) { return dev && dev == t_entry_copy; }

kivo_pipeline_t* kivo_pipeline_create() {
  auto* p = new kivo_pipeline_t();
  p->rd.req_data = static_cast<char*>(kivo_calloc_or_die(KIVO_REQUEST_BUF_SIZE, 1));
  p->rd.req_bufSize = KIVO_REQUEST_BUF_SIZE;
  p->rd.req_size = 1;
  p->rd.rsp_data = static_cast<char*>(kivo_calloc_or_die(KIVO_REQUEST_BUF_SIZE, 1));
  p->rd.rsp_bufSize = KIVO_REQUEST_BUF_SIZE;
  p->rd.rsp_key = AES_KEY_TYPE_RANDOM;
  p->req.data = p->rd.req_data;
  p->req.sockinfo = &p->sock;
  p->sock.fd = -1;
  p->scratch.dev_socket.fd = -1;
  p->host.dev_type = DEV_TYPE_HOST;
  p->host.online = 1;
  p->host.dev_socket.fd = -1;
  kivo_copy_field(p->host.mac, product_get_host_mac_str().c_str());
  kivo_copy_field(p->host.key, product_get_random_key().c_str());
  return p;
}

void kivo_pipeline_destroy(kivo_pipeline_t* p) {
  if (!p) return;
  free(p->rd.req_data);
  free(p->rd.rsp_data);
  delete p;
}

int kivo_pipeline_process(kivo_pipeline_t* p, request_type_t* req) {
  if (!p || !req) {
    if (req) kivo_request_ctx_release(req->ctx, req->ctx_kind);
    KIVO_LOG_INVALID_ARG(!p ? "pipeline" : "req");
    return -2;
  }
  void* ctx = req->ctx;
  const request_ctx_kind_t kind = ctx ? req->ctx_kind : REQUEST_CTX_NONE;
  req->ctx = nullptr;
  kivo_malloc_ptr<char> ctx_text(kivo_request_ctx_is_heap(kind) ? static_cast<char*>(ctx) : nullptr);
  const bool in_place = req == &p->req;
  if (!in_place) {
    // Copy first: begin_request clears the request buffer.
    request_type_t copy = *req;
    begin_request(p);
    if (take_request(p, &copy) != 0) return -1;
  } else {
    // The receive filled the buffer; clear only what lies past the request.
    const uint32_t size = p->req.size;
    memset(p->mqtt_target, 0, sizeof p->mqtt_target);
    p->key_type = AES_KEY_TYPE_NONE;
    p->scratch = kivo_subdev_list_t{};
    p->scratch.dev_socket.fd = -1;
    if (size < p->rd.req_bufSize) p->rd.req_data[size] = '\0';
    p->rd.ctx = nullptr;
  }
  p->rd.req_size = p->req.size;
  p->rd.data_type = p->req.data_type;
  KIVO_LOGI("Root receive, data_type: %d, conn_type: %d, size: %zu, data: %s\n", p->req.data_type, p->sock.type,
            p->rd.req_size, kivo_mask_payload(p->rd.req_data).c_str());
  auto registry = product_registry_lock();
  kivo_subdev_list_t* dev = nullptr;
  int rc = -1;
  switch (p->req.data_type) {
    case DATA_TYPE_NEED_PARSE:
      rc = kivo_unwrap_received(p, ctx_text.get(), kind, &dev);
      break;
    case DATA_TYPE_ONLY_SEND:
      rc = kivo_prepare_outbound(p, ctx_text ? static_cast<void*>(ctx_text.get()) : ctx, kind, &dev);
      break;
    default:
      KIVO_LOGW("request_data.data_type is error! type -> %d\n", static_cast<int>(p->req.data_type));
      return -1;
  }
  if (rc != 0 || !dev) return -1;
  // A registry entry is handed over as a copy of its fixed fields: the
  // handler runs without the registry lock.
  const bool entry = dev != &p->host && dev != &p->scratch;
  if (entry) {
    product_subdev_copy_plain(dev, &p->work);
    dev = &p->work;
  }
  registry.unlock();
  t_entry_copy = entry ? dev : nullptr;
  p->rd.conn_type = p->sock.type;
  int result = request_handle(&p->rd, p->key_type, dev);
  t_entry_copy = nullptr;
  // The reply needs the device's MAC, key and type as the handler left them
  // (a binding may change the key): read again from the entry, if still there.
  kivo_subdev_list_t target{};
  kivo_copy_field(target.mac, dev->mac);
  kivo_copy_field(target.key, dev->key);
  target.dev_type = dev->dev_type;
  target.dev_socket.fd = -1;
  if (entry) {
    auto again = product_registry_lock();
    if (const kivo_subdev_list_t* e = product_get_subdev_form_host(target.mac); e && strcmp(e->mac, target.mac) == 0) {
      kivo_copy_field(target.key, e->key);
      target.dev_type = e->dev_type;
    }
  }
  // Encryption and the write come after the registry lock is released, so a
  // peer that stops reading never holds up the other threads.
  (void)kivo_pipeline_reply(p, &target, result);
  p->rd.ctx = nullptr;
  return result == 0 ? 0 : -1;
}

void* request_handle_task(void*) noexcept {
  kivo_pipeline_t* p = kivo_pipeline_create();
  KIVO_LOGI("request_handle is running\n");
  while ((product_get_resotre_status() & 0xFF) != 1 && !stop_requested()) {
    if (product_get_resotre_status()) {
      kivo_clock_sleep_ms(1000);
      continue;
    }
    // The per-request clearing happens in kivo_pipeline_process; clear
    // the buffer here so the receive writes into a clean one.
    memset(p->rd.req_data, 0, p->rd.req_bufSize);
    memset(p->req.cid, 0, sizeof p->req.cid);
    memset(p->req.tcid, 0, sizeof p->req.tcid);
    p->req.msgId = 0;
    p->req.ctx = nullptr;
    p->req.ctx_kind = REQUEST_CTX_NONE;
    if (kivo_request_queue_recv(&p->req) != 0) {
      if (!stop_requested()) KIVO_LOGW("kivo_request_queue_recv is failed!\n");
      continue;
    }
    (void)kivo_pipeline_process(p, &p->req);
  }
  KIVO_LOGW("gateway_read_task is exit\n");
  kivo_pipeline_destroy(p);
  if (!stop_requested()) {
    void (*on_exit)() = g_on_exit.load();
    if (on_exit) on_exit();
  }
  std::unique_lock<std::mutex> lk(control().lock);
  control().leave(lk);
  return nullptr;
}

void kivo_pipeline_set_on_exit(void (*fn)()) { g_on_exit.store(fn); }

int device_handle_create() {
  if (kivo_request_queue_open() != 0) return -1;
  return control().start(request_handle_task, nullptr, "request_handle_task");
}

void kivo_request_task_stop_for_test() {
  control().stop([] { (void)kivo_request_queue_wake(); });
  kivo_request_queue_forget();
}
