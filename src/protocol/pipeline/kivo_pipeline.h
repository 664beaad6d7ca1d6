// The request pipeline: the packet envelope, the key rules and the one thread
// that answers every request.
//
// Producers put requests on the request queue (kivo_request_queue_send in
// kivo_request.h). The thread "request_handle_task" takes them one at a time
// and, for each, unwraps the envelope (or prepares an outbound message), finds
// the device record under the registry lock, dispatches to a command handler
// or an outbound builder, and wraps, encrypts and writes the answer.
//
// The per-request work is kivo_pipeline_process() on a pipeline state object,
// so tests and fuzzers drive it without the thread. The final write goes
// through a replaceable writer (socket_connect_write by default).
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "model/registry/kivo_devlist.h"
#include "model/registry/kivo_devtypes.h"
#include "protocol/pipeline/kivo_request.h"

// State owned by the pipeline thread: working buffers, the reused request and
// socket records, the scratch record and the local host record.
struct kivo_pipeline_t {
  request_data_t rd{};           // req/rsp buffers (20480 bytes each at start)
  request_type_t req{};          // the request in hand; req.data == rd.req_data
  dev_socket_t sock{};           // req.sockinfo points here
  kivo_subdev_list_t scratch{};  // record used when no registered device matches
  kivo_subdev_list_t host{};     // local host record (BLE): DEV_TYPE_HOST, host MAC, random key
  kivo_subdev_list_t work{};     // copy of the registry entry a request came from (pointer members null)
  char mqtt_target[17]{};        // target MAC of an MQTT request
  uint8_t key_type = AES_KEY_TYPE_NONE;  // working key type
};

// Allocates the buffers (fatal exit "malloc failed!!!" when memory is out) and
// fills the local host record. Never null.
kivo_pipeline_t* kivo_pipeline_create();
void kivo_pipeline_destroy(kivo_pipeline_t* p);

// One request: clears the per-request state, takes the
// request (`req` may be &p->req after kivo_request_queue_recv, or any record
// whose data/sockinfo the function copies; a payload that does not fit the
// request buffer is dropped), unwraps or prepares it, dispatches and replies.
// Takes ownership of req->ctx according to req->ctx_kind on every path.
// Returns 0 when a handler or builder ran successfully (whether or not a reply
// was written), -1 when the request was dropped or the handler failed,
// -2 for null arguments.
int kivo_pipeline_process(kivo_pipeline_t* p, request_type_t* req);

// The registry section of a handler or builder that works on the live record
// of the request's device. Handlers run without the registry lock and get the
// pipeline's own record: its copy of the registry entry the request came from
// (fixed fields only) or its host and scratch records. A section takes the
// registry lock and resolves that record: the copy becomes the entry itself
// (null when the device was removed meanwhile), the pipeline's own records
// stay as they are. Inside it code only looks up, copies out and changes
// registry state; what must be sent or published after it is handed to
// kivo_after_section().
class kivo_dev_section {
 public:
  explicit kivo_dev_section(kivo_subdev_list_t* handed);
  ~kivo_dev_section();
  kivo_dev_section(const kivo_dev_section&) = delete;
  kivo_dev_section& operator=(const kivo_dev_section&) = delete;
  kivo_subdev_list_t* dev() const { return dev_; }
  // Ends the section early (dev() becomes null) and runs the deferred work.
  void close();

 private:
  kivo_registry_guard guard_;
  kivo_subdev_list_t* dev_ = nullptr;
};
// Runs `fn` once the calling thread's open section ends, or at once when none
// is open: sends and publications decided inside a section.
void kivo_after_section(std::function<void()> fn);
// True when `dev` is the pipeline's copy of a registry entry (the request in
// hand came from a registered device).
bool kivo_pipeline_is_entry_copy(const kivo_subdev_list_t* dev);

// Where finished replies go: (data, size, socket record, device MAC).
// Returns 0 on success. The daemon installs the sockets' writer
// (socket_connect_write) at start-up; with none, replies fail with a warning.
typedef int (*kivo_pipeline_writer_t)(char* data, size_t size, dev_socket_t* sock, char* mac);
void kivo_pipeline_set_writer(kivo_pipeline_writer_t writer);

// Called when the pipeline thread ends on its own (a restore finished), not
// when a test stops it: the daemon closes the local sockets there.
void kivo_pipeline_set_on_exit(void (*fn)());

// The dispatch tables request_handle searches: null-terminated by name, in
// table order; the daemon installs the handlers' tables at start-up, tests
// their own. The tables must outlive their use; null installs none.
void kivo_pipeline_set_handles(const request_handle_t* table);
void kivo_pipeline_set_send_handles(const request_send_handle_t* table);

// The dispatcher: runs the handler ("t" of the request text, NEED_PARSE) or
// the builder (name in the request text, ONLY_SEND) of the current tables.
// -2 for a null record, -1 when nothing was dispatched, else the result.
int request_handle(request_data_t* request_data, unsigned char aes_keytype, kivo_subdev_list_t* dev_list);

// Grows the response buffer to t_size + 1024 bytes when t_size is not smaller
// than its capacity, keeping its text. 0, or -1 for a null record.
int request_buffer_expand(request_data_t* request_data, size_t t_size);

// Blocking receive of the next request into `input` (data must point at a
// buffer of KIVO_REQUEST_BUF_SIZE bytes, sockinfo at a socket record). A
// payload that does not fit is dropped (its context released) and -1 returned.
int kivo_request_queue_recv(request_type_t* input);

// Asks the pipeline to run the outbound builder `key` and send its result over
// `type`. `ctx` is an opaque builder context (REQUEST_CTX_BUILDER; the
// pipeline never frees it nor reads it as a device record). 0 or -1.
int kivo_send_packet(const char* key, connect_type_t type, void* ctx);
// The same about one registered device: the request carries a copy of `mac`;
// the pipeline looks the device up again and skips the request when it is gone.
int kivo_send_packet_dev(const char* key, connect_type_t type, const char* mac);
// Queues the plain request {"t":"connect","onlineSub":on,"offlineSub":off}
// over MQTT (absent lists become empty arrays; the lists are taken over).
int kivo_send_udpdev_connect(cJSON* on_json, cJSON* off_json);

// Start-up: request queue, the request thread, the event loop and the
// "hb_timeout" timer. Returns the thread-creation error, or -1.
int device_handle_create();
// The request thread's body (restore status 1 ends it).
void* request_handle_task(void* arg) noexcept;
// Handle of the request queue, -1 while not created.
int kivo_request_queue_handle();

// Test support: stops the request thread started by device_handle_create
// (after the request in hand) and waits for it; deletes the "hb_timeout"
// timer and forgets the queue handle (the queue itself is left to
// kivo_queue_reset_all).
void kivo_request_task_stop_for_test();
// Test support: creates the request queue without starting the thread.
int kivo_request_queue_create_for_test();

// Scene-tag extras of an MQTT reply text: {"dev":1,"offline":[...]} when the
// text is a control with "SceneTag", else null. The caller owns the result.
cJSON* kivo_sceneTag_extras_res(const char* text);
