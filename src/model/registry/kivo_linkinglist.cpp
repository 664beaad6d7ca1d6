// Linking lists of wired devices. See kivo_linkinglist.h.
//
// A wired device is on its bus's list and on subLinkingList. Adds and removals
// that touch both lists run under one extra lock (g_pair_lock), so a reader
// never sees a device on one list only because of a half-done pair, and the
// "already there?" check of the bus helpers and their append are one step.
#include "model/registry/kivo_linkinglist.h"

#include <cstring>
#include <mutex>

#include "model/registry/kivo_registry_hooks.h"
#include "model/registry/kivo_devlist.h"
#include "model/registry/kivo_devlist_identity.h"
#include "model/registry/kivo_devlist_internal.h"
#include "runtime/kivo_log.h"

using namespace kivo_devlist_detail;

namespace {

// Held across both halves of a pair change and across bus_dev_add's duplicate check plus append.
// It is always taken before a list's own lock and never while one is held.
std::mutex g_pair_lock;

// A linear scan, made while the caller holds list->lock. It returns the index of the first
// matching MAC, or -1.
int index_of(const kivo_subdev_info_list_t* list, const char* mac) {
  for (size_t i = 0; i < list->list.size(); i++) {
    if (field_eq(list->list[i]->mac, sizeof(list->list[i]->mac), mac)) return static_cast<int>(i);
  }
  return -1;
}

// The lists are made once at start-up and kept (a reset only empties them),
// so their addresses are read without the registry lock: a list has its own
// lock, and these lookups are made from registry sections too.
kivo_subdev_info_list_t* list_at(kivo_subdev_info_list_t* const* slot) { return __atomic_load_n(slot, __ATOMIC_ACQUIRE); }

// The list of a bus type: 1 CAN, 2 or 14 RS-485; null for other types.
kivo_subdev_info_list_t* list_of_type(int type) {
  // Both RS-485 types share one list, so a type-14 device and a type-2 device with the same MAC
  // count as duplicates.
  if (type == DEV_TYPE_CAN) return list_at(&host().list_can_linking);
  if (type == DEV_TYPE_485 || type == DEV_TYPE_MJGATEWAY) return list_at(&host().list_485_linking);
  return nullptr;
}

// Every wired device, whatever its bus, is also kept here.
kivo_subdev_info_list_t* sum_list() { return list_at(&host().subLinkingList); }

}  // namespace

// Returns -2 on a null slot or zero capacity. An existing list is kept with its old capacity, so a
// later call with another size still returns 0. The reserve keeps appends up to the capacity from
// reallocating.
int product_subdev_info_list_init(kivo_subdev_info_list_t** list, uint32_t size) {
  if (!list || size == 0) {
    KIVO_LOG_INVALID_ARG("list && size");
    return -2;
  }
  if (*list) return 0;
  auto* l = new kivo_subdev_info_list_t;
  l->list_size = size;
  l->list.reserve(size);
  // The release store pairs with the acquire load of list_at, so a reader that sees the pointer
  // sees a fully built list.
  __atomic_store_n(list, l, __ATOMIC_RELEASE);
  return 0;
}

void product_subdev_info_list_free(kivo_subdev_info_list_t** list) {
  if (!list || !*list) return;
  delete *list;
  *list = nullptr;
}

// Reads the atomic count without the list lock. It may not yet reflect an add or removal whose
// lock another thread holds.
uint32_t product_subdev_info_list_count(kivo_subdev_info_list_t* list) { return list ? list->subdev_count.load() : 0; }

// Null arguments, an empty list and an absent MAC all return -1, and `out` is written only on
// success.
int product_subdev_info_list_get(kivo_subdev_info_list_t* list, const char* mac, kivo_subdev_info_t* out) {
  if (!list || !mac) {
    KIVO_LOG_INVALID_ARG("list && mac");
    return -1;
  }
  std::lock_guard<std::mutex> g(list->lock);
  if (list->list.empty()) {
    KIVO_LOGW("list is empty!\n");
    return -1;
  }
  int idx = index_of(list, mac);
  if (idx < 0) return -1;
  if (out) *out = *list->list[idx];
  return 0;
}

int product_subdev_info_list_add(kivo_subdev_info_list_t* list, const kivo_subdev_info_t* info) {
  if (!list || !info) {
    KIVO_LOG_INVALID_ARG("list && info");
    return -1;
  }
  std::lock_guard<std::mutex> g(list->lock);
  // The capacity is checked before duplicates, so a full list reports "full" even for a MAC
  // already on it. With capacity 100 and 100 entries, the call returns -1.
  if (list->list.size() >= list->list_size) {
    KIVO_LOGW("list is full!\n");
    return -1;
  }
  kivo_subdev_info_t copy = *info;
  // The copy is terminated in its last MAC byte, so an unterminated 17-byte MAC is compared and
  // stored as its first 16 characters.
  copy.mac[sizeof(copy.mac) - 1] = '\0';
  if (index_of(list, copy.mac) >= 0) {
    KIVO_LOGW("%s device is existing\n", copy.mac);
    return -1;
  }
  list->list.push_back(std::make_unique<kivo_subdev_info_t>(copy));
  list->subdev_count = static_cast<uint32_t>(list->list.size());
  // The index of the new record: 0 for the first add on an empty list.
  return static_cast<int>(list->list.size() - 1);
}

int product_subdev_info_list_remove(kivo_subdev_info_list_t* list, const char* mac) {
  if (!list || !mac) {
    KIVO_LOG_INVALID_ARG("list && mac");
    return -1;
  }
  std::lock_guard<std::mutex> g(list->lock);
  if (list->list.empty()) {
    KIVO_LOGW("list is empty!\n");
    return 0;
  }
  int idx = index_of(list, mac);
  if (idx < 0) {
    KIVO_LOGW("target isn't exist!\n");
    return 0;
  }
  // Swap-remove: removing A from [A,B,C] leaves [C,B], so the last record changes index. An empty
  // list or an absent MAC also returns 0.
  list->list[idx] = std::move(list->list.back());
  list->list.pop_back();
  list->subdev_count = static_cast<uint32_t>(list->list.size());
  return 0;
}

namespace {

// The caller holds g_pair_lock. A type other than 1, 2 or 14 gives -1. The result is the bus
// list's index; a failed subLinkingList add (full or duplicate) does not change it.
int dev_add_unlocked(const kivo_subdev_info_t* info) {
  kivo_subdev_info_list_t* l = list_of_type(info->dev_type);
  if (!l) {
    KIVO_LOGW("list_p is NULL!\n");
    return -1;
  }
  int rc = product_subdev_info_list_add(l, info);
  if (rc >= 0) (void)product_subdev_info_list_add(sum_list(), info);
  return rc;
}

// Builds the record of a wired device reporting status and adds it, unless it
// is on its list already (checked and added under g_pair_lock).
int bus_dev_add(const char* mac, const char* mid, bool is485) {
  if (!mac || !mid) {
    KIVO_LOGW("mac or mid is NULL!\n");
    return -1;
  }
  kivo_subdev_info_t info{};
  // A MAC may have at most 16 characters and a mid at most 8, so the strcpy calls below fit their
  // fields.
  if (strlen(mac) >= sizeof(info.mac) || strlen(mid) >= sizeof(info.mid)) {
    KIVO_LOGW("mac or mid is malformed: %.16s %.16s\n", mac, mid);
    return -1;
  }
  strcpy(info.mac, mac);
  strcpy(info.mid, mid);
  strcpy(info.hid, "7390215846032+QMX27C5V1.0.bin");
  strcpy(info.ver, "V3.2.MF");
  strcpy(info.vender, "1");
  std::string key = devlist_identity_home_key();
  // The home key is cut to 16 characters; its terminator comes from the zeroed record.
  strncpy(info.key, key.c_str(), sizeof(info.key) - 1);
  info.online = 1;
  info.dev_type = DEV_TYPE_CAN;
  if (is485) {
    // A config type of 0 means plain RS-485. Any other value becomes the type; unless it is 14,
    // list_of_type returns null and the add fails with -1.
    int t = product_get_subdev_type_by_config(mid);
    info.dev_type = t == 0 ? DEV_TYPE_485 : static_cast<dev_type_t>(t);
  }
  // Held from the duplicate check to the append, so two reports of one MAC cannot both pass the
  // check.
  std::lock_guard<std::mutex> g(g_pair_lock);
  kivo_subdev_info_list_t* l = list_of_type(info.dev_type);
  if (l && product_subdev_info_list_get(l, mac, nullptr) == 0) {
    KIVO_LOGW("%s device is existing\n", mac);
    return -1;
  }
  // The id is drawn only after the duplicate check, so a repeated report does not consume a
  // counter value.
  info.macId = macId_allocate();
  return dev_add_unlocked(&info);
}

}  // namespace

int kivo_linkinglist_dev_add(const kivo_subdev_info_t* info) {
  if (!info) {
    KIVO_LOG_INVALID_ARG("info");
    return -1;
  }
  // The duplicate check here is product_subdev_info_list_add's own, and the record keeps the macId
  // it was given.
  std::lock_guard<std::mutex> g(g_pair_lock);
  return dev_add_unlocked(info);
}

int kivo_linkinglist_dev_remove(const char* mac, int type) {
  if (!mac) {
    KIVO_LOG_INVALID_ARG("mac");
    return -1;
  }
  std::lock_guard<std::mutex> g(g_pair_lock);
  kivo_subdev_info_list_t* l = list_of_type(type);
  if (!l) {
    KIVO_LOGW("list_p is NULL!\n");
    return -1;
  }
  int rc = product_subdev_info_list_remove(l, mac);
  // product_subdev_info_list_remove returns 0 even for an absent MAC, so the subLinkingList
  // removal runs whenever the arguments are non-null.
  if (rc == 0) rc = product_subdev_info_list_remove(sum_list(), mac);
  return rc;
}

int product_linkinglist_dev_get(const char* mac, int type, int isSumList, kivo_subdev_info_t* out) {
  // `type` is ignored when isSumList is set. Only the list's own lock is taken, not g_pair_lock.
  kivo_subdev_info_list_t* l = isSumList ? sum_list() : list_of_type(type);
  if (!l || !mac) return -1;
  return product_subdev_info_list_get(l, mac, out);
}

int product_linkinglist_candev_add(const char* mac, const char* mid) { return bus_dev_add(mac, mid, false); }

int product_linkinglist_485dev_add(const char* mac, const char* mid) { return bus_dev_add(mac, mid, true); }

int product_linkinglist_linedev_online(const char* mac, int type) {
  // Types other than wired ones are ignored with 0.
  if (type != DEV_TYPE_CAN && type != DEV_TYPE_485 && type != DEV_TYPE_MJGATEWAY) return 0;
  if (!mac) {
    KIVO_LOG_INVALID_ARG("mac");
    return -1;
  }
  // A device already on its list is not asked again. Otherwise the result is the hook's, or -1
  // when no hook is installed.
  if (product_linkinglist_dev_get(mac, type, 0, nullptr) == 0) return 0;
  return product_registry_notify_status_check(type, "status", mac);
}

int product_linkinglist_linedev_offline(const char* mac, int type) {
  if (type != DEV_TYPE_CAN && type != DEV_TYPE_485 && type != DEV_TYPE_MJGATEWAY) return 0;
  // A null mac reaches kivo_linkinglist_dev_remove, which logs it and returns -1.
  return kivo_linkinglist_dev_remove(mac, type);
}

int product_linkinglist_create(int which, uint32_t capacity) {
  // The registry lock is held while the host record's slot is filled. A `which` outside 0..2 or a
  // zero capacity returns -2.
  auto g = product_registry_lock();
  kivo_host_info_t& h = host();
  kivo_subdev_info_list_t** slot = which == 0 ? &h.list_can_linking
                                   : which == 1 ? &h.list_485_linking
                                   : which == 2 ? &h.subLinkingList
                                                : nullptr;
  if (!slot) {
    KIVO_LOG_INVALID_ARG("which");
    return -2;
  }
  return product_subdev_info_list_init(slot, capacity);
}

int product_linkinglists_init() {
  auto g = product_registry_lock();
  kivo_host_info_t& h = host();
  int rc = 0;
  // All three lists are attempted even after one fails; lists that already exist are kept.
  if (product_subdev_info_list_init(&h.list_can_linking, KIVO_LINKING_CAN_SIZE) != 0) {
    KIVO_LOGW("host_list->list_can_linking  init fail\n");
    rc = -1;
  }
  if (product_subdev_info_list_init(&h.list_485_linking, KIVO_LINKING_485_SIZE) != 0) {
    KIVO_LOGW("host_list->list_485_linking  init fail\n");
    rc = -1;
  }
  if (product_subdev_info_list_init(&h.subLinkingList, KIVO_LINKING_SUM_SIZE) != 0) {
    KIVO_LOGW("host_list->subLinkingList  init fail\n");
    rc = -1;
  }
  return rc;
}
