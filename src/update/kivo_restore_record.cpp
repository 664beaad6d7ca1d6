// The restore request record. See kivo_restore_record.h.
#include "update/kivo_restore_record.h"

#include <atomic>

namespace {
std::atomic<int64_t> g_file_id{0};
std::atomic<int> g_touch{0};
}  // namespace

void set_restore_file_id(int64_t id) { g_file_id.store(id); }
int64_t get_restore_file_id() { return g_file_id.load(); }
void set_restore_touch_flag(int flag) { g_touch.store(flag); }
int get_restore_touch_flag() { return g_touch.load(); }
