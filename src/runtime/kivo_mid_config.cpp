// Loading and publishing of the per-model configuration. See kivo_mid_config.h.
#include "runtime/kivo_mid_config.h"

#include <cstdlib>
#include <mutex>

#include "platform/kivo_paths.h"
#include "runtime/kivo_file_tools.h"
#include "runtime/kivo_log.h"

namespace {

std::mutex g_lock;
std::shared_ptr<const cJSON> g_doc;  // guarded by g_lock

void publish(std::shared_ptr<const cJSON> doc) {
  std::lock_guard<std::mutex> g(g_lock);
  g_doc.swap(doc);
  // The previous document is released here, or by its last reader.
}

std::shared_ptr<const cJSON> make_shared_doc(cJSON* doc) {
  return std::shared_ptr<const cJSON>(doc, [](const cJSON* p) { cJSON_Delete(const_cast<cJSON*>(p)); });
}

// Reads the file: 1 text read, 0 unreadable or empty.
int read_text(std::string* out) {
  const char* path = kivo_path(KIVO_PATH_MID_CONFIG);
  if (kivo_file_read_string(path, out) != 0 || out->empty()) {
    KIVO_LOGW("read is fail form %s\n", path);
    return 0;
  }
  return 1;
}

}  // namespace

int kivo_mid_config_init() {
  std::string text;
  if (!read_text(&text)) return -1;
  cJSON* doc = cJSON_ParseWithLength(text.data(), text.size());
  if (!doc) {
    publish(nullptr);
    KIVO_LOGW("!!!!mid config parse to json failed!!!!\n");
    return -1;
  }
  publish(make_shared_doc(doc));
  return 0;
}

int kivo_mid_config_update() {
  std::string text;
  cJSON* doc = read_text(&text) ? cJSON_ParseWithLength(text.data(), text.size()) : nullptr;
  if (!doc) {
    KIVO_LOGW("mid configuration update failed\n\n");
    return -1;
  }
  publish(make_shared_doc(doc));
  KIVO_LOGI("mid configuration update successed\n\n");
  return 0;
}

std::shared_ptr<const cJSON> get_mid_config_json() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_doc;
}

void kivo_mid_config_clear() { publish(nullptr); }
