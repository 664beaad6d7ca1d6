// Request records of the pipeline: what producers put on the request queue,
// the working buffers handed to command handlers and outbound builders, and
// the two dispatch-table row types.
//
// Producers (socket reader, sub-device TCP server, MQTT receiver, BLE
// receiver, event loop, handlers) fill a request_type_t and call
// kivo_request_queue_send(); the one pipeline thread, request_handle_task,
// takes them in order. Handlers and builders therefore run one at a time, on
// that thread.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>

#include "model/registry/kivo_devtypes.h"

// What the request's data is.
enum data_type_t : int32_t {
  DATA_TYPE_ONLY_SEND = 0,   // the name of an outbound builder
  DATA_TYPE_NEED_PARSE = 1,  // a received JSON packet
};

// Key choice; the numeric value travels on the wire as the envelope's "i".
enum aes_key_t : int32_t {
  AES_KEY_TYPE_RANDOM = 0,   // the device's private key (or the host's random key)
  AES_KEY_TYPE_DEFAULT = 1,  // the product's default key
  AES_KEY_TYPE_NONE = 2,     // plain text, no envelope
};

// What a request's `ctx` holds. The context is tagged so the pipeline never
// mistakes a text for a device record.
enum request_ctx_kind_t : int32_t {
  REQUEST_CTX_NONE = 0,
  // malloc'd NUL-terminated MAC text of the target sub-device (cloud MQTT
  // requests on "request/<home>/<target>"); the pipeline frees it.
  REQUEST_CTX_TARGET_MAC = 1,
  // malloc'd NUL-terminated home MAC text (BLE receiver); never read as a
  // record; the pipeline frees it.
  REQUEST_CTX_HOME_MAC = 2,
  // malloc'd NUL-terminated MAC text of a registered sub-device (outbound
  // requests about a device); the pipeline looks the device up again under
  // the registry lock and skips the request when it is gone; it frees the text.
  REQUEST_CTX_DEVICE_MAC = 3,
  // An opaque context for the builder, owned by the producer's protocol with
  // that builder (described at each builder).
  REQUEST_CTX_BUILDER = 4,
};

// Buffer sizes of the pipeline.
constexpr size_t KIVO_REQUEST_BUF_SIZE = 20480;
// Longest text a socket producer delivers (a 5120-byte buffer with its terminator).
constexpr size_t KIVO_SOCKET_TEXT_MAX = 5119;

// One request in the queue.
typedef struct request_type {
  uint8_t key_type;          // key type after unwrapping (aes_key_t value)
  data_type_t data_type;
  uint32_t msgId;            // "msgId" of the received envelope
  char tcid[17];             // target MAC ("tcid")
  char cid[17];              // sender MAC ("cid"); becomes the reply's "tcid"
  uint32_t size;             // length of `data`
  char* data;                // packet text or builder name
  dev_socket_t* sockinfo;    // where it came from / where the reply goes
  void* ctx;                 // producer context, see request_ctx_kind_t
  request_ctx_kind_t ctx_kind;
} request_type_t;

// Working buffers handed to handlers and builders.
typedef struct request_data {
  char* req_data;
  size_t req_size;
  size_t req_bufSize;
  char* rsp_data;
  size_t rsp_size;     // 0 = no reply
  size_t rsp_bufSize;
  aes_key_t rsp_key;   // chosen by the handler; selects the reply's key and envelope
  data_type_t data_type;
  void* ctx;           // BLE outbound requests: the producer's context
  // The transport the request came over (set by the pipeline; rows that only
  // a BLE peer may use are refused for any other).
  connect_type_t conn_type = SOCKET_CONNECT_TYPE_NONE;
} request_data_t;

// Handler of an inbound command: the parsed packet root, the working buffers
// and the device record: the pipeline's own (a copy of the registry entry the
// request came from, or its host or scratch record), valid for the call. No
// lock is held; the live entry is reached through a kivo_dev_section.
typedef int (*request_func_t)(cJSON* jroot, request_data_t* data, kivo_subdev_list_t* dev_list);
// Builder of an outbound message.
typedef int (*request_send_func_t)(request_data_t* data, kivo_subdev_list_t* dev_list);

// Row of the inbound table: `key_type` is the highest key type the command
// accepts (0 private key only, 1 private or default, 2 any including plain).
// `ble_only` rows are the provisioning dialogue: being next to the board is
// their only proof of presence, so they are refused from any other transport.
typedef struct request_handle {
  const char* name;
  uint8_t key_type;
  request_func_t func;
  bool ble_only = false;
} request_handle_t;

// Row of the outbound table.
typedef struct request_send_handle {
  const char* name;
  request_send_func_t func;
} request_send_handle_t;

// Hands a request to the pipeline: copies `data` and `sockinfo` and passes
// ownership of `ctx` (by its kind) with the message. Usable from any thread;
// never blocks. 0, or -1 when the queue refuses it (the caller still owns ctx).
int kivo_request_queue_send(request_type_t* input);
