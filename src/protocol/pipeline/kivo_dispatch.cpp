// The dispatcher: finds the command handler named by a packet's "t" (or the
// outbound builder named by the request) and applies the key-type gate.
//
// A row's key_type is the highest key type it accepts: 0 private key only,
// 1 private or default key, 2 also plain packets. Names match
// case-insensitively; the first matching row decides. A BLE-only row from
// another transport is logged and dropped without an answer. A row with a null
// handler is a command this build does not handle: logged, nothing answered.
// The tables are installed by the daemon at start-up (tests install theirs).
#include <strings.h>

#include <atomic>

#include "protocol/pipeline/kivo_pipeline.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_secret_log.h"

namespace {

std::atomic<const request_handle_t*> g_handles{nullptr};
std::atomic<const request_send_handle_t*> g_send_handles{nullptr};

int dispatch_outbound(request_data_t* rd, kivo_subdev_list_t* dev) {
  rd->rsp_size = 0;
  for (const request_send_handle_t* row = g_send_handles.load(); row && row->name; ++row) {
    if (strcasecmp(row->name, rd->req_data) != 0) continue;
    if (!row->func) {
      KIVO_LOGW("%s is not sent by this build\n", row->name);
      return -1;
    }
    return row->func(rd, dev);
  }
  return -1;
}

int dispatch_inbound(request_data_t* rd, unsigned char key_type, kivo_subdev_list_t* dev) {
  kivo_cjson_ptr root(cJSON_ParseWithLength(rd->req_data, rd->req_size));
  if (!root) {
    KIVO_LOGW("packet is err!\n");
    return -1;
  }
  const cJSON* t = cJSON_GetObjectItemCaseSensitive(root.get(), "t");
  if (!cJSON_IsString(t)) {
    KIVO_LOGW("packet have not 't' key! string -> %s\n", kivo_mask_payload(rd->req_data).c_str());
    return -1;
  }
  rd->rsp_size = 0;
  for (const request_handle_t* row = g_handles.load(); row && row->name; ++row) {
    if (strcasecmp(row->name, t->valuestring) != 0) continue;
    if (key_type > row->key_type) return -1;
    if (row->ble_only && rd->conn_type != SOCKET_CONNECT_TYPE_BLE) {
      KIVO_LOGW("'%s' is accepted only over BLE, dropped (connection type %d)\n", row->name,
                static_cast<int>(rd->conn_type));
      return -1;
    }
    if (!row->func) {
      KIVO_LOGW("%s is not handled by this build\n", row->name);
      return -1;
    }
    return row->func(root.get(), rd, dev);
  }
  return -1;
}

}  // namespace

void kivo_pipeline_set_handles(const request_handle_t* table) { g_handles.store(table); }
void kivo_pipeline_set_send_handles(const request_send_handle_t* table) { g_send_handles.store(table); }

int request_handle(request_data_t* request_data, unsigned char aes_keytype, kivo_subdev_list_t* dev_list) {
  if (!request_data) {
    KIVO_LOG_INVALID_ARG("request_data");
    return -2;
  }
  switch (request_data->data_type) {
    case DATA_TYPE_ONLY_SEND:
      return dispatch_outbound(request_data, dev_list);
    case DATA_TYPE_NEED_PARSE:
      return dispatch_inbound(request_data, aes_keytype, dev_list);
    default:
      KIVO_LOGW("request_data.data_type is error! type -> %d\n", static_cast<int>(request_data->data_type));
      return -1;
  }
}
