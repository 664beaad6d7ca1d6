// The sub-device table: insertion, lookup and removal under the registry lock.
//
// The table is dense from index 0 to devCnt - 1. Once the mini-app pseudo
// device is registered it is kept last: a new device takes its slot and the
// pseudo device moves one down. Removal moves the last entry into the hole.
#include "model/registry/kivo_devlist.h"
#include "model/registry/kivo_registry_store.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/registry/kivo_devlist_identity.h"
#include "model/registry/kivo_devlist_internal.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_thread.h"

namespace kivo_devlist_detail {

kivo_host_info_t& host() {
  static kivo_host_info_t h{};
  return h;
}

kivo_owned_mutex& registry_mutex() {
  static kivo_owned_mutex m("registry");
  return m;
}

kivo_subdev_list* entry_alloc() {
  return static_cast<kivo_subdev_list*>(kivo_calloc_or_die(1, sizeof(kivo_subdev_list)));
}

}  // namespace kivo_devlist_detail

using namespace kivo_devlist_detail;

kivo_host_info_t* product_get_host_list() { return &host(); }

kivo_registry_guard product_registry_lock() { return kivo_registry_guard(registry_mutex()); }

bool product_registry_held() { return registry_mutex().held_by_me(); }

int product_set_host_info_gnetkey(const char* gnetkey) {
  if (!gnetkey) {
    KIVO_LOG_INVALID_ARG("gnetkey");
    return -2;
  }
  auto g = product_registry_lock();
  if (strlen(gnetkey) >= sizeof(host().Gnetkey)) {
    KIVO_LOGW("setting gnetkey is too biggrt\n");
    return -1;
  }
  memset(host().Gnetkey, 0, sizeof(host().Gnetkey));
  memcpy(host().Gnetkey, gnetkey, strlen(gnetkey));
  return 0;
}

void product_subdev_free(kivo_subdev_list* dev) {
  if (!dev) return;
  for (auto*& child : dev->sub_subdev_list) {
    product_subdev_free(child);
    child = nullptr;
  }
  event_queue_free(dev->event_list);
  free(dev->data);
  free(dev->binParam);
  free(dev->binCmd);
  free(dev->devExt);
  free(dev);
}

namespace {

// Status buffers are allocated in steps of this many bytes, so a status that
// changes by a few bytes keeps its buffer.
constexpr size_t kDataStep = 64;

size_t data_capacity(size_t text_len) { return (text_len + 1 + kDataStep - 1) / kDataStep * kDataStep; }

}  // namespace

int kivo_subdev_set_data(kivo_subdev_list* dev, const char* text, size_t len) {
  if (!dev || !text) {
    KIVO_LOG_INVALID_ARG(!dev ? "dev" : "text");
    return -1;
  }
  if (len >= KIVO_SUBDEV_DATA_SIZE) return -1;
  KIVO_REGISTRY_EXPECT_HELD();
  const size_t want = data_capacity(len);
  // Every buffer here came from this function, so one holding a text of
  // length n has at least data_capacity(n) bytes: a text of the same step
  // is written in place. `text` may lie inside the buffer.
  if (dev->data && data_capacity(strnlen(dev->data, KIVO_SUBDEV_DATA_SIZE)) == want) {
    memmove(dev->data, text, len);
    dev->data[len] = '\0';
    return 0;
  }
  char* buf = static_cast<char*>(kivo_malloc_or_die(want));
  memcpy(buf, text, len);
  buf[len] = '\0';
  free(dev->data);
  dev->data = buf;
  return 0;
}

void product_subdev_copy_plain(const kivo_subdev_list* src, kivo_subdev_list* dst) {
  if (!src || !dst) return;
  memcpy(dst, src, sizeof(*dst));
  dst->data = nullptr;
  dst->binParam = nullptr;
  dst->binCmd = nullptr;
  dst->devExt = nullptr;
  dst->event_list = nullptr;
  for (auto*& child : dst->sub_subdev_list) child = nullptr;
}

namespace {

// The table's index by MAC, changed with the table under the registry lock so
// a lookup costs the same with 999 devices as with one. `by_mac` holds each
// entry's slot under its MAC text. A 12-character lookup also finds a
// 14-character MAC that begins with it (a switch gang: the module's MAC and
// the gang number), so `by_prefix` holds the slots of 14-character MACs under
// their first 12 characters.
struct mac_index_t {
  std::unordered_map<std::string, uint32_t> by_mac;
  std::unordered_map<std::string, std::vector<uint32_t>> by_prefix;
};

mac_index_t& mac_index() {
  static mac_index_t x;
  return x;
}

std::string mac_of(const kivo_subdev_list* e) { return std::string(e->mac, strnlen(e->mac, sizeof(e->mac))); }

void index_put(uint32_t slot) {
  const std::string mac = mac_of(host().subList[slot]);
  mac_index().by_mac[mac] = slot;
  if (mac.size() == 14) mac_index().by_prefix[mac.substr(0, 12)].push_back(slot);
}

void index_drop(uint32_t slot) {
  const std::string mac = mac_of(host().subList[slot]);
  auto& x = mac_index();
  auto it = x.by_mac.find(mac);
  if (it != x.by_mac.end() && it->second == slot) x.by_mac.erase(it);
  if (mac.size() != 14) return;
  auto p = x.by_prefix.find(mac.substr(0, 12));
  if (p == x.by_prefix.end()) return;
  auto& slots = p->second;
  slots.erase(std::remove(slots.begin(), slots.end(), slot), slots.end());
  if (slots.empty()) x.by_prefix.erase(p);
}

// Moves the entry in slot `from` to the empty slot `to`.
void slot_move(kivo_host_info_t& h, uint32_t from, uint32_t to) {
  index_drop(from);
  h.subList[to] = h.subList[from];
  h.subList[from] = nullptr;
  index_put(to);
}

int find_exact(const char* mac) {
  const auto& x = mac_index().by_mac;
  auto it = x.find(mac);
  return it == x.end() ? -1 : static_cast<int>(it->second);
}

// The first slot in table order whose MAC equals `mac` or, for a
// 12-character `mac`, begins with it and has 14 characters.
int find_lookup(const char* mac) {
  int best = find_exact(mac);
  if (strlen(mac) != 12) return best;
  const auto& x = mac_index().by_prefix;
  auto p = x.find(mac);
  if (p == x.end()) return best;
  for (uint32_t slot : p->second)
    if (best < 0 || slot < static_cast<uint32_t>(best)) best = static_cast<int>(slot);
  return best;
}

void count_added(kivo_host_info_t& h, dev_type_t type) {
  switch (type) {
    case DEV_TYPE_CAN:
      h.canCnt++;
      h.localCnt++;
      break;
    case DEV_TYPE_485:
    case DEV_TYPE_MJGATEWAY:
      h.d485Cnt++;
      h.localCnt++;
      break;
    case DEV_TYPE_FASTCON:
      h.fastconCnt++;
      break;
    case DEV_TYPE_CENTCTRL:
      h.centctrlCnt++;
      break;
    case DEV_TYPE_MINIPRO:
      h.minipro = 1;
      break;
    default:
      break;
  }
}

void count_removed(kivo_host_info_t& h, dev_type_t type) {
  auto dec = [](uint32_t& c) {
    if (c > 0) c--;
  };
  switch (type) {
    case DEV_TYPE_CAN:
      dec(h.canCnt);
      break;
    case DEV_TYPE_485:
    case DEV_TYPE_MJGATEWAY:
      dec(h.d485Cnt);
      break;
    case DEV_TYPE_FASTCON:
      dec(h.fastconCnt);
      break;
    case DEV_TYPE_CENTCTRL:
      dec(h.centctrlCnt);
      break;
    default:
      break;
  }
}

// Takes the given extension text; keeps the held one when the texts are equal.
void take_devExt(kivo_subdev_list* entry, kivo_subdev_list* given) {
  char* ext = given->devExt;
  given->devExt = nullptr;
  if (!ext) return;
  if (entry->devExt && strcmp(entry->devExt, ext) == 0) {
    free(ext);
    return;
  }
  free(entry->devExt);
  entry->devExt = ext;
}

void update_existing(kivo_subdev_list* e, kivo_subdev_list* s, const std::string& own) {
  if (s->name[0] != '\0') {
    KIVO_LOGI("miniApp register.\n");
    memcpy(e->mid, s->mid, sizeof(e->mid));
    e->macId = s->macId;
    e->MidType = s->MidType;
    e->roomId = s->roomId;
    e->lock = s->lock;
    e->scene = s->scene;
    e->msgId = s->msgId;
    memcpy(e->hid, s->hid, sizeof(e->hid));
    memcpy(e->ver, s->ver, sizeof(e->ver));
    memcpy(e->vender, s->vender, sizeof(e->vender));
    memcpy(e->key, s->key, sizeof(e->key));
    memcpy(e->name, s->name, sizeof(e->name));
    memcpy(e->noteName, s->noteName, sizeof(e->noteName));
    e->f_register = s->f_register;
    if (s->hb_ticks != 0) e->hb_ticks = s->hb_ticks;
    take_devExt(e, s);
    return;
  }
  free(s->devExt);
  s->devExt = nullptr;
  if (s->dev_type != DEV_TYPE_CAN && s->dev_type != DEV_TYPE_485) {
    memcpy(e->hid, s->hid, sizeof(e->hid));
    e->hid[sizeof(e->hid) - 1] = '\0';
    e->scene = s->scene;
  } else {
    if (!own.empty() && strncmp(e->hid, own.c_str(), sizeof(e->hid)) != 0) {
      memset(e->hid, 0, sizeof(e->hid));
      strncpy(e->hid, own.c_str(), sizeof(e->hid) - 1);
    }
  }
}

kivo_subdev_list* insert_new(kivo_host_info_t& h, kivo_subdev_list* s) {
  KIVO_LOGI("add host_info.devCnt -> %d; %s\n", h.devCnt, s->mac);
  kivo_subdev_list* e = entry_alloc();
  memcpy(e, s, sizeof(*e));
  e->mac[sizeof(e->mac) - 1] = '\0';
  e->data = nullptr;  // no status until the device reports one
  e->binParam = nullptr;
  e->binParam_size = 0;
  e->binCmd = nullptr;
  e->binCmd_size = 0;
  e->event_list = nullptr;
  for (auto*& child : e->sub_subdev_list) child = nullptr;
  e->devExt = s->devExt;
  s->devExt = nullptr;
  uint32_t slot = h.devCnt;
  if (h.minipro == 1 && h.devCnt > 0) {
    slot = h.devCnt - 1;
    slot_move(h, slot, h.devCnt);
    KIVO_LOGI("the last device mac is %s in the subdev list\n", h.subList[h.devCnt]->mac);
  }
  h.subList[slot] = e;
  index_put(slot);
  count_added(h, e->dev_type);
  h.devCnt++;
  return e;
}

}  // namespace

kivo_subdev_list* product_add_subdev_to_host(kivo_subdev_list* subdev) {
  if (!subdev) {
    KIVO_LOG_INVALID_ARG("subdev");
    return nullptr;
  }
  subdev->mac[sizeof(subdev->mac) - 1] = '\0';
  std::string home = devlist_identity_home_mac();
  if (!home.empty() && home == subdev->mac) {
    KIVO_LOGW("'%s' is host,so it doesn't need to add to subdev!\n", subdev->mac);
    return nullptr;
  }
  // Identity values are read before the registry lock is taken, so the two
  // module locks are never nested.
  std::string own_hid = devlist_identity_hid();
  KIVO_REGISTRY_EXPECT_HELD();
  kivo_host_info_t& h = host();
  int idx = find_exact(subdev->mac);
  if (idx >= 0) {
    KIVO_LOGI("'%s' dev is already exists in subList!\n", subdev->mac);
    update_existing(h.subList[idx], subdev, own_hid);
    kivo_registry_changed();
    return h.subList[idx];
  }
  if (h.devCnt >= KIVO_SUBDEV_MAX) {
    KIVO_LOGW("the devices number is %d,the devices list is full,add failed\n", KIVO_SUBLIST_SLOTS);
    return nullptr;
  }
  kivo_subdev_list* added = insert_new(h, subdev);
  kivo_registry_changed();
  return added;
}

kivo_subdev_list* product_get_subdev_form_host(const char* mac) {
  if (!mac) {
    KIVO_LOGW("mac is NULL!\n");
    return nullptr;
  }
  KIVO_REGISTRY_EXPECT_HELD();
  const int idx = find_lookup(mac);
  if (idx >= 0) return host().subList[idx];
  KIVO_LOGW("'%s' does not exist in the list!\n", mac);
  return nullptr;
}

int product_delete_subdev_form_host(const char* mac) {
  if (!mac) {
    KIVO_LOG_INVALID_ARG("mac");
    return -2;
  }
  auto g = product_registry_lock();
  kivo_host_info_t& h = host();
  int idx = find_exact(mac);
  if (idx < 0) {
    KIVO_LOGW("'%s' does not exist in the list!\n", mac);
    return -1;
  }
  kivo_subdev_list* e = h.subList[idx];
  index_drop(static_cast<uint32_t>(idx));
  h.devCnt--;
  count_removed(h, e->dev_type);
  product_subdev_free(e);
  h.subList[idx] = nullptr;
  if (static_cast<uint32_t>(idx) != h.devCnt) slot_move(h, h.devCnt, static_cast<uint32_t>(idx));
  kivo_registry_changed();
  return 0;
}

kivo_subdev_list* product_get_indexdev_form_host(uint32_t index) {
  KIVO_REGISTRY_EXPECT_HELD();
  kivo_host_info_t& h = host();
  if (index >= h.devCnt) {
    KIVO_LOGW("roomId is too big!\n");
    return nullptr;
  }
  if (!h.subList[index]) {
    KIVO_LOGW("index '%d' does not exist in the list!\n", static_cast<int>(index));
    return nullptr;
  }
  return h.subList[index];
}

int product_get_roomIddev_form_host(int start_index, uint32_t roomId, kivo_subdev_list* copy) {
  auto g = product_registry_lock();
  kivo_host_info_t& h = host();
  if (start_index < 0 || static_cast<uint32_t>(start_index) >= h.devCnt || roomId == 0) {
    KIVO_LOGW("start_index or roomId is too big or output is NULL!\n");
    return -1;
  }
  for (uint32_t i = static_cast<uint32_t>(start_index); i < h.devCnt; i++) {
    if (h.subList[i] && h.subList[i]->roomId == roomId) {
      if (copy) product_subdev_copy_plain(h.subList[i], copy);
      return static_cast<int>(i);
    }
  }
  return -1;
}

kivo_subdev_list* product_get_dev_by_type(uint32_t* start, dev_type_t type) {
  if (!start) {
    KIVO_LOG_INVALID_ARG("start");
    return nullptr;
  }
  KIVO_REGISTRY_EXPECT_HELD();
  kivo_host_info_t& h = host();
  for (uint32_t i = *start; i < h.devCnt; i++) {
    if (h.subList[i] && h.subList[i]->dev_type == type) {
      *start = i + 1;
      return h.subList[i];
    }
  }
  *start = h.devCnt;
  return nullptr;
}

uint32_t product_get_host_subdev_count() {
  auto g = product_registry_lock();
  return host().devCnt;
}

void product_host_list_reset() {
  auto g = product_registry_lock();
  kivo_host_info_t& h = host();
  for (uint32_t i = 0; i < KIVO_SUBLIST_SLOTS; i++) {
    product_subdev_free(h.subList[i]);
    h.subList[i] = nullptr;
  }
  mac_index().by_mac.clear();
  mac_index().by_prefix.clear();
  h.devCnt = h.fastconCnt = h.canCnt = h.d485Cnt = h.centctrlCnt = h.localCnt = 0;
  h.miniproCnt = h.miniprocurCnt = 0;
  h.minipro = 0;
  memset(h.roomlist, 0, sizeof(h.roomlist));
  for (kivo_subdev_info_list_t* l : {h.list_can_linking, h.list_485_linking, h.subLinkingList}) {
    if (!l) continue;
    std::lock_guard<std::mutex> lg(l->lock);
    l->list.clear();
    l->subdev_count = 0;
    l->synced_index = 0xFFFFFFFFu;
  }
}
