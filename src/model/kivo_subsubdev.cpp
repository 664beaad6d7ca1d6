// Sub-sub devices: devices behind a gateway that is itself a sub-device.
// Each parent has three slots; each child keeps the last 20 events it reported.
// Children are owned by their parent entry and freed with it.
#include <cstring>
#include <deque>
#include <string>

#include "bus/kivo_uds_publish.h"
#include "model/kivo_devlist.h"
#include "model/kivo_devlist_internal.h"
#include "runtime/kivo_log.h"

// Holds a child's events, oldest first. In this file a queue is created only for sub-sub entries,
// so a non-null event_list is what the insert path treats as the mark of one.
struct kivo_subdev_event_queue {
  std::deque<std::string> events;
};

namespace kivo_devlist_detail {

kivo_subdev_event_queue* event_queue_new() { return new kivo_subdev_event_queue; }

// Deleting a null queue does nothing, so an entry without a queue can be freed the same way.
void event_queue_free(kivo_subdev_event_queue* q) { delete q; }

}  // namespace kivo_devlist_detail

using namespace kivo_devlist_detail;

// The parent is looked up again by subdev->mac in the host table; the passed pointer itself is not
// used. One pass over the slots both returns a child whose MAC already matches and remembers the
// first empty slot.
kivo_subdev_list* product_add_subsubdev_to_host(kivo_subdev_list* subdev, const kivo_subdev_list* subsubdev) {
  if (!subdev || !subsubdev) {
    KIVO_LOG_INVALID_ARG("subdev && subsubdev");
    return nullptr;
  }
  auto g = product_registry_lock();
  kivo_subdev_list* parent = product_get_subdev_form_host(subdev->mac);
  if (!parent) {
    KIVO_LOGW("the host subdev list haven't this subdev\n");
    return nullptr;
  }
  kivo_subdev_list** empty = nullptr;
  for (auto*& slot : parent->sub_subdev_list) {
    if (slot && field_eq(slot->mac, sizeof(slot->mac), subsubdev->mac)) {
      KIVO_LOGI("the sub_sub device is exitst\n");
      return slot;
    }
    if (!slot && !empty) empty = &slot;
  }
  if (!empty) {
    KIVO_LOGW("The sub_sub device nodes have reached the maximum of %d.\n", KIVO_SUBSUBDEV_MAX);
    return nullptr;
  }
  // product_subdev_copy_plain brings over the plain fields but none of the owned pointers. The new
  // entry's own data pointer is put back afterwards.
  kivo_subdev_list* child = entry_alloc();
  char* data = child->data;
  product_subdev_copy_plain(subsubdev, child);
  // Guarantees the copied MAC is terminated for later lookups.
  child->mac[sizeof(child->mac) - 1] = '\0';
  child->data = data;
  child->event_list = event_queue_new();
  *empty = child;
  (void)event_subsub_devinfo_publish(parent, child);
  return child;
}

kivo_subdev_list* product_get_subsubdev_form_host(const char* mac, const char* submac) {
  if (!mac || !submac) {
    KIVO_LOG_INVALID_ARG("mac && submac");
    return nullptr;
  }
  auto g = product_registry_lock();
  kivo_subdev_list* parent = product_get_subdev_form_host(mac);
  if (!parent) return nullptr;
  for (kivo_subdev_list* c : parent->sub_subdev_list) {
    if (c && field_eq(c->mac, sizeof(c->mac), submac)) return c;
  }
  return nullptr;
}

// subdev is used only for publishing. Returns 0 even when publishing fails; the event stays
// stored.
int product_subsubdev_event_insert(kivo_subdev_list* subdev, kivo_subdev_list* subsubdev, const char* event,
                                   int toPublish) {
  if (!subsubdev || !event) {
    KIVO_LOG_INVALID_ARG("subsubdev && event");
    return -2;
  }
  auto g = product_registry_lock();
  if (!subsubdev->event_list) {
    KIVO_LOGW("%s device isn't sub-sub device\n", subsubdev->mac);
    return -1;
  }
  auto& q = subsubdev->event_list->events;
  while (q.size() >= static_cast<size_t>(KIVO_SUBSUB_EVENT_MAX)) q.pop_front();
  q.emplace_back(event);
  if (toPublish && event_event_persistent_publish(subdev, subsubdev, event) != 0) {
    KIVO_LOGW("event:%s, publish failed!\n", event);
  }
  return 0;
}

int product_subsubdev_event_count(const kivo_subdev_list* subsubdev) {
  auto g = product_registry_lock();
  if (!subsubdev || !subsubdev->event_list) return 0;
  return static_cast<int>(subsubdev->event_list->events.size());
}

std::vector<std::string> product_subsubdev_events(const kivo_subdev_list* subsubdev) {
  auto g = product_registry_lock();
  if (!subsubdev || !subsubdev->event_list) return {};
  // Returns a copy taken under the lock, oldest first, so callers can read it after the lock is
  // released.
  return {subsubdev->event_list->events.begin(), subsubdev->event_list->events.end()};
}
