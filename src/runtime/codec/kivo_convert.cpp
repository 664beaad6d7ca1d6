// Calls into the per-model conversion libraries. Each call opens
// "<lib dir>lib<mid>.so" with immediate binding and global symbols, calls the
// function named after the operation with (input, output), closes the library
// and returns the function's result. The model id becomes part of a file
// path, so only short ids of letters, digits and "_" are accepted.
#include "runtime/codec/kivo_convert.h"

#include <dlfcn.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/kivo_paths.h"
#include "runtime/kivo_log.h"

namespace {

constexpr size_t kMaxMidLen = 15;

struct dl_closer {
  void operator()(void* h) const {
    std::lock_guard<std::mutex> g(kivo_loader_lock());
    dlclose(h);
  }
};
using dl_ptr = std::unique_ptr<void, dl_closer>;

bool mid_valid(const char* mid) {
  const size_t len = strnlen(mid, kMaxMidLen + 1);
  if (len == 0 || len > kMaxMidLen) return false;
  for (size_t i = 0; i < len; ++i) {
    const char c = mid[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')) return false;
  }
  return true;
}

// The loader's lines carry the operation's name as their function name.
#define CONVERT_LOGW(op, text) kivo_log_write(KIVO_LOG_WARN, "[W][%s][%d]: %s\n", op, __LINE__, text)

// Loads the model's library and calls `symbol` as int(const char*, Out*).
template <typename Out>
int call_plugin(const char* mid, const char* symbol, const char* input, Out* output) {
  if (!mid || !input || !output) {
    kivo_log_write(KIVO_LOG_ERROR, "[E][%s][%d]: <KIVO_ERR_INVALID_ARG> !(%s)\n", symbol, __LINE__,
                   !mid ? "mid" : !input ? "input_buf" : "output");
    return -1;
  }
  if (!mid_valid(mid)) {
    CONVERT_LOGW(symbol, "invalid model id, library not loaded");
    return -1;
  }
  const std::string path = std::string(kivo_path(KIVO_PATH_LIB_DIR)) + "lib" + mid + ".so";
  kivo_log_write(KIVO_LOG_INFO, "[I][%s][%d]: use %s\n", symbol, __LINE__, path.c_str());
  std::unique_lock<std::mutex> loading(kivo_loader_lock());
  dl_ptr lib(dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL));
  if (!lib) {
    const char* err = dlerror();
    CONVERT_LOGW(symbol, err ? err : "dlopen failed");
    return -1;
  }
  dlerror();
  void* sym = dlsym(lib.get(), symbol);
  if (!sym) {
    const char* err = dlerror();
    CONVERT_LOGW(symbol, err ? err : "symbol not found");
    loading.unlock();
    return -1;
  }
  loading.unlock();
  using fn_t = int (*)(const char*, Out*);
  fn_t fn = reinterpret_cast<fn_t>(sym);
  return fn(input, output);
}

}  // namespace

std::mutex& kivo_loader_lock() {
  static std::mutex m;
  return m;
}

int hex_to_json(const char* mid, const char* input_buf, char* ecb_buf) {
  return call_plugin(mid, "hex_to_json", input_buf, ecb_buf);
}

int json_to_hex(const char* mid, const char* input_buf, unsigned char* cmd_buf) {
  return call_plugin(mid, "json_to_hex", input_buf, cmd_buf);
}

int json_to_rawjson(const char* mid, const char* input_buf, char* ecb_buf) {
  return call_plugin(mid, "json_to_rawjson", input_buf, ecb_buf);
}

int rawjson_to_json(const char* mid, const char* input_buf, unsigned char* cmd_buf) {
  return call_plugin(mid, "rawjson_to_json", input_buf, cmd_buf);
}
