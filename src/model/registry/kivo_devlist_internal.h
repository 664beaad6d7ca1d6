// Helpers shared by the registry's own source files; not for other modules.
#pragma once

#include <cstddef>
#include <cstring>

#include "model/registry/kivo_devtypes.h"
#include "runtime/kivo_owned_mutex.h"

namespace kivo_devlist_detail {

// The process-wide home record (guarded by the registry lock).
kivo_host_info_t& host();
kivo_owned_mutex& registry_mutex();
// Marks accessors whose callers must hold the registry lock. The check itself
// (KIVO_EXPECT_HELD) is not armed yet: the model tests still call them
// single-threaded without the lock.
#define KIVO_REGISTRY_EXPECT_HELD() ((void)0)

// A zeroed entry (no status text yet); ends the process when memory is out.
kivo_subdev_list* entry_alloc();

// Event queue of a sub-sub device.
queue_msg_list* event_queue_new();
void event_queue_free(queue_msg_list* q);

// True when the text in a fixed field equals `s`.
inline bool field_eq(const char* field, size_t size, const char* s) {
  return strnlen(field, size) == strlen(s) && strncmp(field, s, size) == 0;
}

}  // namespace kivo_devlist_detail
