// Helpers shared by the registry's own source files; not for other modules.
#pragma once

#include <cstddef>
#include <cstring>

#include "model/registry/kivo_devtypes.h"

namespace kivo_devlist_detail {

// The process-wide home record (guarded by the registry lock).
kivo_host_info_t& host();
std::recursive_mutex& registry_mutex();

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
