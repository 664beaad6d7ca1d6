// The restore request record. See kivo_restore_record.h.
#include "update/kivo_restore_record.h"

#include <atomic>
#include <mutex>

namespace {
// The file id and touch flag are single atomic values that need no lock; the two texts below are
// guarded by g_lock, and each getter returns a copy.
std::atomic<int64_t> g_file_id{0};
std::atomic<int> g_touch{0};
std::mutex g_lock;
std::string g_mac;  // guarded
std::string g_env;  // guarded

// A null text gives an empty string, so a setter called with null clears its field; longer text is
// cut, e.g. a 20-character MAC keeps its first 16.
std::string bounded(const char* text, size_t max) { return text ? std::string(text).substr(0, max) : std::string(); }
}  // namespace

void set_restore_file_id(int64_t id) { g_file_id.store(id); }
int64_t get_restore_file_id() { return g_file_id.load(); }
void set_restore_touch_flag(int flag) { g_touch.store(flag); }
int get_restore_touch_flag() { return g_touch.load(); }

void set_restore_file_mac(const char* mac) {
  std::lock_guard<std::mutex> g(g_lock);
  g_mac = bounded(mac, 16);
}
std::string get_restore_file_mac() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_mac;
}
void set_restore_file_download_flag(const char* env) {
  std::lock_guard<std::mutex> g(g_lock);
  g_env = bounded(env, 9);
}
std::string get_restore_file_download_flag() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_env;
}
