// Sub-sub devices: devices behind a gateway that is itself a sub-device.
// Each parent has three slots; each child keeps the last 20 events it reported.
// Children are owned by their parent entry and freed with it.
#include <cstring>
#include <string>

#include "model/registry/kivo_registry_hooks.h"
#include "model/registry/kivo_devlist.h"
#include "model/registry/kivo_devlist_internal.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_msglist.h"

namespace kivo_devlist_detail {

// Each sub-sub device gets its own event queue. A non-null `event_list` is what
// product_subsubdev_event_insert checks to tell a sub-sub device from an ordinary entry.
queue_msg_list* event_queue_new() { return new queue_msg_list; }

void event_queue_free(queue_msg_list* q) { delete q; }

}  // namespace kivo_devlist_detail

using namespace kivo_devlist_detail;

// Caller holds the registry lock. The parent is found again by `subdev->mac` in the host table,
// not taken from the pointer passed in. A child whose MAC is already in a slot is returned as it
// is, without copying the new data. Otherwise the child takes the first empty slot, or nullptr is
// returned when every slot is taken.
kivo_subdev_list* product_add_subsubdev_to_host(kivo_subdev_list* subdev, const kivo_subdev_list* subsubdev) {
  if (!subdev || !subsubdev) {
    KIVO_LOG_INVALID_ARG("subdev && subsubdev");
    return nullptr;
  }
  KIVO_REGISTRY_EXPECT_HELD();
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
  kivo_subdev_list* child = entry_alloc();
  product_subdev_copy_plain(subsubdev, child);
  // Forces a terminator on the copied MAC, so later field_eq and log calls stay inside the field.
  child->mac[sizeof(child->mac) - 1] = '\0';
  child->event_list = event_queue_new();
  *empty = child;
  (void)product_registry_notify_subsub_devinfo(parent, child);
  return child;
}

kivo_subdev_list* product_get_subsubdev_form_host(const char* mac, const char* submac) {
  if (!mac || !submac) {
    KIVO_LOG_INVALID_ARG("mac && submac");
    return nullptr;
  }
  KIVO_REGISTRY_EXPECT_HELD();
  kivo_subdev_list* parent = product_get_subdev_form_host(mac);
  if (!parent) return nullptr;
  for (kivo_subdev_list* c : parent->sub_subdev_list) {
    if (c && field_eq(c->mac, sizeof(c->mac), submac)) return c;
  }
  return nullptr;
}

// Returns -2 on null arguments, and -1 when the entry has no event queue or the insert fails. It
// returns 0 once the event is queued, whether or not the publish succeeds.
int product_subsubdev_event_insert(kivo_subdev_list* subdev, kivo_subdev_list* subsubdev, const char* event,
                                   int toPublish) {
  if (!subsubdev || !event) {
    KIVO_LOG_INVALID_ARG("subsubdev && event");
    return -2;
  }
  KIVO_REGISTRY_EXPECT_HELD();
  if (!subsubdev->event_list) {
    KIVO_LOGW("%s device isn't sub-sub device\n", subsubdev->mac);
    return -1;
  }
  queue_msg_list* q = subsubdev->event_list;
  std::string dropped;
  // Takes entries out until fewer than KIVO_SUBSUB_EVENT_MAX remain, so the count after the insert
  // never exceeds it. With a limit of 20 and 20 stored, one comes out and the insert brings it
  // back to 20. The loop also ends if a removal fails.
  while (getTheQueMsgNodeNumInList(q) >= KIVO_SUBSUB_EVENT_MAX && getTheQueMsgInListString(q, &dropped) == 0) {
  }
  if (insertQueMsgNodeToList(q, event) != 0) {
    KIVO_LOGW("event insert failed!\n");
    return -1;
  }
  if (toPublish && product_registry_notify_event_persistent(subdev, subsubdev, event) != 0) {
    KIVO_LOGW("event:%s, publish failed!\n", event);
  }
  return 0;
}

int product_subsubdev_event_count(const kivo_subdev_list* subsubdev) {
  KIVO_REGISTRY_EXPECT_HELD();
  if (!subsubdev || !subsubdev->event_list) return 0;
  return getTheQueMsgNodeNumInList(subsubdev->event_list);
}

// Reads each entry by index into a buffer of KIVO_SUBSUB_EVENT_TEXT_MAX + 1 bytes. It stops at the
// first failed read and returns what was read so far. c_str() cuts each text at its first NUL.
std::vector<std::string> product_subsubdev_events(const kivo_subdev_list* subsubdev) {
  KIVO_REGISTRY_EXPECT_HELD();
  if (!subsubdev || !subsubdev->event_list) return {};
  std::vector<std::string> out;
  int n = getTheQueMsgNodeNumInList(subsubdev->event_list);
  for (int i = 0; i < n; i++) {
    std::string buf(KIVO_SUBSUB_EVENT_TEXT_MAX + 1, '\0');
    if (readTheQueMsgLengInList(subsubdev->event_list, buf.data(), static_cast<int>(buf.size()), i) != 0) break;
    out.emplace_back(buf.c_str());
  }
  return out;
}
