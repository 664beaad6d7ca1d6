// Fuzz target: the request pipeline's receive path as one function call —
// envelope unwrapping, key choice, device lookup, dispatch and the reply. The
// first input byte picks the transport (and for MQTT and BLE whether the
// producer's MAC context is attached); the rest is the received packet.
//
// The identity has a home, home key, default key and one registered device
// with its own key, so the seed envelopes encrypted with those keys reach the
// handlers. The dispatch table is the built one; names it does not have yet
// get small handlers that parse their JSON and answer, like a status reply.
// Replies go to a writer that only checks them.
#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_env.h"
#include "home_identity.h"
#include "model/registry/kivo_devlist.h"
#include "model/identity/kivo_info.h"
#include "model/registry/kivo_linkinglist.h"
#include "platform/kivo_paths.h"
#include "protocol/handlers/kivo_handle_table.h"
#include "protocol/pipeline/kivo_pipeline.h"

namespace {

constexpr const char* kDevKey = "DevKey0123456789";
constexpr const char* kDev = "0000aaaa00000001";

int answer(request_data_t* d, const std::string& text, aes_key_t key) {
  if (text.size() >= d->rsp_bufSize && request_buffer_expand(d, text.size()) != 0) return -1;
  std::memcpy(d->rsp_data, text.c_str(), text.size() + 1);
  d->rsp_size = text.size();
  d->rsp_key = key;
  return 0;
}

// A status-like handler: reads the request's members with type checks and
// answers with the device's MAC.
int h_status(cJSON* root, request_data_t* d, kivo_subdev_list_t* dev) {
  if (!root || !dev) std::abort();
  const cJSON* cols = cJSON_GetObjectItemCaseSensitive(root, "cols");
  int n = cJSON_IsArray(cols) ? cJSON_GetArraySize(cols) : 0;
  return answer(d, std::string("{\"t\":\"statusRes\",\"mac\":\"") + dev->mac + "\",\"n\":" + std::to_string(n) + "}",
                AES_KEY_TYPE_RANDOM);
}
int h_hb(cJSON*, request_data_t* d, kivo_subdev_list_t*) { return answer(d, "{\"t\":\"hbRes\"}", AES_KEY_TYPE_DEFAULT); }
int h_plain(cJSON*, request_data_t* d, kivo_subdev_list_t*) { return answer(d, "{\"t\":\"res\"}", AES_KEY_TYPE_NONE); }

const request_handle_t kFallback[] = {
    {"status", 0, h_status}, {"hb", 1, h_hb}, {"cmd", 2, h_status}, {"bind", 2, h_plain}, {"connect", 2, h_status},
};

std::vector<request_handle_t> g_table;

void build_table() {
  // The built table, with the fallbacks standing in for handlers this build
  // does not have.
  for (const request_handle_t* r = kivo_handles_built(); r && r->name; ++r) g_table.push_back(*r);
  for (const request_handle_t& f : kFallback) {
    bool have = false;
    for (request_handle_t& r : g_table) {
      if (strcasecmp(r.name, f.name) != 0) continue;
      have = true;
      if (!r.func) r.func = f.func;
    }
    if (!have) g_table.push_back(f);
  }
  g_table.push_back({nullptr, 0, nullptr});
  kivo_pipeline_set_handles(g_table.data());
}

int check_writer(char* data, size_t size, dev_socket_t* sock, char*) {
  if (!data || !sock || size == 0 || std::strlen(data) != size) std::abort();
  return 0;
}

void identity_setup() {
  kivo_fuzz_runner_answer("ifconfig wlan0 | grep 'HWaddr'", "aa:bb:cc:dd:ee:ff\n");
  kivo_fuzz_runner_answer("ifconfig eth0 | grep 'inet addr'", "192.168.1.5\n");
  if (home_identity_setup(true) != 0) std::abort();
}

void registry_reset() {
  product_host_list_reset();
  kivo_subdev_list_t r{};
  std::snprintf(r.mac, sizeof r.mac, "%s", kDev);
  std::snprintf(r.mid, sizeof r.mid, "%s", "70001");
  std::snprintf(r.name, sizeof r.name, "%s", "dev");
  std::snprintf(r.key, sizeof r.key, "%s", kDevKey);
  r.dev_type = DEV_TYPE_UDP;
  r.dev_socket.fd = -1;
  if (!product_add_subdev_to_host(&r)) std::abort();
}

kivo_pipeline_t* pipeline() {
  static kivo_pipeline_t* p = [] {
    identity_setup();
    build_table();
    kivo_pipeline_set_writer(check_writer);
    return kivo_pipeline_create();
  }();
  return p;
}

char* dup_text(const char* s) {
  char* c = static_cast<char*>(std::malloc(std::strlen(s) + 1));
  if (!c) std::abort();
  std::strcpy(c, s);
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kivo_fuzz_env_init();
  kivo_pipeline_t* p = pipeline();
  if (size < 1 || size > KIVO_REQUEST_BUF_SIZE) return 0;
  registry_reset();

  static const connect_type_t kTypes[] = {SOCKET_CONNECT_TYPE_UDP, SOCKET_CONNECT_TYPE_TCP, SOCKET_CONNECT_TYPE_MQTT,
                                          SOCKET_CONNECT_TYPE_BLE};
  const uint8_t sel = data[0];
  std::string text = kivo_fuzz_text(data + 1, size - 1);
  dev_socket_t sock{};
  sock.fd = -1;
  sock.type = kTypes[sel & 3];
  request_type_t req{};
  req.data_type = DATA_TYPE_NEED_PARSE;
  req.data = text.data();
  req.size = static_cast<uint32_t>(text.size());
  req.sockinfo = &sock;
  if (sock.type == SOCKET_CONNECT_TYPE_MQTT && (sel & 4)) {
    req.ctx = dup_text(kDev);
    req.ctx_kind = REQUEST_CTX_TARGET_MAC;
  } else if (sock.type == SOCKET_CONNECT_TYPE_BLE && (sel & 4)) {
    req.ctx = dup_text(kHome);
    req.ctx_kind = REQUEST_CTX_HOME_MAC;
  }
  int rc = kivo_pipeline_process(p, &req);
  if (rc != 0 && rc != -1) std::abort();
  return 0;
}
