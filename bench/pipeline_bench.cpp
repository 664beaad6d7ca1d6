// Cost of one encrypted status request through the pipeline (unwrap, device
// lookup, dispatch to a status-like handler, reply encryption and envelope),
// against the floor: the same cipher, Base64 and JSON work done alone.
//
// The process runs on a temporary board root with a command runner that runs
// nothing; replies go to a writer that drops them. Logging is off in the
// *_quiet runs and at the daemon's information level (lines formatted and
// dropped) in the *_logged run, so the cost of the log lines shows apart.
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "home_identity.h"
#include "model/registry/kivo_devlist.h"
#include "model/identity/kivo_info.h"
#include "model/registry/kivo_linkinglist.h"
#include "platform/kivo_paths.h"
#include "protocol/handlers/kivo_handle_table.h"
#include "protocol/pipeline/kivo_pipeline.h"
#include "runtime/codec/kivo_aes.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_shell.h"

namespace {

constexpr const char* kDevKey = "DevKey0123456789";
constexpr const char* kDev = "0000aaaa00000001";
constexpr const char* kStatusReq =
    "{\"t\":\"status\",\"mac\":\"0000aaaa00000001\",\"cols\":[\"Pow\",\"Mod\",\"SetTem\",\"WdSpd\",\"Air\"]}";

class NullRunner final : public kivo_command_runner_t {
 public:
  kivo_cmd_result_t run_shell(const std::string&, int) override { return {0, false, {}}; }
  kivo_cmd_result_t run_argv(const std::vector<std::string>&, int) override { return {0, false, {}}; }
};

// The status-like reply: the requested columns with a value each.
std::string status_reply(const cJSON* cols, const char* mac) {
  kivo_cjson_ptr o(cJSON_CreateObject());
  cJSON_AddStringToObject(o.get(), "t", "dat");
  cJSON_AddStringToObject(o.get(), "mac", mac);
  cJSON_AddItemToObject(o.get(), "cols", cJSON_Duplicate(cols, 1));
  cJSON* dat = cJSON_AddArrayToObject(o.get(), "dat");
  for (int i = 0; i < cJSON_GetArraySize(cols); ++i) cJSON_AddItemToArray(dat, cJSON_CreateNumber(i));
  kivo_cjson_text t(cJSON_PrintUnformatted(o.get()));
  return t.get();
}

int h_status(cJSON* root, request_data_t* d, kivo_subdev_list_t* dev) {
  const cJSON* cols = cJSON_GetObjectItemCaseSensitive(root, "cols");
  if (!cJSON_IsArray(cols)) return -1;
  std::string text = status_reply(cols, dev->mac);
  if (text.size() >= d->rsp_bufSize && request_buffer_expand(d, text.size()) != 0) return -1;
  std::memcpy(d->rsp_data, text.c_str(), text.size() + 1);
  d->rsp_size = text.size();
  d->rsp_key = AES_KEY_TYPE_RANDOM;
  return 0;
}

const request_handle_t kTable[] = {{"status", 0, h_status}, {nullptr, 0, nullptr}};

int drop_writer(char*, size_t, dev_socket_t*, char*) { return 0; }

std::string encrypt(const char* key, const std::string& text) {
  std::vector<char> buf(kivo_aes_encrypted_size(text.size()));
  std::memcpy(buf.data(), text.c_str(), text.size());
  size_t size = 0;
  if (kivo_aes_encrypt(key, buf.data(), &size) != 0) std::abort();
  return std::string(buf.data(), size);
}

std::string envelope() {
  kivo_cjson_ptr o(cJSON_CreateObject());
  cJSON_AddStringToObject(o.get(), "t", "pack");
  cJSON_AddNumberToObject(o.get(), "i", 0);
  cJSON_AddStringToObject(o.get(), "pack", encrypt(kDevKey, kStatusReq).c_str());
  cJSON_AddStringToObject(o.get(), "cid", kDev);
  cJSON_AddStringToObject(o.get(), "tcid", kHome);
  cJSON_AddNumberToObject(o.get(), "msgId", 7);
  kivo_cjson_text t(cJSON_PrintUnformatted(o.get()));
  return t.get();
}

void add_device(const char* mac) {
  kivo_subdev_list_t r{};
  std::snprintf(r.mac, sizeof r.mac, "%s", mac);
  std::snprintf(r.mid, sizeof r.mid, "%s", "70001");
  std::snprintf(r.key, sizeof r.key, "%s", kDevKey);
  r.dev_type = DEV_TYPE_UDP;
  r.dev_socket.fd = -1;
  if (!product_add_subdev_to_host(&r)) std::abort();
}

// The table holds `count` devices; the one asking was registered last.
void fill_registry(int count) {
  product_host_list_reset();
  for (int i = 1; i < count; ++i) {
    char mac[17];
    std::snprintf(mac, sizeof mac, "0000bbbb%08x", static_cast<unsigned>(i));
    add_device(mac);
  }
  add_device(kDev);
}

void setup_once() {
  static bool done = [] {
    char tmpl[] = "/tmp/kivo-bench-root-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    static std::string root = tmpl;
    setenv("KIVO_BOARD_ROOT", root.c_str(), 1);
    kivo_board_root_set(root);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
    });
    kivo_runner_install(std::make_shared<NullRunner>());
    kivo_log_level_set(KIVO_LOG_NONE);
    if (home_identity_setup(true) != 0) std::abort();
    add_device(kDev);
    kivo_pipeline_set_handles(kTable);
    kivo_pipeline_set_writer(drop_writer);
    return true;
  }();
  (void)done;
}

void run_pipeline(benchmark::State& state) {
  setup_once();
  const std::string env = envelope();
  kivo_pipeline_t* p = kivo_pipeline_create();
  dev_socket_t sock{};
  sock.fd = -1;
  sock.type = SOCKET_CONNECT_TYPE_UDP;
  for (auto _ : state) {
    request_type_t req{};
    req.data_type = DATA_TYPE_NEED_PARSE;
    req.data = const_cast<char*>(env.c_str());
    req.size = static_cast<uint32_t>(env.size());
    req.sockinfo = &sock;
    if (kivo_pipeline_process(p, &req) != 0) {
      state.SkipWithError("pipeline refused the request");
      break;
    }
  }
  kivo_pipeline_destroy(p);
}

void BM_StatusRequest_pipeline_quiet(benchmark::State& state) {
  setup_once();
  kivo_log_level_set(KIVO_LOG_NONE);
  run_pipeline(state);
}
BENCHMARK(BM_StatusRequest_pipeline_quiet);

// The same with `range(0)` devices registered: the device lookup must not grow
// with the table.
void BM_StatusRequest_pipeline_devices(benchmark::State& state) {
  setup_once();
  kivo_log_level_set(KIVO_LOG_NONE);
  fill_registry(static_cast<int>(state.range(0)));
  run_pipeline(state);
  fill_registry(1);
}
BENCHMARK(BM_StatusRequest_pipeline_devices)->Arg(1)->Arg(999);

void BM_StatusRequest_pipeline_logged(benchmark::State& state) {
  setup_once();
  kivo_log_set_sink([](std::string_view line) { benchmark::DoNotOptimize(line.data()); });
  kivo_log_level_set(KIVO_LOG_INFO);
  run_pipeline(state);
  kivo_log_level_set(KIVO_LOG_NONE);
  kivo_log_set_sink({});
}
BENCHMARK(BM_StatusRequest_pipeline_logged);

// The floor: parse the envelope, decrypt the pack, parse the request, build the
// same reply, encrypt it and print the reply envelope — nothing else.
void BM_StatusRequest_floor(benchmark::State& state) {
  setup_once();
  const std::string env = envelope();
  std::vector<char> buf(KIVO_REQUEST_BUF_SIZE);
  for (auto _ : state) {
    kivo_cjson_ptr root(cJSON_Parse(env.c_str()));
    const cJSON* pack = cJSON_GetObjectItemCaseSensitive(root.get(), "pack");
    if (!cJSON_IsString(pack)) std::abort();
    size_t n = std::strlen(pack->valuestring);
    std::memcpy(buf.data(), pack->valuestring, n + 1);
    size_t size = 0;
    if (kivo_aes_decrypt(kDevKey, buf.data(), &size) != 0) std::abort();
    kivo_cjson_ptr inner(cJSON_ParseWithLength(buf.data(), size));
    std::string reply = status_reply(cJSON_GetObjectItemCaseSensitive(inner.get(), "cols"), kDev);
    std::memcpy(buf.data(), reply.c_str(), reply.size() + 1);
    if (kivo_aes_encrypt(kDevKey, buf.data(), &size) != 0) std::abort();
    kivo_cjson_ptr out(cJSON_CreateObject());
    cJSON_AddStringToObject(out.get(), "t", "pack");
    cJSON_AddNumberToObject(out.get(), "i", 0);
    cJSON_AddStringToObject(out.get(), "cid", kHome);
    cJSON_AddStringToObject(out.get(), "tcid", kDev);
    cJSON_AddNumberToObject(out.get(), "msgId", 7);
    cJSON_AddStringToObject(out.get(), "pack", buf.data());
    kivo_cjson_text text(cJSON_PrintUnformatted(out.get()));
    benchmark::DoNotOptimize(text.get());
  }
}
BENCHMARK(BM_StatusRequest_floor);

}  // namespace

BENCHMARK_MAIN();
