// The request queue: hands requests from any thread to the pipeline thread.
//
// A queue message carries the address of a heap record holding copies of the
// request's data and socket record and its context; ownership of all of them
// passes with the message. Sending never waits: a full queue fails at once and
// the sender frees its copies (the caller keeps its context). Receiving
// blocks. A message with a null address wakes the receiver without a request.
#include <cstdlib>
#include <cstring>

#include "platform/kivo_paths.h"
#include "protocol/pipeline/kivo_pipeline.h"
#include "protocol/pipeline/kivo_pipeline_internal.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_queue.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_secret_log.h"
#include "runtime/kivo_thread.h"

namespace {

// What travels behind the message's address.
struct kivo_request_msg_t {
  data_type_t data_type;
  uint32_t size;
  char* data;            // size + 1 bytes, terminated
  dev_socket_t* sock;    // copy of the producer's socket record (may be null)
  void* ctx;
  request_ctx_kind_t ctx_kind;
};

std::atomic<int> request_read_queue{-1};

void msg_free(kivo_request_msg_t* m) {
  if (!m) return;
  free(m->data);
  free(m->sock);
  free(m);
}

// A request still queued when its queue goes away: the record and the context
// it carries are freed with it.
void release_left_over(const char* text, size_t nbytes) {
  kivo_request_msg_t* m = nullptr;
  if (nbytes < sizeof m) return;
  memcpy(&m, text, sizeof m);
  if (!m) return;  // a wake-up
  kivo_request_ctx_release(m->ctx, m->ctx_kind);
  msg_free(m);
}

}  // namespace

bool kivo_request_ctx_is_heap(request_ctx_kind_t kind) {
  return kind == REQUEST_CTX_TARGET_MAC || kind == REQUEST_CTX_HOME_MAC || kind == REQUEST_CTX_DEVICE_MAC;
}

void kivo_request_ctx_release(void* ctx, request_ctx_kind_t kind) {
  if (ctx && kivo_request_ctx_is_heap(kind)) free(ctx);
}

int kivo_request_queue_handle() { return request_read_queue.load(); }

int kivo_request_queue_create_for_test() {
  int id = kivo_queue_create(kivo_path(KIVO_PATH_QUEUE_KEY), KIVO_QUEUE_REQUEST_PROJ_ID);
  if (id >= 0) {
    (void)kivo_queue_set_release(id, release_left_over);
    request_read_queue.store(id);
  }
  return id < 0 ? -1 : 0;
}

// Internal: the queue id used by device_handle_create.
int kivo_request_queue_open() {
  if (request_read_queue.load() != -1) return 0;
  return kivo_request_queue_create_for_test();
}

void kivo_request_queue_forget() { request_read_queue.store(-1); }

// Wakes the receiver without a request.
int kivo_request_queue_wake() {
  msgbuf msg{};
  msg.mtype = 1;
  return kivo_queue_send(request_read_queue.load(), &msg, KIVO_QUEUE_MSG_SIZE, IPC_NOWAIT);
}

int kivo_request_queue_send(request_type_t* input) {
  if (!input || (!input->data && input->size)) {
    KIVO_LOG_INVALID_ARG("input");
    return -2;
  }
  auto* m = static_cast<kivo_request_msg_t*>(kivo_calloc_or_die(1, sizeof(kivo_request_msg_t)));
  m->data_type = input->data_type;
  m->size = input->size;
  m->data = static_cast<char*>(kivo_calloc_or_die(input->size + 1, 1));
  if (input->size) memcpy(m->data, input->data, input->size);
  if (input->sockinfo) {
    m->sock = static_cast<dev_socket_t*>(kivo_calloc_or_die(1, sizeof(dev_socket_t) + 1));
    *m->sock = *input->sockinfo;
  }
  m->ctx = input->ctx;
  m->ctx_kind = input->ctx_kind;
  KIVO_LOGD("data -> %s\n", kivo_mask_payload(m->data).c_str());
  msgbuf msg{};
  msg.mtype = 1;
  memcpy(msg.mtext, &m, sizeof m);
  int ret = request_read_queue.load() < 0 ? -1
                                          : kivo_queue_send(request_read_queue.load(), &msg, KIVO_QUEUE_MSG_SIZE,
                                                            IPC_NOWAIT);
  if (ret != 0) {
    KIVO_LOGW("request_read_queue send is failed! ret = %d\n", ret);
    msg_free(m);  // the caller keeps its context
    return -1;
  }
  KIVO_LOGD("request_read_queue send is succcess!\n");
  return 0;
}

int kivo_request_queue_recv(request_type_t* input) {
  if (!input || !input->data || !input->sockinfo) {
    KIVO_LOG_INVALID_ARG("input");
    return -2;
  }
  msgbuf msg{};
  int ret = kivo_queue_recv(request_read_queue.load(), &msg, KIVO_QUEUE_MSG_SIZE, 0);
  if (ret < 0) {
    KIVO_LOGW("request_read_queue receive is failed! ret = %d\n", ret);
    return -1;
  }
  kivo_request_msg_t* m = nullptr;
  memcpy(&m, msg.mtext, sizeof m);
  if (!m) return -1;  // a wake-up
  KIVO_LOGD("kivo_request_msg.size = %d, ->%s\n", static_cast<int>(m->size), kivo_mask_payload(m->data).c_str());
  if (m->size >= KIVO_REQUEST_BUF_SIZE) {
    KIVO_LOGW("request of %u bytes does not fit the request buffer, dropped\n", m->size);
    kivo_request_ctx_release(m->ctx, m->ctx_kind);
    msg_free(m);
    return -1;
  }
  memcpy(input->data, m->data, m->size);
  input->data[m->size] = '\0';
  input->size = m->size;
  input->data_type = m->data_type;
  if (m->sock) {
    *input->sockinfo = *m->sock;
  } else {
    *input->sockinfo = dev_socket_t{};
    input->sockinfo->fd = -1;
  }
  input->ctx = m->ctx;
  input->ctx_kind = m->ctx_kind;
  msg_free(m);
  return 0;
}

int kivo_send_packet(const char* key, connect_type_t type, void* ctx) {
  if (!key) {
    KIVO_LOG_INVALID_ARG("key");
    return -2;
  }
  dev_socket_t sock{};
  sock.fd = -1;
  sock.type = type;
  request_type_t req{};
  req.data_type = DATA_TYPE_ONLY_SEND;
  req.data = const_cast<char*>(key);
  req.size = static_cast<uint32_t>(strlen(key));
  req.sockinfo = &sock;
  req.ctx = ctx;
  req.ctx_kind = ctx ? REQUEST_CTX_BUILDER : REQUEST_CTX_NONE;
  if (kivo_request_queue_send(&req) != 0) {
    KIVO_LOGW("kivo_send_packet queue send is fail!\n");
    return -1;
  }
  return 0;
}

int kivo_send_packet_dev(const char* key, connect_type_t type, const char* mac) {
  if (!mac || !*mac) return kivo_send_packet(key, type, nullptr);
  if (!key || strlen(mac) > 16) {
    KIVO_LOG_INVALID_ARG(!key ? "key" : "mac");
    return -2;
  }
  dev_socket_t sock{};
  sock.fd = -1;
  sock.type = type;
  kivo_malloc_ptr<char> copy(strdup(mac));
  if (!copy) kivo_progress_exit("malloc failed!!!");
  request_type_t req{};
  req.data_type = DATA_TYPE_ONLY_SEND;
  req.data = const_cast<char*>(key);
  req.size = static_cast<uint32_t>(strlen(key));
  req.sockinfo = &sock;
  req.ctx = copy.get();
  req.ctx_kind = REQUEST_CTX_DEVICE_MAC;
  if (kivo_request_queue_send(&req) != 0) {
    KIVO_LOGW("kivo_send_packet queue send is fail!\n");
    return -1;
  }
  (void)copy.release();  // the queue owns it now
  return 0;
}

int kivo_send_udpdev_connect(cJSON* on_json, cJSON* off_json) {
  kivo_cjson_ptr root(cJSON_CreateObject());
  if (!root) {
    cJSON_Delete(on_json);
    cJSON_Delete(off_json);
    return -1;
  }
  cJSON_AddStringToObject(root.get(), "t", "connect");
  cJSON_AddItemToObject(root.get(), "onlineSub", on_json ? on_json : cJSON_CreateArray());
  cJSON_AddItemToObject(root.get(), "offlineSub", off_json ? off_json : cJSON_CreateArray());
  kivo_cjson_text text(cJSON_PrintUnformatted(root.get()));
  if (!text) return -1;
  dev_socket_t sock{};
  sock.fd = -1;
  sock.type = SOCKET_CONNECT_TYPE_MQTT;
  request_type_t req{};
  req.data_type = DATA_TYPE_NEED_PARSE;
  req.data = text.get();
  req.size = static_cast<uint32_t>(strlen(text.get()));
  req.sockinfo = &sock;
  if (kivo_request_queue_send(&req) != 0) {
    KIVO_LOGW("kivo_request_queue_send is fail!\n");
    return -1;
  }
  return 0;
}
