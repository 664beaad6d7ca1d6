// Fixture of the request pipeline tests: a known identity (home MAC, host
// MAC, home, default and random keys), an empty registry, a pipeline state
// object, test handler and builder tables and a writer that captures replies.
#pragma once

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "model/registry/kivo_devlist.h"
#include "model/identity/kivo_info.h"
#include "model/registry/kivo_linkinglist.h"
#include "platform/kivo_paths.h"
#include "protocol/handlers/kivo_handle_table.h"
#include "protocol/outbound/kivo_outbound.h"
#include "protocol/pipeline/kivo_pipeline.h"
#include "protocol/sockets/kivo_socket.h"
#include "runtime/codec/kivo_aes.h"
#include "runtime/kivo_raii.h"
#include "support/recording_runner.h"
#include "support/test_devices.h"
#include "support/test_env.h"
#include "support/test_identity.h"

inline constexpr const char* kDevKey = "DevKey0123456789";
inline constexpr const char* kDev = "0000aaaa00000001";

// One reply the pipeline wrote.
struct Written {
  std::string data;
  dev_socket_t sock;
  std::string mac;
};

// What the test handlers saw.
struct Seen {
  std::string name;
  std::string dev_mac;
  std::string dev_key;
  int dev_type;
  void* ctx;
};

std::vector<Written> written();
std::vector<Seen> seen();
void clear_captures();
// Size of the response the "big" handler writes.
void set_big_size(size_t n);

// The test tables (handlers named after the commands they stand for).
extern const request_handle_t kTestHandles[];
extern const request_send_handle_t kTestBuilders[];
int capture_writer(char* data, size_t size, dev_socket_t* sock, char* mac);

// Identity set once per process.
void pipeline_identity_setup();

std::string encrypt(const std::string& key, const std::string& text);
std::string decrypt(const std::string& key, const std::string& text);

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pipeline_identity_setup();
    product_host_list_reset();
    kivo_pipeline_set_handles(kTestHandles);
    kivo_pipeline_set_send_handles(kTestBuilders);
    kivo_pipeline_set_writer(capture_writer);
    clear_captures();
    p = kivo_pipeline_create();
    test_log().clear();
  }
  void TearDown() override {
    kivo_pipeline_destroy(p);
    kivo_pipeline_set_handles(kivo_handles_built());
    kivo_pipeline_set_send_handles(kivo_send_handles_built());
    kivo_pipeline_set_writer(socket_connect_write);
    product_host_list_reset();
  }

  static kivo_subdev_list* add_dev(const char* mac, dev_type_t type = DEV_TYPE_UDP, const char* key = kDevKey) {
    kivo_subdev_list_t r = test_subdev_record(mac, type);
    test_set_text(r.key, key);
    return test_subdev_add(r);
  }

  // Runs one request through the pipeline.
  int run(const std::string& text, connect_type_t type, void* ctx = nullptr,
          request_ctx_kind_t kind = REQUEST_CTX_NONE, data_type_t dt = DATA_TYPE_NEED_PARSE, int fd = -1) {
    dev_socket_t sock{};
    sock.fd = fd;
    sock.type = type;
    request_type_t req{};
    req.data_type = dt;
    req.data = const_cast<char*>(text.c_str());
    req.size = static_cast<uint32_t>(text.size());
    req.sockinfo = &sock;
    req.ctx = ctx;
    req.ctx_kind = kind;
    return kivo_pipeline_process(p, &req);
  }

  // An envelope around `inner` encrypted for key type i (2: inner as is).
  static std::string envelope(const std::string& inner, int i, const std::string& key, const char* cid,
                              const char* tcid, long msgId = 7) {
    kivo_cjson_ptr o(cJSON_CreateObject());
    cJSON_AddStringToObject(o.get(), "t", "pack");
    cJSON_AddNumberToObject(o.get(), "i", i);
    cJSON_AddStringToObject(o.get(), "pack", i == 2 ? inner.c_str() : encrypt(key, inner).c_str());
    if (cid) cJSON_AddStringToObject(o.get(), "cid", cid);
    if (tcid) cJSON_AddStringToObject(o.get(), "tcid", tcid);
    if (msgId >= 0) cJSON_AddNumberToObject(o.get(), "msgId", static_cast<double>(msgId));
    kivo_cjson_text t(cJSON_PrintUnformatted(o.get()));
    return t.get();
  }

  // The "pack" of a written envelope, decrypted with `key`.
  static std::string inner_of(const std::string& env, const std::string& key) {
    kivo_cjson_ptr o(cJSON_Parse(env.c_str()));
    const cJSON* pack = o ? cJSON_GetObjectItemCaseSensitive(o.get(), "pack") : nullptr;
    if (!cJSON_IsString(pack)) return "<no pack>";
    return decrypt(key, pack->valuestring);
  }

  kivo_pipeline_t* p = nullptr;
};
